// Log records: every record is one line whatever its text holds, a record's
// text is capped, and the log folder and files are private.
#include "runtime/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zelvik::log {
namespace {

namespace fs = std::filesystem;

TEST(LogRecordText, EscapesWhatCouldForgeARecordAsATable) {
  struct Case {
    const char* label;
    std::string text;
    std::string record;
  };
  const Case cases[] = {
      {"plain text and quotes", "Đã in \"hoá đơn\" 1/2", "Đã in \"hoá đơn\" 1/2"},
      {"line feed", "line1\n2026-01-01T00:00:00.000 error [x] forged",
       "line1\\n2026-01-01T00:00:00.000 error [x] forged"},
      {"carriage return and tab", "a\r\tb", "a\\r\\tb"},
      {"backslash", "C:\\n", "C:\\\\n"},
      {"other C0 bytes and DEL", std::string("\x00\x1b[31m\x7f", 7), "\\x00\\x1b[31m\\x7f"},
      {"C1 controls",
       "a\xc2\x85"
       "b\xc2\x9b",
       "a\\u0085b\\u009b"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u2028b\\u2029"},
      {"other non-ASCII kept", "\xe2\x80\xa6\xf0\x9f\x96\xa8", "\xe2\x80\xa6\xf0\x9f\x96\xa8"},
      {"stray bytes", "a\xff\xc3", "a\\xff\\xc3"},
      {"overlong encoding", "\xc0\x8a", "\\xc0\\x8a"},
      {"surrogate half", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(record_text(c.text), c.record) << c.label;
}

TEST(LogRecordText, LongTextIsCutAtACharacterAndMarked) {
  const std::string ten_mb(10 * 1024 * 1024, 'x');
  std::string r = record_text(ten_mb);
  const std::string mark = " \xe2\x80\xa6[cut: 10485760 bytes in all]";
  ASSERT_EQ(r.size(), kMaxRecordText + mark.size());
  EXPECT_EQ(r.substr(kMaxRecordText), mark);

  // Escapes count toward the cap, and a character is never split.
  std::string lines(kMaxRecordText, '\n');
  r = record_text(lines);
  EXPECT_EQ(r.substr(0, 4), "\\n\\n");
  EXPECT_LE(r.size(), kMaxRecordText + 64);
  std::string vietnamese;
  while (vietnamese.size() < 2 * kMaxRecordText) vietnamese += "ệ";
  r = record_text(vietnamese);
  const auto cut = r.find(" \xe2\x80\xa6[cut:");
  ASSERT_NE(cut, std::string::npos);
  EXPECT_EQ(cut % 3, 0u) << "whole three-byte characters only";
  EXPECT_EQ(record_text(std::string(kMaxRecordText, 'y')), std::string(kMaxRecordText, 'y'));
}

TEST(LogFile, FolderAndFilesArePrivateAndSizeStaysBounded) {
  const fs::path folder =
      fs::temp_directory_path() / ("zelvik-log-" + std::to_string(::getpid())) / "logs";
  fs::remove_all(folder.parent_path());
  init_file_log(folder);
  const std::string big(10 * 1024 * 1024, 'm');
  for (int i = 0; i < 3; ++i) record(Level::Warn, "webview", big);
  record(Level::Info, "webview", "line1\n\"quoted\" marker");
  flush();

  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::uintmax_t total = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
    total += e.file_size();
  }
  EXPECT_LT(total, 100u * 1024) << "three 10 MB messages are three capped records";
  std::ifstream in(folder / "zelvik.log");
  std::stringstream all;
  all << in.rdbuf();
  EXPECT_NE(all.str().find("[webview] line1\\n\"quoted\" marker\n"), std::string::npos);
  fs::remove_all(folder.parent_path());
}

}  // namespace
}  // namespace zelvik::log
