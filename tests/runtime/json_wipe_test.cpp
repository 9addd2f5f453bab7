// Wiping of what the bounded JSON reader built, watched through the
// program's own operator delete (tests/free_watch.h), in every build
// configuration.
#include <gtest/gtest.h>

#include <string>

#include "runtime/json_limited.h"
#include "tests/free_watch.h"

namespace zelvik {
namespace {

std::string arrays(std::size_t depth) {
  return std::string(depth, '[') + "0" + std::string(depth, ']');
}

// What a failed parse had built is wiped before its memory goes: no freed
// block still holds a string value read before the failure. (Only the
// unordered form: an ordered object copies its members when it grows, and
// those copies go unwiped, failure or not.)
TEST(JsonLimited, AFailedParseWipesWhatItHadBuilt) {
  const std::string secret = "wipe-me-0123456789abcdefghijklmnopqrstuvwxyz";
  const std::string head = "{\"s\":[\"" + secret + "\"],";
  const struct {
    const char* label;
    std::string text;
    JsonLimits limits;
  } cases[] = {
      {"nesting past the limit", head + "\"x\":" + arrays(200) + "}", {}},
      {"syntax error", head + "\"x\":tru}", {}},
      {"repeated key refused", head + "\"x\":1,\"x\":2}", {kJsonNestingLimit, 1}},
      {"text after the value", head + "\"x\":1} 2", {}},
  };
  for (const auto& c : cases) {
    {
      test::FreeWatch watch(secret);
      {
        auto r = parse_json_bounded(c.text, c.limits);
        EXPECT_FALSE(r.ok()) << c.label;
      }
      EXPECT_EQ(watch.hits(), 0) << c.label;
    }
  }
  // The watch itself sees a value that is dropped without wiping.
  const std::string whole = head + "\"x\":1}";
  test::FreeWatch watch(secret);
  {
    auto r = parse_json_bounded(whole);
    ASSERT_TRUE(r.ok());
  }
  EXPECT_GT(watch.hits(), 0);
}

}  // namespace
}  // namespace zelvik
