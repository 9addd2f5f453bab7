#include "shell/start_hooks.h"

#include "build_config.h"

#if ZELVIK_TEST_HOOKS
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "runtime/regular_file.h"
#include "update/restart.h"
#endif

namespace zelvik::shell {

#if ZELVIK_TEST_HOOKS

namespace {

std::map<std::string, int> read_hooks() {
  std::map<std::string, int> hooks;
  std::error_code ec;
  const auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return hooks;
  auto text = read_regular_file(exe.parent_path() / "START_HOOKS", 4096);
  if (!text) return hooks;
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(at, end - at);
    at = end + 1;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    hooks[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
  }
  return hooks;
}

}  // namespace

void run_start_delay_hooks() {
  const auto hooks = read_hooks();
  if (auto it = hooks.find("silent_for"); it != hooks.end()) {
    std::this_thread::sleep_for(std::chrono::seconds(it->second));
  }
  if (auto it = hooks.find("progress_for"); it != hooks.end()) {
    for (int left = it->second; left > 0; left -= 5) {
      std::this_thread::sleep_for(std::chrono::seconds(std::min(left, 5)));
      update::report_progress("test-delay");
    }
  }
}

void arm_after_up_hooks() {
  const auto hooks = read_hooks();
  if (auto it = hooks.find("exit_after_up"); it != hooks.end()) {
    g_timeout_add_seconds(
        static_cast<guint>(it->second),
        [](gpointer) -> gboolean {
          ::_exit(1);
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
  if (auto it = hooks.find("crash_after_up"); it != hooks.end()) {
    g_timeout_add_seconds(
        static_cast<guint>(it->second),
        [](gpointer) -> gboolean {
          std::abort();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  }
}

#else

void run_start_delay_hooks() {}
void arm_after_up_hooks() {}

#endif

}  // namespace zelvik::shell
