/*
 * Checks LockFile on a file under the temporary folder, named with the process id so parallel runs
 * do not meet. Opening creates the file with mode 0600 and a close-on-exec descriptor. An
 * exclusive lock on one handle refuses both kinds of lock to another handle of the same process
 * until it closes, shared holders coexist, and a forked child sees a held lock.
 */
#include "runtime/lock_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace zelvik {
namespace {

namespace fs = std::filesystem;

TEST(LockFile, ExclusiveExcludesOtherOpenFileDescriptions) {
  auto path = fs::temp_directory_path() / ("zelvik-lock-" + std::to_string(::getpid()));
  // Removing it first means open creates the file, so the 0600 check below is about the mode open
  // sets.
  fs::remove(path);
  auto a = LockFile::open(path);
  auto b = LockFile::open(path);
  ASSERT_TRUE(a && b);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(::fcntl(a->fd(), F_GETFD) & FD_CLOEXEC);

  ASSERT_TRUE(*a->try_exclusive());
  EXPECT_FALSE(*b->try_exclusive());
  EXPECT_FALSE(*b->try_shared());
  a->close();
  EXPECT_TRUE(*b->try_shared());
  auto c = LockFile::open(path);
  EXPECT_TRUE(*c->try_shared());  // shared holders coexist
  fs::remove(path);
}

TEST(LockFile, HeldLockIsSeenByAnotherProcess) {
  auto path = fs::temp_directory_path() / ("zelvik-lock2-" + std::to_string(::getpid()));
  auto a = LockFile::open(path);
  ASSERT_TRUE(a && *a->try_exclusive());
  pid_t pid = ::fork();
  if (pid == 0) {
    auto b = LockFile::open(path);
    // The child reports through its exit code, 0 only when its own open succeeds and its exclusive
    // try is refused.
    _exit(b && !*b->try_exclusive() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fs::remove(path);
}

}  // namespace
}  // namespace zelvik
