// Another program makes a download's name between the moment the shell finds
// it free and the moment the shell makes it. No other test can put a file
// there at that moment, so this program puts its own open in front of the C
// library's (the code under test calls it through the dynamic linker, which
// finds the program's definitions first): a creation of an armed name makes
// that file, with the other program's bytes, just before the shell's own
// creation runs.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>

#include "shell/download_names.h"

namespace {

namespace fs = std::filesystem;
using zelvik::window_handlers::DownloadClaims;

std::mutex g_mu;
// Names the other program makes when the shell goes to make them.
std::set<std::string> g_armed;
// Every name the shell goes to make in this folder is made first.
std::string g_every_in;

constexpr std::string_view kTheirs = "the other program's";

void plant(const char* path) {
  std::lock_guard lock(g_mu);
  const std::string p(path);
  const bool every = !g_every_in.empty() && fs::path(p).parent_path() == g_every_in;
  if (!every && g_armed.erase(p) == 0) return;
  std::ofstream(p) << kTheirs;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  static auto real = reinterpret_cast<int (*)(const char*, int, ...)>(::dlsym(RTLD_NEXT, "open"));
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, unsigned));
    va_end(ap);
  }
  if (flags & O_CREAT) {
    const int saved = errno;
    plant(path);
    errno = saved;
  }
  return real(path, flags, mode);
}

namespace {

std::string read(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The name the shell found free is made by another program first: the shell
// takes the next free one, never the other program's file; and when the other
// program makes every name the moment the shell goes to make it, the claim
// fails rather than hand one of them out.
TEST(Downloads, NameMadeByAnotherProgramMeanwhile) {
  const fs::path dir = fs::temp_directory_path() / ("zelvik-dl-race-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct Case {
    const char* existing;  // already on disk, or ""
    const char* name;
    const char* armed;
    const char* expected;
  } cases[] = {
      {"", "a.txt", "a.txt", "a (2).txt"},
      {"b.txt", "b.txt", "b (2).txt", "b (3).txt"},
  };
  DownloadClaims claims;
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    if (*c.existing) std::ofstream(dir / c.existing) << "old";
    {
      std::lock_guard lock(g_mu);
      g_armed = {(dir / c.armed).string()};
    }
    auto got = claims.claim(++id, dir, c.name);
    ASSERT_TRUE(got) << got.error_text();
    EXPECT_EQ(*got, dir / c.expected) << c.armed;
    EXPECT_EQ(fs::file_size(*got), 0u) << c.armed;
    EXPECT_EQ(read(dir / c.armed), kTheirs) << c.armed;
  }
  {
    std::lock_guard lock(g_mu);
    g_armed.clear();
    g_every_in = dir.string();
  }
  const std::size_t before = claims.in_flight();
  auto got = claims.claim(++id, dir, "c.txt");
  {
    std::lock_guard lock(g_mu);
    g_every_in.clear();
  }
  EXPECT_FALSE(got) << *got;
  EXPECT_EQ(claims.in_flight(), before);
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("c")) {
      EXPECT_EQ(read(e.path()), kTheirs) << e;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
