#include "runtime/base64.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "runtime/secret.h"
#include "runtime/sodium_ready.h"

namespace zelvik::base64 {

namespace {

int sodium_variant(Variant v) {
  return v == Variant::kStandard ? sodium_base64_VARIANT_ORIGINAL
                                 : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
}

// The variant's alphabet without padding, for the pieces of a longer text
// that come before its last group.
int sodium_piece_variant(Variant v) {
  return v == Variant::kStandard ? sodium_base64_VARIANT_ORIGINAL_NO_PADDING
                                 : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
}

// Room enough for what `symbols` symbols decode to.
std::size_t decoded_room(std::size_t symbols) { return symbols / 4 * 3 + 3; }

// Decodes the whole of `text` into `out`; false if any of it is refused.
bool decode_whole(std::string_view text, int sodium_v, unsigned char* out, std::size_t room,
                  std::size_t& len) {
  const char* end = nullptr;
  return sodium_base642bin(out, room, text.data(), text.size(), nullptr, &len, &end, sodium_v) ==
             0 &&
         end == text.data() + text.size();
}

bool in_alphabet(unsigned char c, Variant v) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return v == Variant::kStandard ? (c == '+' || c == '/') : (c == '-' || c == '_');
}

// Padding is one or two '=' at the very end, in the padded variant only.
std::size_t padding_of(std::string_view text, Variant v) {
  const std::size_t n = text.size();
  if (v != Variant::kStandard || n == 0 || text[n - 1] != '=') return 0;
  return (n >= 2 && text[n - 2] == '=') ? 2 : 1;
}

// The first fault of a text, looking for bad symbols from `from` on (the
// symbols before it are known to be good).
Fault fault_of(std::string_view text, Variant v, std::size_t from) {
  const std::size_t n = text.size();
  const std::size_t pad = padding_of(text, v);
  const std::size_t symbols = n - pad;
  for (std::size_t i = from; i < symbols; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!in_alphabet(c, v)) return Fault{Fault::Kind::kSymbol, i, c};
  }
  const bool bad_length = v == Variant::kStandard ? n % 4 != 0 : n % 4 == 1;
  if (bad_length || symbols == 0) return Fault{Fault::Kind::kLength};
  if (pad > 0 && symbols % 4 < 2) return Fault{Fault::Kind::kPadding};
  return Fault{Fault::Kind::kLastSymbol, symbols - 1,
               static_cast<unsigned char>(text[symbols - 1])};
}

// libsodium 1.0.18 reads every byte from 0x80 up as the symbol for 63, so
// the alphabet is checked here first: the first symbol outside it, padding
// aside.
std::optional<Fault> bad_symbol(std::string_view text, Variant v) {
  const std::size_t symbols = text.size() - padding_of(text, v);
  for (std::size_t i = 0; i < symbols; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!in_alphabet(c, v)) return Fault{Fault::Kind::kSymbol, i, c};
  }
  return std::nullopt;
}

template <class Bytes>
std::optional<Fault> decode_to(std::string_view text, Variant v, Bytes& out) {
  ensure_sodium();
  if (auto bad = bad_symbol(text, v)) return bad;
  Bytes buf(decoded_room(text.size()), 0);
  std::size_t len = 0;
  if (!decode_whole(text, sodium_variant(v), reinterpret_cast<unsigned char*>(buf.data()),
                    buf.size(), len)) {
    secure_zero(buf.data(), buf.size());
    return fault_of(text, v, 0);
  }
  secure_zero(out.data(), out.size());
  out.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
  secure_zero(buf.data(), buf.size());
  return std::nullopt;
}

}  // namespace

std::string encode(std::string_view bytes, Variant variant) {
  ensure_sodium();
  const int v = sodium_variant(variant);
  std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), v);
  out.resize(out.size() - 1);  // the terminating NUL the encoder writes
  return out;
}

std::string encode(std::span<const std::uint8_t> bytes, Variant variant) {
  return encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                variant);
}

std::optional<Fault> decode(std::string_view text, Variant variant, std::string& out) {
  return decode_to(text, variant, out);
}

std::optional<Fault> decode(std::string_view text, Variant variant,
                            std::vector<std::uint8_t>& out) {
  return decode_to(text, variant, out);
}

std::optional<Fault> decode_in_place(std::string& text, Variant variant) {
  ensure_sodium();
  if (auto bad = bad_symbol(text, variant)) return bad;
  // Pieces of whole groups go through a small buffer and are copied down to
  // where the bytes so far end, always before the first symbol not yet read.
  constexpr std::size_t kPieceSymbols = 4096;
  unsigned char piece[kPieceSymbols / 4 * 3];
  const std::size_t n = text.size();
  std::size_t from = 0;
  std::size_t written = 0;
  for (;;) {
    const bool last = n - from <= kPieceSymbols;
    const std::size_t take = last ? n - from : kPieceSymbols;
    std::size_t len = 0;
    if (!decode_whole(std::string_view(text).substr(from, take),
                      last ? sodium_variant(variant) : sodium_piece_variant(variant), piece,
                      sizeof piece, len)) {
      return fault_of(text, variant, from);
    }
    std::memcpy(text.data() + written, piece, len);
    written += len;
    from += take;
    if (last) break;
  }
  text.resize(written);
  return std::nullopt;
}

}  // namespace zelvik::base64
