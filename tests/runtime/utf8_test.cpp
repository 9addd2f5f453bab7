/*
 * Table tests of the UTF-8 helpers: the validity check, lossy repair, scalar count and Unicode
 * white-space trimming, plus stepping one scalar or ill-formed subpart at a time with next_scalar.
 * In each ill-formed case the count and the number of U+FFFD in the repair agree, one per maximal
 * subpart.
 */
#include "runtime/utf8.h"

#include <gtest/gtest.h>

namespace zelvik {
namespace {

// Each ill-formed stretch is one maximal subpart: one U+FFFD, one count.
TEST(Utf8, CheckRepairAndCount) {
  // `scalars` counts each ill-formed subpart as one, like the U+FFFD it becomes in `lossy`.
  struct Case {
    const char* name;
    std::string in;
    bool valid;
    std::string lossy;
    std::size_t scalars;
  } cases[] = {
      {"empty", "", true, "", 0},
      {"ascii", "abc", true, "abc", 3},
      {"vietnamese", "Vi\xe1\xbb\x87t", true, "Vi\xe1\xbb\x87t", 4},
      {"four_bytes", "\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80", 1},
      {"noncharacter", "\xef\xbf\xbe", true, "\xef\xbf\xbe", 1},
      {"lone_continuation", "a\x80", false, "a\xef\xbf\xbd", 2},
      {"cut_three", "\xe1\xbb", false, "\xef\xbf\xbd", 1},
      {"cut_then_ascii", "\xe1\xbbx", false, "\xef\xbf\xbdx", 2},
      {"overlong", "\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd", 2},
      {"surrogate", "\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", 3},
      {"past_max", "\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
       4},
      {"ff", "\xff", false, "\xef\xbf\xbd", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.name;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.name;
    EXPECT_EQ(count_scalars(c.in), c.scalars) << c.name;
    // Whatever the input, the repaired text must itself pass the validity check.
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in))) << c.name;
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"none", "a b", "a b"},
      {"ascii", " \t\na b\r\n", "a b"},
      {"wide", "\u00a0\u3000 a b\t\n\u2029", "a b"},
      {"next_line", "\u0085x\u0085", "x"},
      {"all_space", "\u2000\u200a ", ""},
      {"zero_width_is_kept", "\u200bx\u200b", "\u200bx\u200b"},
      {"stops_at_ill_formed", " \xff x \x80 ", "\xff x \x80"},
  };
  // Trimming stops at the first non-space from each end, so ill-formed bytes stay, and a
  // zero-width space does not count as white space.
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_white_space(c.in), c.out) << c.name;
}

// The bytes are 'a' at 0, a three-byte scalar at 1 to 3, a cut two-byte start at 4 and 5, then 'b'
// at 6.
TEST(Utf8, StepsOverScalarsAndSubparts) {
  const std::string s =
      "a\xe1\xbb\x87\xe1\xbb"
      "b";
  std::size_t i = 0;
  EXPECT_EQ(next_scalar(s, i), 'a');
  EXPECT_EQ(i, 1u);
  EXPECT_EQ(next_scalar(s, i), 0x1EC7);
  EXPECT_EQ(i, 4u);
  // A negative result marks an ill-formed stretch; the index moves past the whole subpart, from 4
  // to 6, not one byte.
  EXPECT_LT(next_scalar(s, i), 0);
  EXPECT_EQ(i, 6u);
  EXPECT_EQ(next_scalar(s, i), 'b');
  EXPECT_EQ(i, s.size());
}

}  // namespace
}  // namespace zelvik
