// Helpers for the sign-in and picker tests: temporary folders, shell commands,
// a test CA, the loopback HTTPS server script, a fake system browser
// registered through temporary XDG folders, and running awaitables.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "tests/shell_quote.h"

namespace zelvik::test {

namespace fs = std::filesystem;

// The tests' one shell-quoting helper.
using ::test::shell_quote;

#ifndef ZELVIK_AUTH_TEST_DIR
#error "ZELVIK_AUTH_TEST_DIR must name tests/signin"
#endif

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zelvik-auth-XXXXXX").string();
    char* made = mkdtemp(pattern.data());
    if (!made) std::abort();
    path_ = made;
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

// Runs a shell command; its standard output.
inline std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

// curl playing a browser against loopback: prints "<status>" and stores the
// body and headers in the given files.
inline std::string curl_status(const std::string& args, const fs::path& body = "/dev/null",
                               const fs::path& headers = "/dev/null") {
  return run("curl -s --noproxy '*' --max-time 20 -o " + shell_quote(body.string()) + " -D " +
             shell_quote(headers.string()) + " -w '%{http_code}' " + args);
}

// A child process whose standard output is read line by line; killed and
// reaped when destroyed.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      waitpid(pid_, &st, 0);
    }
    if (out_) fclose(out_);
  }
  std::string read_line() {
    char buf[512];
    if (!out_ || !fgets(buf, sizeof buf, out_)) return "";
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// A test CA with a server certificate for 127.0.0.1 and localhost, and a
// second self-signed certificate that no one trusts.
struct TestCa {
  TempDir dir;
  fs::path ca_pem = dir / "ca.pem";
  fs::path server_pem = dir / "server.pem";
  fs::path server_key = dir / "server.key";
  fs::path rogue_pem = dir / "rogue.pem";
  fs::path rogue_key = dir / "rogue.key";

  TestCa() {
    std::string d = shell_quote(dir.path().string());
    int st = 0;
    run("cd " + d +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
            " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Zelvik test CA' 2>/dev/null"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
            " -keyout server.key -out server.csr -subj '/CN=127.0.0.1' 2>/dev/null"
            " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
            " -out server.pem -days 2 -extfile ext.cnf 2>/dev/null"
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
            " -keyout rogue.key -out rogue.pem -days 2 -subj '/CN=127.0.0.1'"
            " -addext 'subjectAltName=IP:127.0.0.1' 2>/dev/null",
        &st);
    if (st != 0 || !fs::exists(server_pem)) ADD_FAILURE() << "test CA could not be made";
  }
};

// tls_server.py on loopback.
class TlsServer {
 public:
  TlsServer(const TestCa& ca, const std::vector<std::string>& extra, bool rogue = false,
            int port = 0) {
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(ZELVIK_AUTH_TEST_DIR) + "/tls_server.py",
                                     "--cert",
                                     (rogue ? ca.rogue_pem : ca.server_pem).string(),
                                     "--key",
                                     (rogue ? ca.rogue_key : ca.server_key).string(),
                                     "--port",
                                     std::to_string(port),
                                     "--parent",
                                     std::to_string(::getpid())};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<Child>(argv);
    std::string line = child_->read_line();
    if (line.rfind("READY ", 0) != 0) {
      ADD_FAILURE() << "test server did not start: " << line;
      return;
    }
    port_ = std::stoi(line.substr(6));
  }
  int port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on right now.
int free_port();

// Starts an awaitable on the shell's run time; its result through a future.
template <class T>
std::future<T> start_on_runtime(boost::asio::awaitable<T> a) {
  auto promise = std::make_shared<std::promise<T>>();
  auto fut = promise->get_future();
  boost::asio::co_spawn(
      Runtime::get().io(),
      [promise, a = std::move(a)]() mutable -> boost::asio::awaitable<void> {
        try {
          promise->set_value(co_await std::move(a));
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      },
      boost::asio::detached);
  return fut;
}

// Runs an awaitable and waits for it (bounded, so that a fault shows as a
// failure rather than a hung test).
template <class T>
T run_on_runtime(boost::asio::awaitable<T> a,
                 std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto fut = start_on_runtime(std::move(a));
  if (fut.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the command did not finish";
    std::abort();
  }
  return fut.get();
}

// The desktop's default https handler, set once per process to a script that
// plays the user's browser: it records the address it was given, asks the
// address (a loopback test server) for its redirect target with curl, and
// fetches that target, keeping the page and the status.
class FakeBrowser {
 public:
  static FakeBrowser& get();

  fs::path dir() const { return root_.path(); }
  fs::path opened_log() const { return root_ / "opened.txt"; }
  fs::path page() const { return root_ / "page.html"; }
  fs::path status() const { return root_ / "status.txt"; }
  fs::path script() const { return root_ / "browser.sh"; }
  // The CA that the browser trusts for the loopback test servers.
  void trust(const fs::path& ca) {
    fs::copy_file(ca, root_ / "ca.pem", fs::copy_options::overwrite_existing);
  }
  void reset() {
    std::error_code ec;
    for (auto* f : {"opened.txt", "page.html", "status.txt", "done"}) fs::remove(root_ / f, ec);
  }
  // Waits (bounded) until the browser has fetched the redirect target.
  bool wait_done(std::chrono::seconds limit = std::chrono::seconds(30));
  // Makes the handler fail to start (or start again).
  void set_broken(bool broken);
  std::vector<std::string> opened() const;

 private:
  FakeBrowser();
  TempDir root_;
};

}  // namespace zelvik::test
