#include "runtime/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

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
  auto r = read_file_prefix(target, 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "two\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{"profile.json"});
}

TEST_F(AtomicFile, RenameOntoFolderFailsWithPersistTextAndCleansUp) {
  auto target = dir_ / "instance.json";
  fs::create_directories(target / "child");  // a non-empty folder cannot be replaced by a file
  auto r = atomic_replace_file(target, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error_text().rfind("failed to persist temporary file: ", 0), 0u) << r.error_text();
  EXPECT_NE(r.error_text().find("(os error "), std::string::npos);
  EXPECT_EQ(leftovers(), std::vector<std::string>{"instance.json"});
}

TEST_F(AtomicFile, ReadPrefixStopsAtLimit) {
  auto target = dir_ / "big";
  ASSERT_TRUE(atomic_replace_file(target, std::string(5000, 'a')));
  auto r = read_file_prefix(target, 1024);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 1024u);
  auto missing = read_file_prefix(dir_ / "none", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error_text(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zelvik
