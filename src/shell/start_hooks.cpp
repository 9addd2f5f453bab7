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
#if defined(__SANITIZE_ADDRESS__)
#include <fcntl.h>
#include <glib-unix.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
// The sanitizer's run time gives them (GCC installs no header for them).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" void __sanitizer_print_memory_profile(std::size_t top_percent, std::size_t max_contexts);
#endif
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
#if defined(__SANITIZE_ADDRESS__)
  // ZELVIK_TEST_HEAP_REPORT=FILE: at each SIGUSR2 the UI thread writes the
  // sanitizer's profile of the live heap (its largest allocation sites) to
  // FILE.N, then appends to FILE a line with the bytes of all live
  // allocations and FILE.N. The sanitizer's counts hold no allocator's cache
  // and no pages given back late, so a test tells what the process keeps
  // from what its resident size shows, and, by the allocation sites, what
  // the shell's own code keeps from what the engine keeps.
  if (const char* file = std::getenv("ZELVIK_TEST_HEAP_REPORT")) {
    static std::string path = file;
    g_unix_signal_add(
        SIGUSR2,
        +[](gpointer) -> gboolean {
          static int round = 0;
          const std::string profile = path + "." + std::to_string(++round);
          const std::size_t live = __sanitizer_get_current_allocated_bytes();
          const int fd = ::open(profile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          if (fd >= 0) {
            // The sanitizer prints to standard error: lent the file for it.
            std::fflush(stderr);
            const int saved = ::dup(2);
            ::dup2(fd, 2);
            __sanitizer_print_memory_profile(100, 1000);
            ::dup2(saved, 2);
            ::close(saved);
            ::close(fd);
          }
          if (FILE* f = std::fopen(path.c_str(), "a")) {
            std::fprintf(f, "%zu %s\n", live, profile.c_str());
            std::fclose(f);
          }
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }
#endif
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
