#include "runtime/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "runtime/private_files.h"
#include "runtime/regular_file.h"

namespace zelvik {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zelvik-atomic-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
    return names;
  }
  fs::path dir_;
};

TEST_F(AtomicFile, ReplacesAndLeavesNoTemporaryFile) {
  auto target = dir_ / "profile.json";
  ASSERT_TRUE(atomic_replace_file(target, "one"));
  ASSERT_TRUE(atomic_replace_file(target, "two\n"));
  auto r = read_regular_file(target, 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "two\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{"profile.json"});
}

TEST_F(AtomicFile, RenameOntoFolderFailsWithPersistTextAndCleansUp) {
  auto target = dir_ / "instance.json";
  fs::create_directories(target / "child");  // a folder is never replaced by a file
  auto r = atomic_replace_file(target, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error_text(), "failed to persist temporary file: " + target.string() +
                                " is not a regular file but a folder");
  EXPECT_EQ(leftovers(), std::vector<std::string>{"instance.json"});
}

TEST_F(AtomicFile, ReadPrefixStopsAtLimit) {
  auto target = dir_ / "big";
  ASSERT_TRUE(atomic_replace_file(target, std::string(5000, 'a')));
  auto r = read_regular_file(target, 1024);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1024u);
  auto missing = read_regular_file(dir_ / "none", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error_text(), "No such file or directory (os error 2)");
}

TEST_F(AtomicFile, NextWriterRemovesTemporaryFilesOfDeadWritersOnly) {
  auto make = [&](const std::string& name) { std::ofstream(dir_ / name) << "partial"; };
  // Left by writers killed before their rename: nobody holds them.
  make(".tmpAbC123");
  make(".tmp000000");
  // Not the writer's names: kept.
  for (const char* other : {".tmpABC12", ".tmpABC1234", ".tmp-ab123", "tmpABC123x", "notes.txt"}) {
    make(other);
  }
  fs::create_directories(dir_ / ".tmpDIR123");
  // A live writer holds its temporary file locked: kept.
  make(".tmpLive42");
  int held = ::open((dir_ / ".tmpLive42").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  ASSERT_TRUE(atomic_replace_file(dir_ / "profile.json", "{}\n"));
  auto names = leftovers();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{".tmp-ab123", ".tmpABC12", ".tmpABC1234", ".tmpDIR123",
                                      ".tmpLive42", "notes.txt", "profile.json", "tmpABC123x"}));
  ::close(held);
  remove_stale_temp_files(dir_);
  EXPECT_FALSE(fs::exists(dir_ / ".tmpLive42")) << "its writer is gone";
  EXPECT_TRUE(fs::exists(dir_ / "profile.json"));
}

TEST_F(AtomicFile, PrivateFoldersAreMadeAndKeptPrivate) {
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  auto nested = dir_ / "share" / "com.zelvik.nativeshell" / "logs";
  ASSERT_TRUE(make_private_dirs(nested));
  EXPECT_EQ(mode(dir_ / "share"), 0700u);
  EXPECT_EQ(mode(nested.parent_path()), 0700u);
  EXPECT_EQ(mode(nested), 0700u);
  // A folder an earlier version made readable by everyone becomes private;
  // its parents are left as they are.
  ::chmod(nested.c_str(), 0755);
  ::chmod(dir_.c_str(), 0755);
  ASSERT_TRUE(make_private_dirs(nested));
  EXPECT_EQ(mode(nested), 0700u);
  EXPECT_EQ(mode(dir_), 0755u);
  // A file in the way is an error.
  std::ofstream(dir_ / "file") << "x";
  auto r = make_private_dirs(dir_ / "file" / "sub");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error_text().find("(os error "), std::string::npos) << r.error_text();
  // Files the writer makes are private too.
  ASSERT_TRUE(atomic_replace_file(nested / "profile.json", "{}"));
  EXPECT_EQ(mode(nested / "profile.json"), 0600u);
}

}  // namespace
}  // namespace zelvik
