// The one-time move of the web cache and the log out of the data folder.
#include "profiles/old_layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
namespace zp = zelvik::profile;

namespace {

using Tree = std::map<std::string, std::string>;  // relative path -> contents

fs::path make_temp(const char* under) {
  std::string tmpl = std::string(under) + "/zelvik-layout-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

void put(const fs::path& root, const Tree& files) {
  for (const auto& [rel, text] : files) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << text;
  }
}

// Every regular file below `root`, with its contents.
Tree files_of(const fs::path& root) {
  Tree out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ostringstream text;
    text << std::ifstream(e.path(), std::ios::binary).rdbuf();
    out[fs::relative(e.path(), root).string()] = text.str();
  }
  return out;
}

struct Case {
  const char* name;
  Tree data_before;
  Tree state_before;
  Tree data_after;
  Tree state_after;
};

const Case kCases[] = {
    {"nothing old", {{"profile.json", "p"}}, {}, {{"profile.json", "p"}}, {}},
    {"old web cache is removed, web data kept",
     {{"webview/cache/WebKitCache/Version 16/Blobs/x", "c"}, {"webview/data/localstorage/y", "d"}},
     {},
     {{"webview/data/localstorage/y", "d"}},
     {}},
    {"old log folder moves whole",
     {{"logs/zelvik.log", "new"}, {"logs/zelvik.1.log", "old"}, {"profile.json", "p"}},
     {},
     {{"profile.json", "p"}},
     {{"logs/zelvik.log", "new"}, {"logs/zelvik.1.log", "old"}}},
    {"log folder already there keeps its files",
     {{"logs/zelvik.log", "stale"}, {"logs/zelvik.2.log", "older"}},
     {{"logs/zelvik.log", "current"}},
     {},
     {{"logs/zelvik.log", "current"}, {"logs/zelvik.2.log", "older"}}},
    {"cache and log together",
     {{"webview/cache/a", "c"}, {"logs/zelvik.log", "l"}},
     {},
     {},
     {{"logs/zelvik.log", "l"}}},
};

// `state_root`: where the state folder is made (another file system than the
// data folder when /dev/shm is one).
void run_cases(const char* state_root) {
  for (const auto& c : kCases) {
    const fs::path data = make_temp("/tmp");
    const fs::path state_base = make_temp(state_root);
    const fs::path state = state_base / "com.zelvik.nativeshell";
    put(data, c.data_before);
    put(state, c.state_before);
    auto moved = zp::move_old_cache_and_log(data, state);
    ASSERT_TRUE(moved.ok()) << c.name << ": " << moved.error_text();
    EXPECT_EQ(files_of(data), c.data_after) << c.name;
    EXPECT_EQ(files_of(state), c.state_after) << c.name;
    EXPECT_FALSE(fs::exists(data / "logs")) << c.name;
    EXPECT_FALSE(fs::exists(data / "webview" / "cache")) << c.name;
    if (fs::exists(state / "logs")) {
      struct stat st {};
      ASSERT_EQ(::stat((state / "logs").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
    }
    // A later start finds nothing to do and changes nothing.
    ASSERT_TRUE(zp::move_old_cache_and_log(data, state).ok()) << c.name;
    EXPECT_EQ(files_of(data), c.data_after) << c.name;
    EXPECT_EQ(files_of(state), c.state_after) << c.name;
    fs::remove_all(data);
    fs::remove_all(state_base);
  }
}

TEST(OldLayout, MovesOnceOnTheSameFileSystem) { run_cases("/tmp"); }

// /dev/shm is a file system of its own on most machines (where it is not,
// this repeats the test above).
TEST(OldLayout, MovesOnceAcrossFileSystems) { run_cases("/dev/shm"); }

}  // namespace
