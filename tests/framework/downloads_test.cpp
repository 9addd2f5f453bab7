// The download rule's file names and free-name numbering.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "shell/window_handlers.h"

namespace {

namespace fs = std::filesystem;
using zelvik::window_handlers::download_file_name;
using zelvik::window_handlers::free_download_path;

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

TEST(Downloads, FreeNameNumbering) {
  fs::path dir = fs::temp_directory_path() / ("zelvik-dl-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto touch = [&](const std::string& n) { std::ofstream(dir / n) << "x"; };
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
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& e : c.existing) touch(e);
    EXPECT_EQ(free_download_path(dir, c.name), dir / c.expected) << c.name;
  }
  fs::create_directories(dir / "folder.d");
  EXPECT_EQ(free_download_path(dir, "folder.d"), dir / "folder (2).d");
  fs::remove_all(dir);
}

// The free name is looked for after the run of numbers taken, never by a walk
// from 2: a gap among them stays unused, and the number last given is where
// the next look starts.
TEST(Downloads, FreeNameAfterTheNumbersTaken) {
  using zelvik::window_handlers::DownloadNames;
  fs::path dir = fs::temp_directory_path() / ("zelvik-dl-run-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto touch = [&](const std::string& n) { std::ofstream(dir / n) << "x"; };
  touch("flood.txt");
  for (int n = 2; n <= 1000; ++n) {
    if (n != 50) touch("flood (" + std::to_string(n) + ").txt");
  }
  EXPECT_EQ(free_download_path(dir, "flood.txt"), dir / "flood (1001).txt");

  // Remembered: the next number is given even before its file exists (two
  // downloads requested at once get two names), and files that came
  // meanwhile are stepped over.
  DownloadNames names;
  EXPECT_EQ(free_download_path(dir, "flood.txt", &names), dir / "flood (1001).txt");
  EXPECT_EQ(free_download_path(dir, "flood.txt", &names), dir / "flood (1002).txt");
  for (int n = 1003; n <= 1010; ++n) touch("flood (" + std::to_string(n) + ").txt");
  EXPECT_EQ(free_download_path(dir, "flood.txt", &names), dir / "flood (1011).txt");
  // A file the user removed leaves its number unused.
  fs::remove(dir / "flood (1005).txt");
  EXPECT_EQ(free_download_path(dir, "flood.txt", &names), dir / "flood (1012).txt");
  // The name itself comes first whenever it is free.
  fs::remove(dir / "flood.txt");
  EXPECT_EQ(free_download_path(dir, "flood.txt", &names), dir / "flood.txt");

  // Numbers are remembered per folder and name, for a bounded number of
  // names; a name that was dropped is looked for anew.
  EXPECT_EQ(names.last(dir, "flood.txt"), 1012u);
  EXPECT_EQ(names.last(dir / "other", "flood.txt"), 0u);
  for (std::size_t i = 0; i < DownloadNames::kMaxNames; ++i) {
    names.given(dir, "name-" + std::to_string(i), 2);
  }
  EXPECT_EQ(names.last(dir, "flood.txt"), 0u);
  EXPECT_EQ(names.last(dir, "name-" + std::to_string(DownloadNames::kMaxNames - 1)), 2u);
  fs::remove_all(dir);
}

// One input event allows a document outside the grants one launch, and only
// when no launch of such a document still waits; the web app's requests are
// not counted.
TEST(NewWindows, OneLaunchPerInputEvent) {
  using zelvik::window_handlers::handle_new_window;
  using zelvik::window_handlers::NewWindowState;
  NewWindowState state;
  std::vector<std::string> launched;
  std::vector<zelvik::platform::OpenDone> waiting;
  state.launch = [&](std::string url, zelvik::platform::OpenDone done) {
    launched.push_back(std::move(url));
    waiting.push_back(std::move(done));
  };
  auto finish_launches = [&] {
    for (auto& done : waiting) done({});
    waiting.clear();
  };
  struct Step {
    const char* url;
    bool granted;
    bool gesture;
    std::uint64_t input;
    bool launches;
    bool finish_after = true;  // the desktop is done with it before the next
  } steps[] = {
      // No gesture, or no input event yet.
      {"https://a.test/1", false, false, 1, false},
      {"https://a.test/2", false, true, 0, false},
      // The first request after an input event; the rest of its burst.
      {"https://a.test/3", false, true, 1, true},
      {"https://a.test/4", false, true, 1, false},
      {"https://a.test/5", false, true, 1, false},
      // The next input event allows one more; an address the desktop is
      // not given does not use the input event up.
      {"ftp://a.test/6", false, true, 2, false},
      {"https://a.test/7", false, true, 2, true},
      // A request of an older input event never comes back to life.
      {"https://a.test/8", false, true, 1, false},
      // The web app's own requests: no gesture, no input, no limit.
      {"https://app.test/1", true, false, 0, true},
      {"https://app.test/2", true, false, 0, true},
      {"mailto:x@app.test", true, false, 0, true},
      {"ftp://app.test/3", true, false, 0, false},
      // While a launch still waits on the desktop, the next one is dropped,
      // and its input event is spent.
      {"https://a.test/9", false, true, 3, true, false},
      {"https://a.test/10", false, true, 4, false},
      {"https://a.test/11", false, true, 4, false},
      {"https://a.test/12", false, true, 5, true},
  };
  for (const auto& step : steps) {
    const auto before = launched.size();
    fw::NewWindowRequest request;
    request.url = step.url;
    request.from_granted_page = step.granted;
    request.user_gesture = step.gesture;
    request.input_event = step.input;
    EXPECT_EQ(handle_new_window(state, request), fw::NewWindowAnswer::Deny) << step.url;
    EXPECT_EQ(launched.size() - before, step.launches ? 1u : 0u) << step.url;
    if (step.finish_after) finish_launches();
  }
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
