// Log records: every record is one line whatever its text holds, a record's
// text is capped, the log folder and files are private, records are written
// whole or not at all (a full disk), the files rotate, and a log file that is
// no regular file is refused and left in place; warnings and errors reach
// the file at once, other records within a bounded delay and at a normal exit.
#include "runtime/log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
  ASSERT_TRUE(init_file_log(folder).ok());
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

// Runs `body` in a child process (the log is process-wide and set up once);
// its exit code.
int in_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

fs::path fresh_folder(const std::string& tag) {
  const fs::path folder =
      fs::temp_directory_path() / ("zelvik-log-" + tag + "-" + std::to_string(::getpid())) / "logs";
  fs::remove_all(folder.parent_path());
  return folder;
}

std::vector<std::string> lines_of(const fs::path& file, bool* ends_whole) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  *ends_whole = text.empty() || text.back() == '\n';
  std::vector<std::string> lines;
  std::istringstream split(text);
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  return lines;
}

TEST(LogFile, AFullDiskKeepsWholeRecordsOnly) {
  const fs::path folder = fresh_folder("full");
  constexpr rlim_t kRoom = 20000;  // bytes the file may grow to
  const int code = in_child([&] {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
    if (!init_file_log(folder)) return 2;
    rlimit limit{kRoom, kRoom};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
    for (int i = 0; i < 400; ++i) {
      record(Level::Info, "full",
             "record " + std::to_string(i) + " " + std::string(37 + (i * 7) % 50, 'x') + " end");
    }
    flush();
    return 0;
  });
  ASSERT_EQ(code, 0);
  bool ends_whole = false;
  const auto lines = lines_of(folder / "zelvik.log", &ends_whole);
  EXPECT_TRUE(ends_whole) << "the last record is cut";
  EXPECT_LE(fs::file_size(folder / "zelvik.log"), kRoom);
  ASSERT_GT(lines.size(), 100u);
  ASSERT_LT(lines.size(), 400u) << "the disk was never full";
  for (const auto& l : lines) {
    EXPECT_NE(l.find(" info [full] record "), std::string::npos) << l;
    EXPECT_TRUE(l.ends_with(" end")) << l;
  }
  fs::remove_all(folder.parent_path());
}

TEST(LogFile, FilesRotateWithWholeRecords) {
  const fs::path folder = fresh_folder("rotate");
  const int code = in_child([&] {
    if (!init_file_log(folder)) return 2;
    // 4.5 MiB of records: the log and its three older files are full.
    for (int i = 0; i < 300; ++i) {
      record(Level::Info, "rotate", std::to_string(i) + " " + std::string(15000, 'r') + " end");
    }
    flush();
    return 0;
  });
  ASSERT_EQ(code, 0);
  for (const char* name : {"zelvik.log", "zelvik.1.log", "zelvik.2.log", "zelvik.3.log"}) {
    ASSERT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_LE(fs::file_size(folder / name), 1024u * 1024u) << name;
    bool ends_whole = false;
    const auto lines = lines_of(folder / name, &ends_whole);
    EXPECT_TRUE(ends_whole) << name;
    EXPECT_GT(lines.size(), 10u) << name;
    for (const auto& l : lines) EXPECT_TRUE(l.ends_with(" end")) << name;
  }
  EXPECT_FALSE(fs::exists(folder / "zelvik.4.log"));
  fs::remove_all(folder.parent_path());
}

bool file_holds(const fs::path& file, const std::string& text) {
  std::ifstream in(file, std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.find(text) != std::string::npos;
}

// When each kind of record reaches the file, without anyone asking for a flush:
// a warning or an error at once, with every record logged before it; any
// record at a normal exit (std::exit, the end of main); any record within
// the flush delay when nothing else happens.
TEST(LogFile, RecordsReachTheFileAtOnceAtExitOrWithinTheDelay) {
  struct Case {
    const char* name;
    Level last;
    enum { kReadAtOnce, kExit, kWait } how;
  };
  const Case cases[] = {
      {"a warning is written at once", Level::Warn, Case::kReadAtOnce},
      {"an error is written at once", Level::Error, Case::kReadAtOnce},
      {"info records are written at a normal exit", Level::Info, Case::kExit},
      {"debug records are written at a normal exit", Level::Debug, Case::kExit},
      {"info records are written within the delay", Level::Info, Case::kWait},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = fresh_folder("when" + std::to_string(n++));
    const fs::path file = folder / "zelvik.log";
    const int code = in_child([&]() -> int {
      if (!init_file_log(folder)) return 2;
      record(Level::Info, "when", "first record");
      record(Level::Debug, "when", "second record");
      record(c.last, "when", "last record");
      if (c.how == Case::kReadAtOnce) {
        return file_holds(file, "first record") && file_holds(file, "second record") &&
                       file_holds(file, "last record")
                   ? 0
                   : 3;
      }
      if (c.how == Case::kExit) std::exit(0);
      // The record shows up by itself; the deadline only ends a broken run.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!file_holds(file, "last record")) {
        if (std::chrono::steady_clock::now() > deadline) return 4;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return file_holds(file, "first record") ? 0 : 5;
    });
    ASSERT_EQ(code, 0);
    bool ends_whole = false;
    const auto lines = lines_of(file, &ends_whole);
    EXPECT_TRUE(ends_whole);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("[when] first record"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("[when] second record"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("[when] last record"), std::string::npos) << lines[2];
    fs::remove_all(folder.parent_path());
  }
}

TEST(LogFile, AFifoInPlaceOfTheLogIsRefusedAndLeft) {
  const fs::path folder = fresh_folder("fifo");
  fs::create_directories(folder);
  ASSERT_EQ(::mkfifo((folder / "zelvik.log").c_str(), 0600), 0);
  const int code = in_child([&] {
    auto r = init_file_log(folder);
    if (r) return 2;
    if (r.error_text() != "the log file cannot be opened: " + (folder / "zelvik.log").string() +
                              " is not a regular file but a FIFO") {
      std::fprintf(stderr, "%s\n", r.error_text().c_str());
      return 3;
    }
    record(Level::Info, "fifo", "goes nowhere");
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(fs::is_fifo(folder / "zelvik.log"));
  fs::remove_all(folder.parent_path());
}

}  // namespace
}  // namespace zelvik::log
