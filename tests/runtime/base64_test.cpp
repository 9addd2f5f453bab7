#include "runtime/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace zelvik::base64 {
namespace {

using Kind = Fault::Kind;

std::string random_bytes(std::size_t n, std::mt19937& rng) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Base64, RoundTripsEveryVariantAndLength) {
  std::mt19937 rng(11);
  for (auto v : {Variant::kStandard, Variant::kUrlSafeUnpadded}) {
    for (std::size_t n : {0, 1, 2, 3, 4, 5, 3071, 3072, 3073, 6144, 10000}) {
      const std::string bytes = random_bytes(n, rng);
      std::string text = encode(bytes, v);
      std::string out = "old";
      ASSERT_FALSE(decode(text, v, out)) << n;
      EXPECT_EQ(out, bytes) << n;
      std::vector<std::uint8_t> vec;
      ASSERT_FALSE(decode(text, v, vec)) << n;
      EXPECT_EQ(std::string(vec.begin(), vec.end()), bytes) << n;
      ASSERT_FALSE(decode_in_place(text, v)) << n;
      EXPECT_EQ(text, bytes) << n;
    }
  }
}

TEST(Base64, Alphabets) {
  EXPECT_EQ(encode(std::string("\xfb\xff\xbf\xfb")), "+/+/+w==");
  EXPECT_EQ(encode(std::string("\xfb\xff\xbf\xfb"), Variant::kUrlSafeUnpadded), "-_-_-w");
}

// The fault named is the same whether the text is decoded whole or over
// itself, wherever in a long text it stands (in place, the text is decoded in
// pieces of 4096 symbols).
TEST(Base64, FaultsAreNamedAlike) {
  struct Case {
    const char* name;
    Variant variant;
    std::string text;
    Kind kind;
    std::size_t offset;
    unsigned char symbol;
  };
  const std::string long_a(8192, 'A');
  const Case cases[] = {
      {"symbol", Variant::kStandard, "AA*A", Kind::kSymbol, 2, '*'},
      {"line_break", Variant::kStandard, "AAAA\nAAA", Kind::kSymbol, 4, '\n'},
      {"url_symbol_in_standard", Variant::kStandard, "AA-A", Kind::kSymbol, 2, '-'},
      {"standard_symbol_in_url", Variant::kUrlSafeUnpadded, "AA+A", Kind::kSymbol, 2, '+'},
      {"padding_in_url", Variant::kUrlSafeUnpadded, "AA==", Kind::kSymbol, 2, '='},
      {"short", Variant::kStandard, "AAA", Kind::kLength, 0, 0},
      {"url_one_over", Variant::kUrlSafeUnpadded, "AAAAA", Kind::kLength, 0, 0},
      {"only_pads", Variant::kStandard, "====", Kind::kSymbol, 0, '='},
      {"pad_in_middle", Variant::kStandard, "AA==AAAA", Kind::kSymbol, 2, '='},
      {"unused_bits", Variant::kStandard, "AB==", Kind::kLastSymbol, 1, 'B'},
      {"url_unused_bits", Variant::kUrlSafeUnpadded, "AB", Kind::kLastSymbol, 1, 'B'},
      {"end_of_first_piece", Variant::kStandard, long_a.substr(0, 4095) + "*" + long_a,
       Kind::kSymbol, 4095, '*'},
      {"start_of_second_piece", Variant::kStandard, long_a.substr(0, 4096) + "*AAA", Kind::kSymbol,
       4096, '*'},
      {"pad_at_piece_end", Variant::kStandard, long_a.substr(0, 4094) + "==" + long_a,
       Kind::kSymbol, 4094, '='},
      {"third_piece", Variant::kUrlSafeUnpadded, long_a + "AA/A", Kind::kSymbol, 8194, '/'},
      {"long_unused_bits", Variant::kStandard, long_a + "AB==", Kind::kLastSymbol, 8193, 'B'},
      {"long_short", Variant::kStandard, long_a + "A", Kind::kLength, 0, 0},
      // libsodium itself would read these as the symbol for 63.
      {"high_byte", Variant::kStandard,
       "AA\x80"
       "A",
       Kind::kSymbol, 2, 0x80},
      {"high_byte_url", Variant::kUrlSafeUnpadded,
       "\xff"
       "AAA",
       Kind::kSymbol, 0, 0xff},
      {"high_byte_late", Variant::kStandard,
       long_a + "A\xc3\xa1"
                "A",
       Kind::kSymbol, 8193, 0xc3},
  };
  for (const auto& c : cases) {
    std::string out = "kept";
    auto whole = decode(c.text, c.variant, out);
    ASSERT_TRUE(whole) << c.name;
    EXPECT_EQ(out, "kept") << c.name;
    EXPECT_EQ(whole->kind, c.kind) << c.name;
    EXPECT_EQ(whole->offset, c.offset) << c.name;
    EXPECT_EQ(whole->symbol, c.symbol) << c.name;
    std::string text = c.text;
    auto in_place = decode_in_place(text, c.variant);
    ASSERT_TRUE(in_place) << c.name;
    EXPECT_EQ(in_place->kind, c.kind) << c.name;
    EXPECT_EQ(in_place->offset, c.offset) << c.name;
    EXPECT_EQ(in_place->symbol, c.symbol) << c.name;
  }
}

}  // namespace
}  // namespace zelvik::base64
