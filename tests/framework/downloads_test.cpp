// The download rule's file names, the claim of each download's name, and
// the records of documents outside the grants.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "runtime/utf8.h"
#include "shell/window_handlers.h"

namespace {

namespace fs = std::filesystem;
using zelvik::window_handlers::download_file_name;
using zelvik::window_handlers::DownloadClaims;
using zelvik::window_handlers::DownloadNames;
using zelvik::window_handlers::max_download_name;

TEST(Downloads, FileName) {
  struct Case {
    std::optional<std::string> proposed;
    const char* url;
    const char* name;
  } cases[] = {
      {"report.pdf", "https://a.test/x", "report.pdf"},
      {std::nullopt, "https://a.test/files/invoice_42.pdf", "invoice_42.pdf"},
      {std::nullopt, "https://a.test/files/invoice_42.pdf?x=1", "invoice_42.pdf"},
      {std::nullopt, "https://a.test/export", "download"},
      {std::nullopt, "https://a.test/a%2Fb.pdf", "a%2Fb.pdf"},
      {std::nullopt, "https://a.test/", "download"},
      {"", "https://a.test/x.csv", "x.csv"},
      {"a\\b.txt", "https://a.test/", "a_b.txt"},
      {std::string("bad\xff.txt"), "https://a.test/ok.txt", "ok.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(download_file_name(c.proposed, c.url), c.name) << c.url;
  }
}

// A folder of its own for a test, gone with it.
struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& tag)
      : path(fs::temp_directory_path() / ("zelvik-dl-" + tag + "-" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  void touch(const std::string& n, const std::string& text = "x") const {
    std::ofstream(path / n) << text;
  }
  std::string read(const std::string& n) const {
    std::ifstream f(path / n);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

TEST(Downloads, FreeNameNumbering) {
  struct Case {
    std::vector<std::string> existing;
    const char* name;
    const char* expected;
  } cases[] = {
      {{}, "report.pdf", "report.pdf"},
      {{"report.pdf"}, "report.pdf", "report (2).pdf"},
      {{"report.pdf", "report (2).pdf"}, "report.pdf", "report (3).pdf"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (2).gz"},
      {{".env"}, ".env", ".env (2)"},
      {{"README"}, "README", "README (2)"},
      {{"name."}, "name.", "name (2)."},
      {{"download"}, "download", "download (2)"},
  };
  for (const auto& c : cases) {
    TempDir dir("names");
    for (const auto& e : c.existing) dir.touch(e);
    DownloadClaims claims;
    auto got = claims.claim(1, dir.path, c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error_text();
    EXPECT_EQ(*got, dir.path / c.expected) << c.name;
    // The name is a file the shell made, empty, for the engine to write over.
    EXPECT_TRUE(fs::is_regular_file(*got)) << c.name;
    EXPECT_EQ(fs::file_size(*got), 0u) << c.name;
  }
  TempDir dir("folder");
  fs::create_directories(dir.path / "folder.d");
  DownloadClaims claims;
  EXPECT_EQ(*claims.claim(1, dir.path, "folder.d"), dir.path / "folder (2).d");
}

// The free name is looked for after the run of numbers taken, never by a walk
// from 2: a gap among them stays unused, and the number last given is where
// the next look starts.
TEST(Downloads, FreeNameAfterTheNumbersTaken) {
  TempDir dir("run");
  dir.touch("flood.txt");
  for (int n = 2; n <= 1000; ++n) {
    if (n != 50) dir.touch("flood (" + std::to_string(n) + ").txt");
  }
  DownloadClaims claims;
  EXPECT_EQ(*claims.claim(1, dir.path, "flood.txt"), dir.path / "flood (1001).txt");
  EXPECT_EQ(*claims.claim(2, dir.path, "flood.txt"), dir.path / "flood (1002).txt");
  // Files that came meanwhile are stepped over.
  for (int n = 1003; n <= 1010; ++n) dir.touch("flood (" + std::to_string(n) + ").txt");
  EXPECT_EQ(*claims.claim(3, dir.path, "flood.txt"), dir.path / "flood (1011).txt");
  // A file the user removed leaves its number unused.
  fs::remove(dir.path / "flood (1005).txt");
  EXPECT_EQ(*claims.claim(4, dir.path, "flood.txt"), dir.path / "flood (1012).txt");
  // The name itself comes first whenever it is free.
  fs::remove(dir.path / "flood.txt");
  EXPECT_EQ(*claims.claim(5, dir.path, "flood.txt"), dir.path / "flood.txt");

  // Numbers are remembered per folder and name, for a bounded number of
  // names; a name that was dropped is looked for anew.
  DownloadNames names;
  names.given(dir.path, "flood.txt", 1012);
  EXPECT_EQ(names.last(dir.path, "flood.txt"), 1012u);
  EXPECT_EQ(names.last(dir.path / "other", "flood.txt"), 0u);
  for (std::size_t i = 0; i < DownloadNames::kMaxNames; ++i) {
    names.given(dir.path, "name-" + std::to_string(i), 2);
  }
  EXPECT_EQ(names.last(dir.path, "flood.txt"), 0u);
  EXPECT_EQ(names.last(dir.path, "name-" + std::to_string(DownloadNames::kMaxNames - 1)), 2u);

  // The one dropped is the name given longest ago, wherever it sorts; a name
  // given again counts from then.
  DownloadNames order;
  order.given(dir.path, "z-first.txt", 2);
  order.given(dir.path, "a-second.txt", 3);
  for (std::size_t i = 2; i < DownloadNames::kMaxNames; ++i) {
    order.given(dir.path, "m-" + std::to_string(i), 2);
  }
  order.given(dir.path, "a-second.txt", 4);
  order.given(dir.path, "new-1", 2);
  EXPECT_EQ(order.last(dir.path, "z-first.txt"), 0u);
  EXPECT_EQ(order.last(dir.path, "a-second.txt"), 4u);
  order.given(dir.path, "new-2", 2);
  EXPECT_EQ(order.last(dir.path, "m-2"), 0u);
  EXPECT_EQ(order.last(dir.path, "a-second.txt"), 4u);
  EXPECT_EQ(order.last(dir.path, "new-1"), 2u);
}

// What a claim costs does not grow with the files of its name on disk: beside
// N of them the first claim looks at a number of names that grows with log N,
// and the ones after it, starting from the number last given, at a few.
TEST(Downloads, LooksGrowWithTheLogarithmOfTheNamesTaken) {
  for (int taken : {10, 1000, 20000}) {
    TempDir dir("looks");
    dir.touch("flood.txt");
    for (int n = 2; n <= taken; ++n) dir.touch("flood (" + std::to_string(n) + ").txt");
    DownloadClaims claims;
    ASSERT_EQ(*claims.claim(1, dir.path, "flood.txt"),
              dir.path / ("flood (" + std::to_string(taken + 1) + ").txt"));
    // Doubling strides up past the run, then halving back: about 2 log2 N.
    const auto first = claims.looks();
    EXPECT_LE(first, 2 * static_cast<std::uint64_t>(std::bit_width(unsigned(taken))) + 4)
        << taken << " taken";
    for (int id = 2; id <= 50; ++id) {
      ASSERT_EQ(*claims.claim(id, dir.path, "flood.txt"),
                dir.path / ("flood (" + std::to_string(taken + id) + ").txt"));
    }
    EXPECT_LE(claims.looks() - first, 49u * 3) << taken << " taken";
  }
}

// A download's name is its own from the choice to its end: the file is made
// when the name is chosen, so neither another download nor the user can make
// it meanwhile, and it stays held after the engine deleted it until the shell
// hears that the download is over. A failed download's file is removed only
// while it is the shell's own, untouched.
TEST(Downloads, NameHeldFromChoiceToEnd) {
  TempDir dir("held");
  DownloadClaims claims;
  const fs::path a = *claims.claim(1, dir.path, "race.txt");
  EXPECT_EQ(a, dir.path / "race.txt");
  EXPECT_EQ(*claims.claim(2, dir.path, "race.txt"), dir.path / "race (2).txt");
  // The user's program cannot make a file there any more.
  EXPECT_LT(::open(a.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644), 0);
  EXPECT_EQ(errno, EEXIST);
  // The engine deleted it (a failure) before the shell heard: still held.
  fs::remove(a);
  EXPECT_EQ(*claims.claim(3, dir.path, "race.txt"), dir.path / "race (3).txt");
  EXPECT_EQ(claims.release(1, true), a);
  EXPECT_EQ(*claims.claim(4, dir.path, "race.txt"), a);

  // A failed download whose file is still the shell's, untouched: removed.
  EXPECT_EQ(claims.release(4, true), a);
  EXPECT_FALSE(fs::exists(a));
  // One the engine wrote over (a file of its own in its place), or one that
  // somebody wrote into: left for the engine, or to its writer.
  dir.touch("engine.tmp", "engine");
  fs::rename(dir.path / "engine.tmp", dir.path / "race (2).txt");
  EXPECT_EQ(claims.release(2, true), dir.path / "race (2).txt");
  EXPECT_EQ(dir.read("race (2).txt"), "engine");
  dir.touch("race (3).txt", "user");
  EXPECT_EQ(claims.release(3, true), dir.path / "race (3).txt");
  EXPECT_EQ(dir.read("race (3).txt"), "user");
  // A finished download keeps its file; an unknown one releases nothing.
  const fs::path done = *claims.claim(5, dir.path, "done.txt");
  EXPECT_EQ(claims.release(5, false), done);
  EXPECT_TRUE(fs::exists(done));
  EXPECT_EQ(claims.release(5, true), std::nullopt);
  EXPECT_EQ(claims.in_flight(), 0u);
}

// The engine writes into "<destination>.wkdownload" through whatever is there
// (a link's target), and deletes it, a folder included, when it fails: a name
// whose engine's name is taken is stepped over, and so is an engine's name
// while the name it belongs to exists.
TEST(Downloads, EngineNameTaken) {
  TempDir dir("engine");
  dir.touch("victim", "mine");
  fs::create_symlink(dir.path / "victim", dir.path / "link.txt.wkdownload");
  fs::create_symlink(dir.path / "nowhere", dir.path / "dangling.txt.wkdownload");
  fs::create_directories(dir.path / "folder.txt.wkdownload");
  dir.touch("other.txt");
  DownloadClaims claims;
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"link.txt", "link (2).txt"},
      {"dangling.txt", "dangling (2).txt"},
      {"folder.txt", "folder (2).txt"},
      {"other.txt.wkdownload", "other.txt (2).wkdownload"},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(*claims.claim(++id, dir.path, c.name), dir.path / c.expected) << c.name;
  }
  // Held: a download named as another's engine file, while that one is in flight.
  EXPECT_EQ(*claims.claim(++id, dir.path, "report.pdf"), dir.path / "report.pdf");
  EXPECT_EQ(*claims.claim(++id, dir.path, "report.pdf.wkdownload"),
            dir.path / "report.pdf (2).wkdownload");
  EXPECT_EQ(dir.read("victim"), "mine");
  EXPECT_TRUE(fs::is_directory(dir.path / "folder.txt.wkdownload"));
}

// A name too long for the file system, with the engine's suffix, is cut,
// keeping its extension and number and whole characters.
TEST(Downloads, LongNamesFit) {
  TempDir dir("long");
  const std::size_t max = max_download_name(dir.path);
  EXPECT_EQ(max, 255 - std::string_view(".wkdownload").size());
  // 251 bytes: the stem of two-byte characters, an odd byte ahead of them.
  std::string stem = "x";
  while (stem.size() + 2 <= 247) stem += "\xc3\xa9";
  const std::string name = stem + ".txt";
  ASSERT_EQ(name.size(), 251u);
  DownloadClaims claims;
  for (int round = 1; round <= 3; ++round) {
    auto got = claims.claim(round, dir.path, name);
    ASSERT_TRUE(got) << got.error_text();
    const std::string file = got->filename().string();
    EXPECT_LE(file.size(), max);
    EXPECT_TRUE(zelvik::is_valid_utf8(file));
    EXPECT_TRUE(
        file.ends_with(round == 1 ? "\xc3\xa9.txt" : " (" + std::to_string(round) + ").txt"))
        << file;
    EXPECT_TRUE(file.starts_with("x\xc3\xa9")) << file;
    // The engine's file beside it can be made too.
    std::ofstream(got->native() + ".wkdownload") << "";
    EXPECT_TRUE(fs::exists(got->native() + ".wkdownload"));
  }
  // An "extension" longer than half a name is part of the stem.
  const std::string odd = "a." + std::string(300, 'b');
  auto got = claims.claim(9, dir.path, odd);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->filename().string(), odd.substr(0, max));
}

// Names planted at every number the doubling strides look at: the search runs
// out of strides, looks at the numbers after the last one given one by one,
// and hands out only a name it made, the first free one there; the next
// searches start after it.
TEST(Downloads, ExhaustedSearchHandsOutNoTakenName) {
  TempDir dir("planted");
  // 2, then 3, 5, 9, ... 2^63 + 1: each stride lands on a name until the
  // strides pass the highest number; and the numbers right after the last
  // strides.
  std::vector<std::string> planted = {"x.txt", "x (2).txt"};
  for (int k = 1; k <= 63; ++k) {
    planted.push_back("x (" + std::to_string((std::uint64_t{1} << k) + 1) + ").txt");
  }
  for (int k : {62, 63}) {
    planted.push_back("x (" + std::to_string((std::uint64_t{1} << k) + 2) + ").txt");
  }
  for (const auto& n : planted) dir.touch(n, "planted");
  DownloadClaims claims;
  const char* expected[] = {"x (4).txt", "x (6).txt", "x (7).txt"};
  for (int round = 1; round <= 3; ++round) {
    auto got = claims.claim(round, dir.path, "x.txt");
    ASSERT_TRUE(got) << got.error_text();
    EXPECT_EQ(got->filename().string(), expected[round - 1]);
    EXPECT_EQ(std::find(planted.begin(), planted.end(), got->filename().string()), planted.end())
        << *got;
    EXPECT_EQ(fs::file_size(*got), 0u);
  }
  for (const auto& n : planted) EXPECT_EQ(dir.read(n), "planted") << n;
}

// Names planted at every number the search looks at (the strides and the run
// after them): a download still gets a name, one with a time stamp and a
// random part that no page can have planted, made by the claim; each claim
// gets another, and no claim looks at more names than the strides, the run
// and a few more.
TEST(Downloads, EveryNumberLookedAtTakenStillGivesAName) {
  TempDir dir("everynumber");
  std::vector<std::string> planted = {"x.txt"};
  for (int n = 2; n <= 258; ++n) planted.push_back("x (" + std::to_string(n) + ").txt");
  for (int k = 9; k <= 63; ++k) {
    planted.push_back("x (" + std::to_string((std::uint64_t{1} << k) + 1) + ").txt");
  }
  for (int k : {62, 63}) {
    planted.push_back("x (" + std::to_string((std::uint64_t{1} << k) + 2) + ").txt");
  }
  for (const auto& n : planted) dir.touch(n, "planted");
  DownloadClaims claims;
  // "x (YYYYMMDD-HHMMSS-" 12 hex digits ").txt"
  auto unforeseeable = [](const std::string& f) {
    if (f.size() != 36 || !f.starts_with("x (") || !f.ends_with(").txt")) return false;
    for (std::size_t i = 3; i < 31; ++i) {
      const char c = f[i];
      const bool ok = i == 11 || i == 18 ? c == '-'
                      : i < 18           ? std::isdigit(static_cast<unsigned char>(c)) != 0
                                         : std::isxdigit(static_cast<unsigned char>(c)) != 0 &&
                                     !std::isupper(static_cast<unsigned char>(c));
      if (!ok) return false;
    }
    return true;
  };
  std::set<fs::path> given;
  for (int round = 1; round <= 3; ++round) {
    const auto before = claims.looks();
    auto got = claims.claim(round, dir.path, "x.txt");
    ASSERT_TRUE(got) << got.error_text();
    const std::string file = got->filename().string();
    EXPECT_TRUE(unforeseeable(file)) << file;
    EXPECT_EQ(fs::file_size(*got), 0u);
    EXPECT_TRUE(given.insert(*got).second) << file;
    EXPECT_LE(claims.looks() - before, 64u + 256u + 8u);
  }
  EXPECT_EQ(claims.in_flight(), 3u);
  for (const auto& n : planted) EXPECT_EQ(dir.read(n), "planted") << n;
  // The name of a download whose numbered names ran out is cut like any other.
  const std::string stem(300, 'y');
  using zelvik::window_handlers::split_name;
  using zelvik::window_handlers::unforeseeable_name;
  const std::string cut = unforeseeable_name(split_name(stem + ".pdf", 200), 0, "abc", 200);
  EXPECT_EQ(cut.size(), 200u);
  EXPECT_TRUE(cut.ends_with("-abc).pdf")) << cut;
}

// Downloads of documents outside the grants, under any number of names, leave
// the web app's memory of its own numbers as it was: its next download of a
// name beside many files of it still looks at a few names.
TEST(Downloads, StrangersLeaveTheWebAppsMemoryOfNames) {
  using zelvik::window_handlers::Claimant;
  TempDir dir("memory");
  dir.touch("receipt.pdf");
  for (int n = 2; n <= 1000; ++n) dir.touch("receipt (" + std::to_string(n) + ").pdf");
  DownloadClaims claims;
  std::uint64_t id = 0;
  ASSERT_EQ(*claims.claim(++id, dir.path, "receipt.pdf"), dir.path / "receipt (1001).pdf");
  // Twice each of more names than the memory holds: each second one is given
  // a number, which is remembered.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i <= DownloadNames::kMaxNames; ++i) {
      ASSERT_TRUE(
          claims.claim(++id, dir.path, "n-" + std::to_string(i) + ".txt", Claimant::Stranger));
    }
  }
  const auto before = claims.looks();
  EXPECT_EQ(*claims.claim(++id, dir.path, "receipt.pdf"), dir.path / "receipt (1002).pdf");
  EXPECT_LE(claims.looks() - before, 3u);
}

// A failed download's file is removed only while it is the very file the
// shell made: an empty file that another program put at the name after the
// engine deleted the shell's stays, whether moved there or made there anew
// (it may get the inode number of the shell's file, not its change time).
TEST(Downloads, FailedDownloadRemovesOnlyItsOwnFile) {
  TempDir dir("ownfile");
  DownloadClaims claims;
  const fs::path a = *claims.claim(1, dir.path, "a.txt");
  dir.touch("other.tmp", "");
  fs::rename(dir.path / "other.tmp", a);
  ASSERT_EQ(fs::file_size(a), 0u);
  EXPECT_EQ(claims.release(1, true), a);
  EXPECT_TRUE(fs::exists(a));
  fs::remove(a);
  const fs::path a2 = *claims.claim(3, dir.path, "a.txt");
  fs::remove(a2);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the clock's tick
  dir.touch("a.txt", "");
  EXPECT_EQ(claims.release(3, true), a2);
  EXPECT_TRUE(fs::exists(a2));
  // The shell's own file, untouched, goes.
  const fs::path b = *claims.claim(2, dir.path, "b.txt");
  EXPECT_EQ(claims.release(2, true), b);
  EXPECT_FALSE(fs::exists(b));
}

// Every window of the process claims from the same names: a name one
// window's download holds is held for every other window.
TEST(Downloads, EveryWindowClaimsFromTheProcesssNames) {
  using zelvik::window_handlers::window_downloads;
  TempDir dir("windows");
  const auto a = window_downloads();
  const auto b = window_downloads();
  auto first = a.claims->claim(1, dir.path, "x.txt");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, dir.path / "x.txt");
  // The engine deleted the first one's file as it failed; the shell has not
  // heard of it yet: its name is still held, for the other window too.
  fs::remove(*first);
  auto second = b.claims->claim(2, dir.path, "x.txt");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, dir.path / "x (2).txt");
  // Once the first is over, either window gets its name again.
  EXPECT_EQ(a.claims->release(1, true), *first);
  EXPECT_EQ(*b.claims->claim(3, dir.path, "x.txt"), dir.path / "x.txt");
  for (std::uint64_t id : {2, 3}) a.claims->release(id, false);
  EXPECT_EQ(b.claims->in_flight(), 0u);
}

// A name that cannot be made fails with the system's reason, holding nothing.
TEST(Downloads, ClaimFailsWithTheReason) {
  TempDir dir("gone");
  DownloadClaims claims;
  auto got = claims.claim(1, dir.path / "missing", "a.txt");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error_text(), "No such file or directory (os error 2)");
  EXPECT_EQ(claims.in_flight(), 0u);
}

// Records of documents outside the grants: a burst, then one an interval; the
// rest counted and told in one record when the next may be written; each cut
// to its bound. Over a minute of a flood they stay within what the log can
// spare.
TEST(StrangerRecords, BoundedInRateAndSize) {
  using zelvik::window_handlers::StrangerRecords;
  std::vector<std::string> out;
  StrangerRecords records([&](zelvik::log::Level, std::string text) { out.push_back(text); });
  const auto t0 = StrangerRecords::Clock::now();
  const std::string big(20 * 1024, 'd');
  // A flood: 100 records a second for a minute.
  for (int i = 0; i < 6000; ++i) {
    records.record(zelvik::log::Level::Info, "[Download] " + big,
                   t0 + std::chrono::milliseconds(i * 10));
  }
  std::size_t bytes = 0;
  for (const auto& r : out) {
    bytes += r.size();
    EXPECT_LE(r.size(), StrangerRecords::kTextBytes + 4);
  }
  const std::size_t minute = StrangerRecords::kBurst + 60000 / StrangerRecords::kInterval.count();
  EXPECT_LE(out.size(), minute);
  EXPECT_GE(out.size(), minute - 2);
  EXPECT_LE(bytes, minute * (StrangerRecords::kTextBytes + 4));
  // Every record left out is told, once the next may be written.
  records.summarize(t0 + std::chrono::minutes(2));
  std::uint64_t told = 0;
  std::size_t written = 0;
  for (const auto& r : out) {
    if (r.starts_with("[Window] Đã bỏ qua ")) {
      told += std::stoull(r.substr(std::string("[Window] Đã bỏ qua ").size()));
    } else {
      ++written;
    }
  }
  EXPECT_EQ(written + told, 6000u);
  // Quiet again: a burst is allowed anew, whole when short.
  out.clear();
  records.record(zelvik::log::Level::Warn, "[Download] Thất bại: x", t0 + std::chrono::minutes(5));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "[Download] Thất bại: x");
  // However long the quiet, no more than a burst comes back: 309 records in
  // one second after ten minutes of quiet write the burst, the rest counted.
  out.clear();
  const auto quiet = t0 + std::chrono::minutes(15);
  for (int i = 0; i < 309; ++i) {
    records.record(zelvik::log::Level::Info, "[Download] y",
                   quiet + std::chrono::milliseconds(3 * i));
  }
  EXPECT_EQ(out.size(), StrangerRecords::kBurst);
  // One more allowance an interval after the first of them, not before.
  records.summarize(quiet + StrangerRecords::kInterval - std::chrono::milliseconds(1));
  EXPECT_EQ(out.size(), StrangerRecords::kBurst);
  records.summarize(quiet + StrangerRecords::kInterval);
  ASSERT_EQ(out.size(), StrangerRecords::kBurst + 1);
  EXPECT_TRUE(out.back().starts_with("[Window] Đã bỏ qua 299 bản ghi")) << out.back();
}

// When a flood stops, the records left out are told without another record
// coming: the timer the last one set writes the count once the interval
// allows it.
TEST(StrangerRecords, LeftOutToldWhenTheFloodStops) {
  using zelvik::window_handlers::StrangerRecords;
  std::vector<std::string> out;
  {
    StrangerRecords records([&](zelvik::log::Level, std::string text) { out.push_back(text); });
    for (std::size_t i = 0; i < StrangerRecords::kBurst + 5; ++i) {
      records.record(zelvik::log::Level::Info, "[Download] z");
    }
    ASSERT_EQ(out.size(), StrangerRecords::kBurst);
    const auto deadline = std::chrono::steady_clock::now() + 30 * StrangerRecords::kInterval;
    while (out.size() == StrangerRecords::kBurst && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_EQ(out.size(), StrangerRecords::kBurst + 1);
  EXPECT_TRUE(out.back().starts_with("[Window] Đã bỏ qua 5 bản ghi")) << out.back();
}

TEST(StrangerRecords, ShortAddress) {
  using zelvik::window_handlers::short_address;
  using zelvik::window_handlers::StrangerRecords;
  EXPECT_EQ(short_address("https://a.test/x"), "https://a.test/x");
  // Up to the bound an address is shown whole; one byte more, cut.
  std::string at_bound = "https://a.test/";
  at_bound.resize(StrangerRecords::kAddressBytes, 'p');
  EXPECT_EQ(short_address(at_bound), at_bound);
  EXPECT_EQ(short_address(at_bound + "q"), at_bound + "\u2026 (101 bytes)");
  std::string url = "https://a.test/";
  while (url.size() < 150) url += "\xc3\xa9";
  const std::string shown = short_address(url);
  EXPECT_TRUE(zelvik::is_valid_utf8(shown));
  EXPECT_TRUE(shown.ends_with("(" + std::to_string(url.size()) + " bytes)")) << shown;
  EXPECT_LT(shown.size(), 130u);
}

TEST(Downloads, OnlyTheWebAppsOwnDownloadsOpen) {
  using zelvik::window_handlers::opens_with_default_app;
  const char* app = "https://app.test";
  struct Case {
    const char* name;
    const char* initiator;
    bool opens;
  } cases[] = {
      {"zelvik-open-receipt.txt", "https://app.test", true},
      {"zelvik-open-receipt.txt", "https://app.test:443", true},
      // Started by a document of another origin, or nobody knows whom.
      {"zelvik-open-receipt.txt", "https://evil.test", false},
      {"zelvik-open-receipt.txt", "http://app.test", false},
      {"zelvik-open-receipt.txt", "https://app.test:8443", false},
      {"zelvik-open-receipt.txt", "null", false},
      {"zelvik-open-receipt.txt", "", false},
      // Any other name is revealed, whoever started it.
      {"Zelvik-open-receipt.txt", "https://app.test", false},
      {"receipt.txt", "https://app.test", false},
      {"zelvik-open-\xff.txt", "https://app.test", false},
  };
  for (const auto& c : cases) {
    fw::DownloadEvent ev;
    ev.kind = fw::DownloadEvent::Kind::Finished;
    ev.success = true;
    ev.initiator_origin = c.initiator;
    EXPECT_EQ(opens_with_default_app(c.name, ev, app), c.opens) << c.name << " " << c.initiator;
  }
}

}  // namespace
