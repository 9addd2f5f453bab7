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

int sextet(char c) { return kTable[static_cast<unsigned char>(c)]; }

std::string symbol_text(unsigned char c) {
  char buf[16];
  if (c >= 0x21 && c < 0x7f) {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else {
    std::snprintf(buf, sizeof buf, "0x%02x", c);
  }
  return buf;
}

// Padding is one or two '=' at the very end.
std::size_t padding_of(std::string_view text) {
  const std::size_t n = text.size();
  if (n >= 1 && text[n - 1] == '=') return (n >= 2 && text[n - 2] == '=') ? 2 : 1;
  return 0;
}

// The first fault of the text, looking for bad symbols from `from` on (the
// symbols before it are known to be good): a bad symbol, then the length,
// then the padding, then unused bits of the last symbol.
Error fault_of(std::string_view text, std::size_t from) {
  const std::size_t n = text.size();
  const std::size_t pad = padding_of(text);
  const std::size_t symbols = n - pad;
  for (std::size_t i = from; i < symbols; ++i) {
    if (sextet(text[i]) < 0) {
      return Error{"invalid symbol " + symbol_text(static_cast<unsigned char>(text[i])) +
                   " at offset " + std::to_string(i)};
    }
  }
  if (n % 4 != 0) {
    return Error{"invalid length " + std::to_string(n) +
                 " (padded base64 comes in groups of 4 symbols)"};
  }
  if (pad > 0 && symbols % 4 < 2) return Error{"invalid padding"};
  return Error{"invalid last symbol " + symbol_text(static_cast<unsigned char>(text[symbols - 1])) +
               " at offset " + std::to_string(symbols - 1) + " (unused bits are not zero)"};
}

// Decodes the text into `out` and returns the number of bytes. `out` may be
// the text's own first byte: each group is read whole before its bytes are
// written, and they never reach past it.
Result<std::size_t> decode_into(std::string_view text, std::uint8_t* out) {
  const std::size_t n = text.size();
  const std::size_t pad = padding_of(text);
  if (n % 4 != 0) return fault_of(text, 0);
  const std::size_t full = pad > 0 ? n - 4 : n;  // groups without padding
  const char* in = text.data();
  std::size_t o = 0;
  for (std::size_t i = 0; i < full; i += 4) {
    const int a = sextet(in[i]), b = sextet(in[i + 1]), c = sextet(in[i + 2]),
              d = sextet(in[i + 3]);
    if ((a | b | c | d) < 0) return fault_of(text, i);
    const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    out[o] = static_cast<std::uint8_t>(v >> 16);
    out[o + 1] = static_cast<std::uint8_t>(v >> 8);
    out[o + 2] = static_cast<std::uint8_t>(v);
    o += 3;
  }
  if (pad == 0) return o;
  // The last group: two or three symbols, then the padding.
  const int a = sextet(in[full]), b = sextet(in[full + 1]);
  const int c = pad == 1 ? sextet(in[full + 2]) : 0;
  if ((a | b | c) < 0) return fault_of(text, full);
  const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6);
  if ((pad == 2 ? v & 0xFFFF : v & 0xFF) != 0) return fault_of(text, full);
  out[o++] = static_cast<std::uint8_t>(v >> 16);
  if (pad == 1) out[o++] = static_cast<std::uint8_t>(v >> 8);
  return o;
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  auto n = decode_into(text, out.data());
  if (!n) return n.error();
  out.resize(*n);
  return out;
}

Result<void> decode_base64_strict_in_place(std::string& text) {
  auto n = decode_into(text, reinterpret_cast<std::uint8_t*>(text.data()));
  if (!n) return n.error();
  text.resize(*n);
  return {};
}

}  // namespace zelvik::printer
