/*
 * Checks the base64 codec in three ways. Every length and variant must round-trip through decoding
 * into a string, into a byte vector and over the text itself. Both alphabets must encode the same
 * bytes as expected. Each malformed text must get the same fault kind, offset and symbol from the
 * whole decoder and the in-place one, both at 4096-symbol piece boundaries and under random edits.
 */
#include "runtime/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace zelvik::base64 {
namespace {

using Kind = Fault::Kind;

// Fills n bytes from the generator, keeping each draw's low byte after the char cast, so any byte
// value can occur.
std::string random_bytes(std::size_t n, std::mt19937& rng) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The lengths straddle the in-place decoder's 4096-symbol pieces. 3072 bytes encode to exactly
// 4096 symbols, 3071 and 3073 fall just either side, and 6144 fills two pieces. 10000 bytes make
// 3334 groups, which is 13336 padded symbols.
TEST(Base64, RoundTripsEveryVariantAndLength) {
  std::mt19937 rng(11);
  for (auto v : {Variant::kStandard, Variant::kUrlSafeUnpadded}) {
    for (std::size_t n : {0, 1, 2, 3, 4, 5, 3071, 3072, 3073, 6144, 10000}) {
      const std::string bytes = random_bytes(n, rng);
      std::string text = encode(bytes, v);
      // The non-empty start shows that a successful decode replaces the output rather than
      // appending to it.
      std::string out = "old";
      // decode returns an empty fault on success, hence ASSERT_FALSE here and a truthy result when
      // the text is refused.
      ASSERT_FALSE(decode(text, v, out)) << n;
      EXPECT_EQ(out, bytes) << n;
      std::vector<std::uint8_t> vec;
      ASSERT_FALSE(decode(text, v, vec)) << n;
      EXPECT_EQ(std::string(vec.begin(), vec.end()), bytes) << n;
      // Runs last because it overwrites text with the decoded bytes.
      ASSERT_FALSE(decode_in_place(text, v)) << n;
      EXPECT_EQ(text, bytes) << n;
    }
  }
}

TEST(Base64, Alphabets) {
  // The same bytes in both alphabets: the URL-safe variant uses '-' and '_' where the standard one
  // uses '+' and '/', and drops the padding.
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
  // 8192 symbols fill exactly two in-place pieces, so anything appended after it lands in the
  // third piece.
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
  // On a fault the output string must still read "kept", so a refused text leaves the destination
  // as it was.
  for (const auto& c : cases) {
    std::string out = "kept";
    auto whole = decode(c.text, c.variant, out);
    ASSERT_TRUE(whole) << c.name;
    EXPECT_EQ(out, "kept") << c.name;
    EXPECT_EQ(whole->kind, c.kind) << c.name;
    EXPECT_EQ(whole->offset, c.offset) << c.name;
    EXPECT_EQ(whole->symbol, c.symbol) << c.name;
    // A copy, because decode_in_place rewrites its argument.
    std::string text = c.text;
    auto in_place = decode_in_place(text, c.variant);
    ASSERT_TRUE(in_place) << c.name;
    EXPECT_EQ(in_place->kind, c.kind) << c.name;
    EXPECT_EQ(in_place->offset, c.offset) << c.name;
    EXPECT_EQ(in_place->symbol, c.symbol) << c.name;
  }
}

// The in-place decoder (tables of its own) accepts exactly what libsodium's
// accepts, with the same bytes, and names the same fault: short texts made of
// symbols, padding and bytes outside the alphabet, in every variant.
TEST(Base64, InPlaceAgreesWithTheWholeDecoder) {
  // The fixed seed makes any failing text repeat on the next run.
  std::mt19937 rng(23);
  // Symbols of both alphabets, padding, a byte outside both, a line break and two high bytes.
  const std::string pool = "AQgw+/-_=*\n\x80\xff";
  std::size_t accepted = 0;
  for (auto v : {Variant::kStandard, Variant::kUrlSafeUnpadded}) {
    for (int round = 0; round < 20000; ++round) {
      // rng() % 7 gives 0 to 6 bytes, which is at most 8 symbols once padded.
      std::string text = encode(random_bytes(rng() % 7, rng), v);
      // Up to two changes: a byte replaced, added or taken away.
      for (unsigned k = rng() % 3; k > 0; --k) {
        // at may equal the size so that an insert can append. Replace and erase skip that
        // position, and an empty text can only take an insert at 0.
        const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
        const char c = pool[rng() % pool.size()];
        switch (rng() % 3) {
          case 0:
            if (at < text.size()) text[at] = c;
            break;
          case 1:
            text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
            break;
          default:
            if (at < text.size()) text.erase(at, 1);
        }
      }
      std::string whole;
      const auto want = decode(text, v, whole);
      std::string in_place = text;
      const auto got = decode_in_place(in_place, v);
      // Both decoders must accept or refuse the same text; on a mismatch the text is shown.
      ASSERT_EQ(static_cast<bool>(want), static_cast<bool>(got)) << text;
      if (!want) {
        ++accepted;
        EXPECT_EQ(in_place, whole) << text;
        continue;
      }
      EXPECT_EQ(got->kind, want->kind) << text;
      EXPECT_EQ(got->offset, want->offset) << text;
      EXPECT_EQ(got->symbol, want->symbol) << text;
    }
  }
  // Both sides of the line were walked.
  EXPECT_GT(accepted, 5000u);
  // Across 40000 rounds, these bounds require accepted and refused texts both to be common, not
  // merely present.
  EXPECT_LT(accepted, 35000u);
}

}  // namespace
}  // namespace zelvik::base64
