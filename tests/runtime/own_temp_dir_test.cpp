// The process's own temporary folder: made under the root, private, named in
// TMPDIR with the user's own TMPDIR kept; folders that no process holds are
// removed at the next start, and the process's own goes at its end.
#include "runtime/own_temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// The temporary folder the test started with (the tests change TMPDIR).
const fs::path kBase = fs::temp_directory_path();

struct Root {
  fs::path path = kBase / ("zelvik-own-tmp-" + std::to_string(::getpid()));
  Root() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Root() { fs::remove_all(path); }
};

TEST(OwnTempDir, AFolderOfItsOwnNamedInTmpdirTheUsersKept) {
  Root root;
  ::setenv("TMPDIR", "/home/user/tmp", 1);
  ::unsetenv(zelvik::kUserTmpdirVariable);
  auto folder = zelvik::take_own_temp_dir(root.path / "engine");
  ASSERT_TRUE(folder) << folder.error_text();
  EXPECT_EQ(folder->parent_path(), root.path / "engine");
  EXPECT_TRUE(folder->filename().string().starts_with("p-"));
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(zelvik::own_temp_dir(), *folder);
  EXPECT_STREQ(std::getenv("TMPDIR"), folder->c_str());
  EXPECT_STREQ(std::getenv(zelvik::kUserTmpdirVariable), "/home/user/tmp");
  EXPECT_EQ(zelvik::user_tmpdir(), "/home/user/tmp");
  EXPECT_EQ(zelvik::user_temp_dir(), "/home/user/tmp");
  std::ofstream(*folder / "Blob-abc") << "x";
  zelvik::remove_own_temp_dir();
  EXPECT_FALSE(fs::exists(*folder));
}

// A shell process started by another (an update, another profile) finds the
// user's TMPDIR in the variable, unset there as empty, whatever TMPDIR says.
TEST(OwnTempDir, StartedByTheShellTheUsersTmpdirStays) {
  Root root;
  ::setenv("TMPDIR", "/home/user/.cache/com.zelvik.nativeshell.tmp/p-parent", 1);
  ::setenv(zelvik::kUserTmpdirVariable, "", 1);
  auto folder = zelvik::take_own_temp_dir(root.path);
  ASSERT_TRUE(folder) << folder.error_text();
  EXPECT_STREQ(std::getenv("TMPDIR"), folder->c_str());
  EXPECT_EQ(zelvik::user_tmpdir(), std::nullopt);
  EXPECT_EQ(zelvik::user_temp_dir(), "/tmp");
  EXPECT_STREQ(std::getenv(zelvik::kUserTmpdirVariable), "");
}

// At a start, the folders of processes that ended without removing theirs
// go, with what they hold; the folder of a running process (its lock held),
// and one still being made, stay.
TEST(OwnTempDir, AStartRemovesTheFoldersNobodyHolds) {
  Root root;
  for (const char* d : {"p-dead", "p-held", "n-young", "n-old"}) {
    fs::create_directories(root.path / d);
    std::ofstream(root.path / d / "Blob-1") << "data";
  }
  const int held = ::open((root.path / "p-held").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(root.path / "n-old", old);
  ::unsetenv(zelvik::kUserTmpdirVariable);
  auto folder = zelvik::take_own_temp_dir(root.path);
  ASSERT_TRUE(folder) << folder.error_text();
  EXPECT_FALSE(fs::exists(root.path / "p-dead"));
  EXPECT_FALSE(fs::exists(root.path / "n-old"));
  EXPECT_TRUE(fs::exists(root.path / "p-held" / "Blob-1"));
  EXPECT_TRUE(fs::exists(root.path / "n-young" / "Blob-1"));
  EXPECT_TRUE(fs::exists(*folder));
  ::close(held);
}

}  // namespace
