// Base64 over libsodium (the in-place decoder: tables of its own), strict in every variant: the whole text must decode,
// with no white space, padding exactly where the variant wants it (never in
// the unpadded one), and zero unused bits in the last symbol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelvik::base64 {

enum class Variant {
  kStandard,         // A-Z a-z 0-9 + /, padded with '=' to groups of four
  kUrlSafeUnpadded,  // A-Z a-z 0-9 - _, no padding
};

std::string encode(std::string_view bytes, Variant variant = Variant::kStandard);
std::string encode(std::span<const std::uint8_t> bytes, Variant variant = Variant::kStandard);

// Why a text is not strict base64: the first fault found, looking in this
// order for a symbol outside the alphabet (trailing padding aside), a length
// that no text of the variant has, misplaced padding, and a last symbol whose
// unused bits are not zero.
struct Fault {
  enum class Kind { kSymbol, kLength, kPadding, kLastSymbol };
  Kind kind = Kind::kSymbol;
  std::size_t offset = 0;    // of the symbol named (kSymbol, kLastSymbol)
  unsigned char symbol = 0;  // the symbol itself (kSymbol, kLastSymbol)
};

// Each decoder returns the fault, or nothing once the whole text decoded.
// `out` is replaced only on success (its old contents zeroed first), and the
// scratch space is zeroed on every path, so secrets may pass through.
std::optional<Fault> decode(std::string_view text, Variant variant, std::string& out);
std::optional<Fault> decode(std::string_view text, Variant variant, std::vector<std::uint8_t>& out);

// Writes the bytes over the text itself (they never reach past the symbols
// that made them) and cuts the text to their length, so a large text needs no
// second buffer. On a fault the text's contents are unspecified. For large
// texts that are not secret (print jobs): it decodes through tables, at memory
// speed but not in constant time, and leaves no scratch space to zero.
std::optional<Fault> decode_in_place(std::string& text, Variant variant);

}  // namespace zelvik::base64
