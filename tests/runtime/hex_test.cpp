/*
 * Checks hex encoding on fixed bytes, and that the random helpers give strings of the right length
 * and alphabet, with 200 IDs all distinct.
 */
#include "runtime/hex.h"

#include <gtest/gtest.h>

#include <set>

namespace zelvik {
namespace {

TEST(ToHex, FixedVectors) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::string out;
  } cases[] = {
      {{}, ""},
      {{0, 15, 16, 255}, "000f10ff"},
      {{10}, "0a"},
      {{171}, "ab"},
  };
  // Each byte becomes two lowercase digits with any leading zero kept, so 10 gives "0a".
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.in), c.out);
}

TEST(RandomHex, FormAndFreshness) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = random_hex_id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  // random_hex's argument counts bytes: 32 bytes give 64 hex digits.
  EXPECT_EQ(random_hex(32).size(), 64u);
  std::string a = random_alnum(6);
  EXPECT_EQ(a.size(), 6u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
}

}  // namespace
}  // namespace zelvik
