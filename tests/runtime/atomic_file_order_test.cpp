// The order of the calls that make an atomic replace durable: the temporary
// file's bytes reach the disk (fsync) before the rename makes them the
// target, and the folder is flushed after the rename. A crash between a
// rename and a later flush could leave the target empty; no other test can
// see that order, so this program puts its own fsync, fdatasync and rename in
// front of the C library's (the code under test calls them through the
// dynamic linker, which finds the program's definitions first) and records
// each call while a case runs.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/atomic_file.h"

namespace {

namespace fs = std::filesystem;

struct Call {
  std::string what;  // "fsync", "fdatasync" or "rename"
  fs::path path;     // the file flushed, or the rename's source
  fs::path to;       // the rename's target
};

std::atomic<bool> g_recording{false};
std::mutex g_mu;
std::vector<Call>* g_calls = nullptr;

void note(Call c) {
  if (!g_recording.load()) return;
  std::lock_guard lock(g_mu);
  if (g_calls) g_calls->push_back(std::move(c));
}

fs::path path_of(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? fs::path() : p;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  note({"fsync", path_of(fd), {}});
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  static auto real = next<int (*)(int)>("fdatasync");
  note({"fdatasync", path_of(fd), {}});
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  note({"rename", from, to});
  return real(from, to);
}

namespace zelvik {
namespace {

class AtomicFileOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zelvik-atomic-order-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::lock_guard lock(g_mu);
    g_calls = &calls_;
  }
  void TearDown() override {
    g_recording = false;
    {
      std::lock_guard lock(g_mu);
      g_calls = nullptr;
    }
    fs::remove_all(dir_);
  }
  std::vector<Call> record(const std::function<void()>& f) {
    {
      std::lock_guard lock(g_mu);
      calls_.clear();
    }
    g_recording = true;
    f();
    g_recording = false;
    std::lock_guard lock(g_mu);
    return calls_;
  }
  fs::path dir_;
  std::vector<Call> calls_;
};

bool is_flush(const Call& c) { return c.what == "fsync" || c.what == "fdatasync"; }

// The file is flushed before it is renamed over the target, a new target and
// an existing one alike, and the folder after the rename.
TEST_F(AtomicFileOrder, TheTemporaryFileIsFlushedBeforeTheRenameAndTheFolderAfter) {
  for (const char* existing : {"", "the previous content"}) {
    SCOPED_TRACE(*existing ? "replacing a file" : "a new file");
    const fs::path target = dir_ / "profile.json";
    fs::remove(target);
    if (*existing) {
      ASSERT_TRUE(atomic_replace_file(target, existing));
    }
    const auto calls = record([&] { ASSERT_TRUE(atomic_replace_file(target, "new content")); });

    auto rename_at =
        std::find_if(calls.begin(), calls.end(), [](const Call& c) { return c.what == "rename"; });
    ASSERT_NE(rename_at, calls.end()) << "no rename";
    EXPECT_EQ(rename_at->to, target);
    const fs::path tmp = rename_at->path;
    EXPECT_EQ(tmp.parent_path(), dir_);
    EXPECT_TRUE(std::any_of(
        calls.begin(), rename_at,
        [&](const Call& c) { return is_flush(c) && c.path.filename() == tmp.filename(); }))
        << "the temporary file " << tmp << " was not flushed before its rename";
    EXPECT_TRUE(std::any_of(rename_at + 1, calls.end(), [&](const Call& c) {
      std::error_code ec;
      return is_flush(c) && fs::equivalent(c.path, dir_, ec);
    })) << "the folder was not flushed after the rename";
  }
}

}  // namespace
}  // namespace zelvik
