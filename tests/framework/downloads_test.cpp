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
