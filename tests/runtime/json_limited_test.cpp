// The bounded reader of outside JSON: the nesting limit holds before a deeper
// value is built, repeated keys are refused where asked, and wiping walks any
// depth without recursion.
#include "runtime/json_limited.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvik {
namespace {

// arrays(2) is "[[0]]": depth brackets on each side of one number, so depth counts nesting levels.
std::string arrays(std::size_t depth) {
  return std::string(depth, '[') + "0" + std::string(depth, ']');
}
// objects(2) is {"k":{"k":0}}, nesting through single-key objects.
std::string objects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"k\":";
  return s + "0" + std::string(depth, '}');
}

TEST(JsonLimited, ReadsOrRefusesAsATable) {
  struct Case {
    const char* label;
    std::string text;
    JsonLimits limits;
    const char* error;  // start of the failure text; nullptr: read
  };
  // The cases place the default limit at 128 levels for arrays and objects alike: 128 levels read,
  // and 129 fail with this text.
  const std::string too_deep = nesting_error_text(kJsonNestingLimit);
  // The second limit picks where repeated keys are refused, as the cases show. 0 keeps them, 1
  // checks only the top object, and kEveryLevel checks every object, while sibling objects may
  // share keys. Texts of 50,000 levels or more, even unterminated ones, must report the depth
  // fault.
  const Case cases[] = {
      {"arrays at the limit", arrays(128), {}, nullptr},
      {"arrays one past the limit", arrays(129), {}, too_deep.c_str()},
      {"objects at the limit", objects(128), {}, nullptr},
      {"objects one past the limit", objects(129), {}, too_deep.c_str()},
      {"50,000 levels of arrays", arrays(50'000), {}, too_deep.c_str()},
      {"100,000 levels of objects", objects(100'000), {}, too_deep.c_str()},
      {"deep value unterminated", std::string(100'000, '['), {}, too_deep.c_str()},
      {"mixed within a wide value", "[" + arrays(60) + "," + objects(127) + "]", {}, nullptr},
      {"lower limit", arrays(3), {2, 0}, "nesting deeper than 2 levels"},
      {"repeated key kept by default", R"({"a":1,"a":2})", {}, nullptr},
      {"repeated key refused at the top",
       R"({"a":1,"a":2})",
       {kJsonNestingLimit, 1},
       "duplicate field `a`"},
      {"repeated nested key allowed below the top",
       R"({"a":{"b":1,"b":2}})",
       {kJsonNestingLimit, 1},
       nullptr},
      {"repeated nested key refused everywhere",
       R"({"a":{"b":1,"b":2}})",
       {kJsonNestingLimit, JsonLimits::kEveryLevel},
       "duplicate field `b`"},
      {"same key in sibling objects",
       R"([{"a":1},{"a":2}])",
       {kJsonNestingLimit, JsonLimits::kEveryLevel},
       nullptr},
      {"empty text", "", {}, "syntax error"},
      {"trailing text", "{} x", {}, "syntax error"},
      {"trailing white space", "{} \t\r\n", {}, nullptr},
      {"invalid UTF-8", "\"\xff\"", {}, "syntax error"},
      // The parser alone would end the text at a NUL byte.
      {"NUL then text after an object",
       std::string(R"({"id":7,"cmd":"profile_info"})") + '\0' + " not JSON {{{",
       {},
       "syntax error at byte 30: a NUL byte is not JSON"},
      {"NUL after a number", std::string("3\0\0\0{}", 7), {}, "syntax error at byte 2"},
      {"NUL alone at the end", std::string("{}\0", 3), {}, "syntax error at byte 3"},
      {"NUL in white space", std::string("[1, \0 2]", 8), {}, "syntax error at byte 5"},
      {"NUL inside a string", std::string("\"a\0b\"", 5), {}, "syntax error at byte 3"},
      {"NUL first", std::string("\0{}", 3), {}, "syntax error at byte 1"},
      {"escaped NUL inside a string is read", R"("a\u0000b")", {}, nullptr},
  };
  // Both readers, plain and key-ordered, must agree on every case.
  for (const auto& c : cases) {
    auto r = parse_json_bounded(c.text, c.limits);
    auto o = parse_ordered_json_bounded(c.text, c.limits);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.label << ": " << r.error_text();
      EXPECT_TRUE(o.ok()) << c.label << ": " << o.error_text();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.label;
    ASSERT_FALSE(o.ok()) << c.label;
    // The expected text may appear anywhere in the message, but the parser library's own exception
    // tag must not.
    EXPECT_NE(r.error_text().find(c.error), std::string::npos) << c.label << ": " << r.error_text();
    EXPECT_EQ(r.error_text().find("[json.exception"), std::string::npos) << r.error_text();
    // Both readers must give identical wording, not just the same kind of failure.
    EXPECT_EQ(o.error_text(), r.error_text()) << c.label;
  }
}

// The ordered reader keeps the text's key order, "z" before "a", so the copy's dump matches the
// input byte for byte, the non-ASCII string included.
TEST(JsonLimited, ReadValueCopiesAndDumpsLikeTheText) {
  auto r = parse_ordered_json_bounded(R"({"z":[1,{"y":"é"}],"a":null})");
  ASSERT_TRUE(r.ok());
  nlohmann::ordered_json copy = *r;
  EXPECT_EQ(copy.dump(), R"({"z":[1,{"y":"é"}],"a":null})");
}

TEST(JsonLimited, WipingReachesStringsAtAnyDepthWithoutRecursion) {
  // Built level by level with moves (no recursive copy), far deeper than any
  // parse allows, as a hostile value held elsewhere could be.
  nlohmann::json v = "secret";
  // 200,000 levels, where each odd i adds a sibling string, giving 100,000 levels with two
  // elements.
  for (int i = 0; i < 200'000; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(v));
    if (i % 2) outer.push_back(std::string("other secret"));
    v = std::move(outer);
  }
  // wipe_json must empty the innermost string and every sibling string.
  wipe_json(v);
  const nlohmann::json* p = &v;
  int strings = 0;
  // Walks down through element 0 in a loop, so the check itself needs no recursion; each
  // two-element level must hold an emptied sibling.
  while (p->is_array()) {
    if (p->size() == 2) {
      EXPECT_EQ((*p)[1], "") << "level " << strings;
      ++strings;
    }
    p = &(*p)[0];
  }
  EXPECT_EQ(*p, "");
  // Odd i from 0 to 199,999 gives exactly 100,000 sibling strings.
  EXPECT_EQ(strings, 100'000);
}

}  // namespace
}  // namespace zelvik
