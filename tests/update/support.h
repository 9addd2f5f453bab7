// Shared pieces of the update tests: scratch folders, the Debian minisign
// tool, release archives made with tar, and the loopback HTTPS feed.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "update/release_file.h"

namespace zelvik::update::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command line; its exit status.
inline int sh(const std::string& command) {
  int st = std::system(command.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::string base64(const std::string& data) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    unsigned v =
        (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8 | (unsigned char)data[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += t[(v >> k) & 63];
  }
  if (i + 1 == data.size()) {
    unsigned v = (unsigned char)data[i] << 16;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// `bytes` in a sealed release file, as a download leaves them.
inline ReleaseFile release_file(const std::string& bytes) {
  auto file = ReleaseFile::create();
  EXPECT_TRUE(file.ok());
  EXPECT_TRUE(file->append(bytes).ok());
  EXPECT_TRUE(file->seal().ok());
  return std::move(*file);
}

// What a release file holds.
inline std::string contents(const ReleaseFile& file) {
  std::string bytes(file.size(), '\0');
  auto got = file.read_at(0, bytes.data(), bytes.size());
  EXPECT_TRUE(got.ok() && *got == bytes.size());
  return bytes;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zelvik-update-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& s) const { return path_ / s; }

 private:
  fs::path path_;
};

// A minisign key pair made by the Debian tool, without a password.
struct KeyPair {
  fs::path pub, key;
  explicit KeyPair(const fs::path& dir, const std::string& name = "k") {
    pub = dir / (name + ".pub");
    key = dir / (name + ".key");
    EXPECT_EQ(sh("minisign -G -W -f -p " + quote(pub) + " -s " + quote(key) + " >/dev/null 2>&1"),
              0);
  }
  // base64 of the public-key file, as the build configuration holds it.
  std::string pubkey_b64() const { return base64(read_file(pub)); }
  // Signs `file` into file.minisig; legacy ("Ed") when `legacy`. The trusted
  // comment is given as is (empty: minisign's default).
  std::string sign(const fs::path& file, const std::string& trusted, bool legacy = false) const {
    std::string cmd = "minisign -S -s " + quote(key) + " -m " + quote(file) +
                      (legacy ? " -l" : "") + (trusted.empty() ? "" : " -t " + quote(trusted)) +
                      " </dev/null >/dev/null 2>&1";
    EXPECT_EQ(sh(cmd), 0) << cmd;
    return read_file(file.string() + ".minisig");
  }
};

// A release tree like the one the release script builds, for any version; a
// small ELF program of this machine stands in for the executable.
inline void make_tree(const fs::path& dir, const std::string& version,
                      const std::string& exe_source = "/bin/true") {
  fs::create_directories(dir / "webext");
  fs::copy_file(exe_source, dir / "zelvik_app", fs::copy_options::overwrite_existing);
  fs::permissions(dir / "zelvik_app", fs::perms(0755));
  fs::copy_file(exe_source, dir / "webext" / "libzelvik_webext.so",
                fs::copy_options::overwrite_existing);
  write_file(dir / "VERSION", version + "\n");
  write_file(dir / "SELF_UPDATE", "");
}

// A .tar.zst of a folder's content, made with GNU tar and zstd.
inline std::string pack_tree(const fs::path& tree, const fs::path& out) {
  EXPECT_EQ(
      sh("tar -C " + quote(tree) + " --owner=0 --group=0 -cf - . | zstd -q -f -o " + quote(out)),
      0);
  return read_file(out);
}

// The loopback HTTPS feed (feed_server.py) with the test CA of tests/e2e/certs.
class FeedServer {
 public:
  explicit FeedServer(const fs::path& dir) : routes_(dir / "routes.json"), log_(dir / "log") {
    set_routes(nlohmann::json::object());
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      const std::string script = std::string(ZELVIK_UPDATE_TEST_DIR) + "/feed_server.py";
      const std::string certs = std::string(ZELVIK_E2E_CERTS);
      const std::string cert = certs + "/server.pem", key = certs + "/server.key";
      // Debian's interpreter by its full path, in argv[0] too: Python finds its
      // standard library from argv[0], and a bare "python3" is looked up on
      // PATH, where another interpreter may come first.
      ::execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), "--cert", cert.c_str(),
              "--key", key.c_str(), "--routes", routes_.c_str(), "--log", log_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    FILE* f = ::fdopen(fds[0], "r");
    char line[128] = {0};
    if (f && std::fgets(line, sizeof line, f) && std::string(line).rfind("READY ", 0) == 0) {
      port_ = std::atoi(line + 6);
    } else {
      ADD_FAILURE() << "feed server did not start";
    }
    if (f) std::fclose(f);
  }
  ~FeedServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  void set_routes(const nlohmann::json& routes) { write_file(routes_, routes.dump()); }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_file(log_));
    for (std::string l; std::getline(in, l);) out.push_back(nlohmann::json::parse(l));
    return out;
  }

 private:
  fs::path routes_, log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

inline std::string e2e_ca_pem() { return read_file(std::string(ZELVIK_E2E_CERTS) + "/ca.pem"); }

// Runs `work` in a child process whose mount namespace holds `path` as a
// read-only bind mount; what it returns comes back, or "skip" where no mount
// namespace can be had.
inline std::string in_read_only(const fs::path& path, const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return "skip";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto done = [&](const std::string& text) {
      (void)!::write(fds[1], text.data(), text.size());
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(path.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        ::mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      done("skip");
    }
    done(work());
  }
  ::close(fds[1]);
  std::string got;
  char buf[1024];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return got;
}

}  // namespace zelvik::update::testing
