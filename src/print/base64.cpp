/*
 * Decodes standard base64 for the print path through the shared runtime decoder, into a new byte
 * vector or over the text itself. Both entry points turn the decoder's fault record into an Error
 * message through fault_text, which adds the offending symbol, offset or input length.
 */
#include "print/base64.h"

#include <cstdio>

#include "runtime/base64.h"

namespace zelvik::printer {

namespace {

// Printable ASCII 0x21–0x7e is shown quoted and everything else in hex. For example, 'A' becomes
// 'A' in quotes, while a space becomes 0x20 and a newline 0x0a.
std::string symbol_text(unsigned char c) {
  char buf[16];
  if (c >= 0x21 && c < 0x7f) {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else {
    std::snprintf(buf, sizeof buf, "0x%02x", c);
  }
  return buf;
}

// kLastSymbol breaks out of the switch and falls through to the final return.
Error fault_text(const base64::Fault& f, std::size_t length) {
  using Kind = base64::Fault::Kind;
  switch (f.kind) {
    case Kind::kSymbol:
      return Error{"invalid symbol " + symbol_text(f.symbol) + " at offset " +
                   std::to_string(f.offset)};
    case Kind::kLength:
      // For example, a 7-symbol input reports "invalid length 7".
      return Error{"invalid length " + std::to_string(length) +
                   " (padded base64 comes in groups of 4 symbols)"};
    case Kind::kPadding:
      return Error{"invalid padding"};
    case Kind::kLastSymbol:
      break;
  }
  return Error{"invalid last symbol " + symbol_text(f.symbol) + " at offset " +
               std::to_string(f.offset) + " (unused bits are not zero)"};
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (auto fault = base64::decode(text, base64::Variant::kStandard, out)) {
    return fault_text(*fault, text.size());
  }
  return out;
}

Result<void> decode_base64_strict_in_place(std::string& text) {
  // The length is saved first because decoding in place overwrites and shortens the text, and the
  // message must report the length of the input.
  const std::size_t length = text.size();
  if (auto fault = base64::decode_in_place(text, base64::Variant::kStandard)) {
    return fault_text(*fault, length);
  }
  return {};
}

}  // namespace zelvik::printer
