#include "runtime/user_dirs.h"

#include <cstdlib>

namespace zelvik {

namespace {

bool is_absolute(const char* value) { return value && value[0] == '/'; }

std::optional<std::filesystem::path> base_dir(const char* variable,
                                              const std::filesystem::path& under_home) {
  if (const char* v = std::getenv(variable); is_absolute(v)) return std::filesystem::path(v);
  if (const char* home = std::getenv("HOME"); is_absolute(home)) {
    return std::filesystem::path(home) / under_home;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_data_dir() {
  return base_dir("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
}

std::optional<std::filesystem::path> user_cache_dir() {
  return base_dir("XDG_CACHE_HOME", ".cache");
}

std::optional<std::filesystem::path> user_state_dir() {
  return base_dir("XDG_STATE_HOME", std::filesystem::path(".local") / "state");
}

}  // namespace zelvik
