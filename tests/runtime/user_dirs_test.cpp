#include "runtime/user_dirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace zelvik {
namespace {

// Sets or (nullptr) unsets a variable for the life of the guard.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~EnvVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string text(const std::optional<std::filesystem::path>& p) { return p ? p->string() : "none"; }

// Read at each call: an absolute variable, else the default under an
// absolute HOME, else nothing.
TEST(UserDirs, XdgVariablesThenHome) {
  struct Case {
    const char* name;
    const char* home;
    const char* xdg;  // the same value for the three variables
    std::string data, cache, state;
  } cases[] = {
      {"variables", "/home/u", "/x", "/x", "/x", "/x"},
      {"defaults", "/home/u", nullptr, "/home/u/.local/share", "/home/u/.cache",
       "/home/u/.local/state"},
      {"empty variables", "/home/u", "", "/home/u/.local/share", "/home/u/.cache",
       "/home/u/.local/state"},
      {"relative variables are ignored", "/home/u", "rel/x", "/home/u/.local/share",
       "/home/u/.cache", "/home/u/.local/state"},
      {"no home", nullptr, nullptr, "none", "none", "none"},
      {"relative home", "home/u", nullptr, "none", "none", "none"},
      {"no home, absolute variables", nullptr, "/x", "/x", "/x", "/x"},
  };
  for (const auto& c : cases) {
    EnvVar home("HOME", c.home);
    EnvVar data("XDG_DATA_HOME", c.xdg);
    EnvVar cache("XDG_CACHE_HOME", c.xdg);
    EnvVar state("XDG_STATE_HOME", c.xdg);
    EXPECT_EQ(text(user_data_dir()), c.data) << c.name;
    EXPECT_EQ(text(user_cache_dir()), c.cache) << c.name;
    EXPECT_EQ(text(user_state_dir()), c.state) << c.name;
  }
}

}  // namespace
}  // namespace zelvik
