// The remembered notification grants: written whole or not at all, private,
// a file that cannot be read is told apart from one with no grants, and a
// FIFO in the file's place is refused and left.
#include "framework/notification_origins.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Each test gets a folder under the temp directory named by the process id, emptied before and
// removed after, so a run never sees an earlier run's files; the grants file sits in a webview
// subfolder that is not created up front.
class NotificationOrigins : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zelvik-origins-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    file_ = root_ / "webview" / fw::kNotificationOriginsFile;
  }
  void TearDown() override { fs::remove_all(root_); }
  // Creates the folders and writes the text as it is, bypassing the writer, so the reader can be
  // fed damaged or hostile contents.
  void write_raw(const std::string& text) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary) << text;
  }
  fs::path root_;
  fs::path file_;
};

TEST_F(NotificationOrigins, WritesAtomicallyIntoAPrivateFolderAndReadsBack) {
  const std::set<std::string> origins = {"https://app.zelvik.example", "zelvik://localhost"};
  ASSERT_TRUE(fw::write_notification_origins(file_, origins));
  auto back = fw::read_notification_origins(file_);
  ASSERT_TRUE(back.ok()) << back.error_text();
  EXPECT_EQ(*back, origins);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // Masking with 07777 keeps only the permission bits, so the file-type bits do not spoil the
  // comparison.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(file_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The writer goes through a temporary file and a rename; afterwards the folder must hold only
  // the final file.
  for (const auto& e : fs::directory_iterator(file_.parent_path())) {
    EXPECT_EQ(e.path().filename(), fw::kNotificationOriginsFile) << "no temporary file is left";
  }
}

TEST_F(NotificationOrigins, ReadTellsNoFileFromAnUnreadableOne) {
  // A missing file reads as ok with an empty set, unlike an unreadable one, which is an error.
  auto none = fw::read_notification_origins(file_);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // Each case's text is written raw; ok cases give how many string entries are kept, and failing
  // cases must carry an error text. The deep nesting and 2 MiB cases test the reader's limits.
  struct Case {
    const char* label;
    std::string text;
    bool ok;
    std::size_t count;
  } cases[] = {
      {"empty list", "[]", true, 0},
      {"non-text entries skipped", R"(["https://a.example", 5, null, ["x"]])", true, 1},
      {"cut off by a crash", R"(["https://a.exa)", false, 0},
      {"empty file", "", false, 0},
      {"not a list", R"({"origins":[]})", false, 0},
      {"nested past the limit", std::string(100'000, '[') + std::string(100'000, ']'), false, 0},
      {"longer than 1 MiB", "[" + std::string(2 * 1024 * 1024, ' ') + "]", false, 0},
  };
  for (const auto& c : cases) {
    write_raw(c.text);
    auto r = fw::read_notification_origins(file_);
    ASSERT_EQ(r.ok(), c.ok) << c.label << (r.ok() ? "" : ": " + r.error_text());
    if (c.ok) {
      EXPECT_EQ(r->size(), c.count) << c.label;
    } else {
      EXPECT_FALSE(r.error_text().empty()) << c.label;
    }
  }
}

TEST_F(NotificationOrigins, AFifoInPlaceOfTheFileIsRefusedAndLeft) {
  // Read at start-up: a FIFO would hold the shell before its window opens.
  fs::create_directories(file_.parent_path());
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  auto r = fw::read_notification_origins(file_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), file_.string() + " is not a regular file but a FIFO");
  auto w = fw::write_notification_origins(file_, {"https://b.example"});
  ASSERT_FALSE(w.ok());
  // The writer's error wraps the reader's FIFO message, and the FIFO is still in place afterwards.
  EXPECT_EQ(w.error_text(), "failed to persist temporary file: " + r.error_text());
  EXPECT_TRUE(fs::is_fifo(file_));
}

TEST_F(NotificationOrigins, AFailedWriteIsReported) {
  // The target is a folder that holds a file: the rename cannot replace it.
  fs::create_directories(file_);
  std::ofstream(file_ / "x") << "x";
  auto r = fw::write_notification_origins(file_, {"https://b.example"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text().rfind("failed to persist temporary file: ", 0), 0u) << r.error_text();
}

}  // namespace
