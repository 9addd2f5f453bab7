#include "print/base64.h"

#include <array>
#include <cstdio>
#include <string>

namespace zelvik::printer {

namespace {

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto kTable = make_table();

std::string symbol_text(unsigned char c) {
  char buf[16];
  if (c >= 0x21 && c < 0x7f) {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else {
    std::snprintf(buf, sizeof buf, "0x%02x", c);
  }
  return buf;
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
  const std::size_t n = text.size();
  // Symbols before the padding; padding is one or two '=' at the very end.
  std::size_t pad = 0;
  if (n >= 1 && text[n - 1] == '=') pad = (n >= 2 && text[n - 2] == '=') ? 2 : 1;
  const std::size_t symbols = n - pad;

  for (std::size_t i = 0; i < symbols; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (kTable[c] < 0) {
      return Error{"invalid symbol " + symbol_text(c) + " at offset " + std::to_string(i)};
    }
  }
  if (n % 4 != 0) {
    return Error{"invalid length " + std::to_string(n) +
                 " (padded base64 comes in groups of 4 symbols)"};
  }
  if (pad > 0 && symbols % 4 < 2) return Error{"invalid padding"};

  std::vector<std::uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(kTable[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) {
    return Error{"invalid last symbol " +
                 symbol_text(static_cast<unsigned char>(text[symbols - 1])) + " at offset " +
                 std::to_string(symbols - 1) + " (unused bits are not zero)"};
  }
  return out;
}

}  // namespace zelvik::printer
