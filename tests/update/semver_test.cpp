// Semantic-version precedence as the offer rule uses it.
#include "update/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zelvik::update {
namespace {

// A version text spelled as a test name: "1.0.0-rc.1+b" is 1_0_0_dash_rc_1_plus_b,
// "" is empty, and any other byte is spelled by its code.
std::string spelled(std::string_view text) {
  // Test names must be non-empty and may hold only letters, digits and underscores, so an empty
  // version text gets a word of its own.
  if (text.empty()) return "empty";
  std::string out;
  // Reading each byte as unsigned char keeps bytes above 127 positive, so their codes print as
  // 128–255 rather than negative numbers.
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      out.push_back(static_cast<char>(c));
    } else if (c == '.') {
      out += "_";
    } else if (c == '-') {
      // The marker words keep cases apart that would otherwise share a name: "-1.2.3" becomes
      // "_dash_1_2_3" and "1.2.3-" becomes "1_2_3_dash_". Duplicate names would fail the
      // instantiation.
      out += "_dash_";
    } else if (c == '+') {
      out += "_plus_";
    } else if (c == ' ') {
      out += "_space_";
    } else {
      // Any other byte is written as its decimal code, so "1.2.3-a_b" becomes
      // "1_2_3_dash_a_x95_b".
      out += "_x" + std::to_string(c) + "_";
    }
  }
  return out;
}

// A pair in which `lower` must rank strictly below `higher`.
struct Order {
  const char* lower;
  const char* higher;
};

class VersionOrder : public ::testing::TestWithParam<Order> {};

TEST_P(VersionOrder, LowerComesBeforeHigher) {
  auto a = parse_version(GetParam().lower);
  auto b = parse_version(GetParam().higher);
  ASSERT_TRUE(a && b);
  // compare_versions is negative when its first argument ranks lower, and positive in the reverse
  // order.
  EXPECT_LT(compare_versions(*a, *b), 0);
  EXPECT_GT(compare_versions(*b, *a), 0);
  // is_newer takes the raw texts, and its first argument is the one asked to be newer.
  EXPECT_TRUE(is_newer(GetParam().higher, GetParam().lower));
  EXPECT_FALSE(is_newer(GetParam().lower, GetParam().higher));
}

// The chain of SemVer 2.0 section 11, and numbers compared as numbers.
INSTANTIATE_TEST_SUITE_P(
    Precedence, VersionOrder,
    ::testing::Values(Order{"1.0.0-alpha", "1.0.0-alpha.1"},
                      Order{"1.0.0-alpha.1", "1.0.0-alpha.beta"},
                      Order{"1.0.0-alpha.beta", "1.0.0-beta"}, Order{"1.0.0-beta", "1.0.0-beta.2"},
                      Order{"1.0.0-beta.2", "1.0.0-beta.11"}, Order{"1.0.0-beta.11", "1.0.0-rc.1"},
                      Order{"1.0.0-rc.1", "1.0.0"}, Order{"1.3.3", "1.3.4"},
                      Order{"1.3.9", "1.3.10"}, Order{"1.9.0", "1.10.0"}, Order{"1.3.3", "2.0.0"},
                      Order{"1.0.0-2", "1.0.0-10"}, Order{"1.0.0-9", "1.0.0-a"},
                      // Build metadata never counts, whichever side has it.
                      Order{"1.3.4+zzz", "1.3.5"}, Order{"1.3.4", "1.3.5+1"},
                      Order{"1.3.4-rc.1+z", "1.3.4+a"}),
    [](const ::testing::TestParamInfo<Order>& info) {
      // For example, {"1.0.0-rc.1", "1.0.0"} is named 1_0_0_dash_rc_1_before_1_0_0.
      return spelled(info.param.lower) + "_before_" + spelled(info.param.higher);
    });

struct Same {
  const char* a;
  const char* b;
};

class SameVersion : public ::testing::TestWithParam<Same> {};

// Versions that differ at most in build metadata are equal in precedence:
// neither is offered in place of the other, and a signature for one names
// the other.
TEST_P(SameVersion, NeitherIsNewer) {
  auto a = parse_version(GetParam().a);
  auto b = parse_version(GetParam().b);
  ASSERT_TRUE(a && b);
  // Build metadata is ignored entirely, so "1.3.4+2" and "1.3.4+10" compare as 0, even though 10
  // is larger than 2 as a number.
  EXPECT_EQ(compare_versions(*a, *b), 0);
  EXPECT_EQ(compare_versions(*b, *a), 0);
  EXPECT_TRUE(same_version(*a, *b));
  EXPECT_FALSE(is_newer(GetParam().a, GetParam().b));
  EXPECT_FALSE(is_newer(GetParam().b, GetParam().a));
}

INSTANTIATE_TEST_SUITE_P(BuildMetadata, SameVersion,
                         ::testing::Values(Same{"1.3.3", "1.3.3"}, Same{"1.3.3", "1.3.3+1"},
                                           Same{"1.3.4+1", "1.3.4+2"}, Same{"1.3.4+a", "1.3.4+b"},
                                           Same{"1.3.4+2", "1.3.4+10"},
                                           Same{"1.3.4-rc.1+x", "1.3.4-rc.1+y.z"}),
                         [](const ::testing::TestParamInfo<Same>& info) {
                           return spelled(info.param.a) + "_equals_" + spelled(info.param.b);
                         });

TEST(Version, APreReleaseIsNotTheRelease) {
  // A pre-release ranks below its release, so the two are never the same version.
  EXPECT_FALSE(same_version(*parse_version("1.3.4-rc.1"), *parse_version("1.3.4")));
}

TEST(Version, AnUnreadableVersionIsNotNewer) {
  // A text that cannot be parsed, on either side, gives false.
  EXPECT_FALSE(is_newer("not a version", "1.3.3"));
  EXPECT_FALSE(is_newer("1.3.4", "not a version"));
}

class BadVersion : public ::testing::TestWithParam<const char*> {};

TEST_P(BadVersion, IsRefused) { EXPECT_FALSE(parse_version(GetParam())); }

// The refused inputs include leading zeros in the core or in numeric pre-release parts, empty
// identifiers ("a..b", or a trailing "-" or "+"), a "v" prefix, surrounding spaces, "_" or a
// non-ASCII byte, and a major number too large to hold.
INSTANTIATE_TEST_SUITE_P(
    NotSemVer, BadVersion,
    ::testing::Values("", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", " 1.2.3",
                      "1.2.3 ", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b",
                      "1.2.3+a..b", "-1.2.3", "1.2.-3", "1.2.3-é", "99999999999999999999.0.0"),
    [](const ::testing::TestParamInfo<const char*>& info) { return spelled(info.param); });

TEST(Version, ReadsEveryPart) {
  // Only the first "-" starts the pre-release and only the first "+" starts the build, so "x-y"
  // stays one identifier; dots split the identifiers.
  auto v = parse_version("10.20.30-rc.1.x-y+build.007");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 10u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 30u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1", "x-y"}));
  // Build identifiers may have leading zeros.
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "007"}));
}

}  // namespace
}  // namespace zelvik::update
