#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "profiles/profile_selection.h"
#include "tests/shell_quote.h"
#include "tests/wait_until.h"

namespace fs = std::filesystem;

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

TEST(OpenNewProfile, ChildGetsIdAndCleanEnvironmentAndNoDescriptors) {
  char tmpl[] = "/tmp/zelvik-spawn-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  setenv("PROBE_OUT", tmpl, 1);
  setenv("ZELVIK_DEBUG_PROFILE", "a", 1);
  setenv("zelvik_debug_url", "b", 1);
  setenv("Zelvik_Debug_Profile", "c", 1);
  setenv("ZELVIK_DEBUG_PROFILES", "kept1", 1);
  setenv("ZELVIK_DEBUG", "kept2", 1);
  setenv("PROBE_KEEP", "x=y=z", 1);

  std::string out =
      run(::test::shell_quote(PROFILE_SPAWN_PROBE) + " spawn " + ::test::shell_quote(tmpl));
  auto at = out.find("answer ");
  ASSERT_NE(at, std::string::npos) << out;
  auto json_text = out.substr(at + 7);
  json_text.erase(json_text.find_last_not_of('\n') + 1);
  // {"id":"<32 hex>"}
  ASSERT_EQ(json_text.size(), 41u) << json_text;
  std::string id = json_text.substr(7, 32);
  EXPECT_EQ(json_text, "{\"id\":\"" + id + "\"}");
  EXPECT_TRUE(zelvik::profile::is_valid_profile_id(id));
  int stray = -1, sock = -1;
  std::istringstream(out.substr(out.find("stray ") + 6)) >> stray >> sock;

  fs::path report = dir / (id + ".txt");
  ASSERT_TRUE(zelvik::test::wait_until([&] { return fs::exists(report); }));
  std::ifstream in(report);
  std::vector<std::string> args;
  std::set<std::string> env, fds;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("arg ")) args.push_back(line.substr(4));
    if (line.starts_with("env ")) env.insert(line.substr(4));
    if (line.starts_with("fd ")) fds.insert(line.substr(3, line.find(' ', 3) - 3));
  }
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(fs::path(args[0]), fs::canonical(PROFILE_SPAWN_PROBE));
  EXPECT_EQ(args[1], "--profile");
  EXPECT_EQ(args[2], id);
  for (const auto& e : env) {
    std::string name = e.substr(0, e.find('='));
    for (auto& c : name) c = static_cast<char>(toupper(c));
    EXPECT_NE(name, "ZELVIK_DEBUG_PROFILE") << e;
    EXPECT_NE(name, "ZELVIK_DEBUG_URL") << e;
  }
  EXPECT_TRUE(env.count("ZELVIK_DEBUG_PROFILES=kept1"));
  EXPECT_TRUE(env.count("ZELVIK_DEBUG=kept2"));
  EXPECT_TRUE(env.count("PROBE_KEEP=x=y=z"));
  EXPECT_TRUE(env.count(std::string("PROBE_OUT=") + tmpl));
  // Standard descriptors plus the child's own listing handle; nothing of the parent.
  EXPECT_FALSE(fds.count(std::to_string(stray))) << "stray fd " << stray;
  EXPECT_FALSE(fds.count(std::to_string(sock))) << "socket " << sock;
  EXPECT_LE(fds.size(), 4u);
  fs::remove_all(dir);
}

TEST(OpenNewProfile, MissingExecutableFailsWithText) {
  std::string out = run(::test::shell_quote(PROFILE_SPAWN_PROBE) + " spawn-missing");
  EXPECT_EQ(out, "error Không mở được profile mới: No such file or directory (os error 2)\n");
}

}  // namespace
