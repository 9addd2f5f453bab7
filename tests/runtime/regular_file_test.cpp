// Files of the system opened without blocking: a FIFO, a device, a socket or
// a folder where a file belongs is refused at once with a clear text and left
// in place, by the reader, the replacer and the lock file alike; a regular
// file (also through a symbolic link) is read up to the limit.
#include "runtime/regular_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/atomic_file.h"
#include "runtime/lock_file.h"

namespace zelvik {
namespace {

namespace fs = std::filesystem;

class RegularFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zelvik-regular-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (sock_ >= 0) ::close(sock_);
    fs::remove_all(dir_);
  }

  // Something of `kind` at dir_/name: "fifo", "folder", "socket", "device"
  // (a link to /dev/zero), "file", "link" (to a file), "missing".
  fs::path make(const std::string& kind, const std::string& name) {
    const fs::path p = dir_ / name;
    if (kind == "fifo") {
      EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    } else if (kind == "folder") {
      fs::create_directories(p / "child");
    } else if (kind == "socket") {
      sock_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
      EXPECT_EQ(::bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    } else if (kind == "device") {
      fs::create_symlink("/dev/zero", p);
    } else if (kind == "file") {
      std::ofstream(p) << "0123456789";
    } else if (kind == "link") {
      std::ofstream(dir_ / (name + ".target")) << "linked";
      fs::create_symlink(dir_ / (name + ".target"), p);
    }
    return p;
  }

  fs::path dir_;
  int sock_ = -1;
};

struct Strange {
  const char* kind;
  const char* text;  // what the refusal names
};
const Strange kStrange[] = {
    {"fifo", "is not a regular file but a FIFO"},
    {"folder", "is not a regular file but a folder"},
    {"socket", "is not a regular file but a socket"},
    {"device", "is not a regular file but a character device"},
};

bool is_left(const fs::path& p, const std::string& kind) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (kind == "fifo") return fs::is_fifo(st);
  if (kind == "folder") return fs::is_directory(st);
  if (kind == "socket") return fs::is_socket(st);
  if (kind == "device") return fs::is_character_file(st);
  return false;
}

TEST_F(RegularFile, ReadersRefuseWhatIsNotARegularFile) {
  for (const auto& c : kStrange) {
    const fs::path p = make(c.kind, std::string("read-") + c.kind);
    FileProblem problem{};
    auto r = read_regular_file(p, 1 << 20, &problem);
    ASSERT_FALSE(r.ok()) << c.kind;
    EXPECT_EQ(problem, FileProblem::kNotRegular) << c.kind;
    EXPECT_EQ(r.error_text(), p.string() + " " + c.text) << c.kind;
    // For writing too: a FIFO without a reader does not open at all.
    auto w = open_regular_file(p, O_WRONLY | O_APPEND, &problem);
    ASSERT_FALSE(w.ok()) << c.kind;
    EXPECT_EQ(problem, FileProblem::kNotRegular) << c.kind;
    EXPECT_NE(w.error_text().find(c.text), std::string::npos) << c.kind << ": " << w.error_text();
    auto lock = LockFile::open(p);
    ASSERT_FALSE(lock.ok()) << c.kind;
    EXPECT_NE(lock.error_text().find(c.text), std::string::npos) << c.kind;
    EXPECT_TRUE(is_left(p, c.kind)) << c.kind;
  }
}

TEST_F(RegularFile, ReplacingRefusesWhatIsNotARegularFileAndLeavesIt) {
  for (const auto& c : kStrange) {
    const fs::path p = make(c.kind, std::string("replace-") + c.kind);
    EXPECT_FALSE(check_replaceable(p).ok()) << c.kind;
    auto r = atomic_replace_file(p, "new");
    ASSERT_FALSE(r.ok()) << c.kind;
    EXPECT_EQ(r.error_text(), "failed to persist temporary file: " + p.string() + " " + c.text);
    EXPECT_TRUE(is_left(p, c.kind)) << c.kind;
  }
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << e.path();
  }
}

TEST_F(RegularFile, RegularFilesAreReadUpToTheLimit) {
  struct Case {
    const char* kind;
    std::size_t limit;
    const char* want;  // nullptr: missing
  } cases[] = {
      {"file", 100, "0123456789"}, {"file", 4, "0123"},      {"file", 0, ""},
      {"link", 100, "linked"},     {"missing", 10, nullptr},
  };
  int i = 0;
  for (const auto& c : cases) {
    const fs::path p = make(c.kind, "case" + std::to_string(i++));
    FileProblem problem{};
    auto r = read_regular_file(p, c.limit, &problem);
    if (!c.want) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(problem, FileProblem::kMissing);
      EXPECT_EQ(r.error_text(), "No such file or directory (os error 2)");
      EXPECT_TRUE(check_replaceable(p).ok());
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.kind << ": " << r.error_text();
    EXPECT_EQ(*r, c.want);
    EXPECT_TRUE(check_replaceable(p).ok());
  }
  // Under a file where a folder belongs: nothing is there.
  FileProblem problem{};
  EXPECT_FALSE(read_regular_file(make("file", "plain") / "inside", 10, &problem).ok());
  EXPECT_EQ(problem, FileProblem::kMissing);
}

TEST_F(RegularFile, AnOpenedFileIsInBlockingMode) {
  auto fd = open_regular_file(make("file", "mode"), O_RDONLY);
  ASSERT_TRUE(fd.ok());
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace
}  // namespace zelvik
