#include "runtime/base64.h"

#include <sodium.h>

#include <algorithm>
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

// Decoding tables, one per symbol of a group of four: each symbol's six bits
// already in their place in the group's 24, or kBadSymbol for a byte outside
// the alphabet (padding included).
constexpr std::uint32_t kBadSymbol = 1u << 31;

struct DecodeTables {
  std::uint32_t at[4][256];
};

constexpr DecodeTables make_tables(Variant v) {
  DecodeTables t{};
  for (unsigned c = 0; c < 256; ++c) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = static_cast<int>(c - 'A');
    if (c >= 'a' && c <= 'z') value = static_cast<int>(c - 'a') + 26;
    if (c >= '0' && c <= '9') value = static_cast<int>(c - '0') + 52;
    if (c == (v == Variant::kStandard ? '+' : '-')) value = 62;
    if (c == (v == Variant::kStandard ? '/' : '_')) value = 63;
    for (int i = 0; i < 4; ++i) {
      t.at[i][c] = value < 0 ? kBadSymbol : static_cast<std::uint32_t>(value) << (18 - 6 * i);
    }
  }
  return t;
}

constexpr DecodeTables kStandardTables = make_tables(Variant::kStandard);
constexpr DecodeTables kUrlSafeTables = make_tables(Variant::kUrlSafeUnpadded);

// Decodes `groups` groups of four symbols into three bytes each; false when
// any symbol is outside the alphabet.
bool decode_groups(const unsigned char* in, std::size_t groups, unsigned char* out,
                   const DecodeTables& t) {
  std::uint32_t seen = 0;
  for (std::size_t g = 0; g < groups; ++g, in += 4, out += 3) {
    const std::uint32_t v = t.at[0][in[0]] | t.at[1][in[1]] | t.at[2][in[2]] | t.at[3][in[3]];
    seen |= v;
    out[0] = static_cast<unsigned char>(v >> 16);
    out[1] = static_cast<unsigned char>(v >> 8);
    out[2] = static_cast<unsigned char>(v);
  }
  return (seen & kBadSymbol) == 0;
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
  // Large texts that are not secret (print jobs): decoded through tables, a
  // group of four symbols at a time, at memory speed (libsodium's decoder
  // takes constant time per symbol, several times longer). Pieces of whole
  // groups go through a small buffer and are copied down to where the bytes
  // so far end, always before the first symbol not yet read, so that a piece
  // with a symbol outside the alphabet is still whole when its fault is named.
  const DecodeTables& tables = variant == Variant::kStandard ? kStandardTables : kUrlSafeTables;
  constexpr std::size_t kPieceGroups = 1024;
  unsigned char piece[kPieceGroups * 3];
  const std::size_t n = text.size();
  const std::size_t symbols = n - padding_of(text, variant);
  const std::size_t groups = symbols / 4;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t written = 0;
  for (std::size_t g = 0; g < groups;) {
    const std::size_t take = std::min(kPieceGroups, groups - g);
    if (!decode_groups(in + 4 * g, take, piece, tables)) return fault_of(text, variant, 4 * g);
    std::memcpy(text.data() + written, piece, 3 * take);
    written += 3 * take;
    g += take;
  }
  // The last symbols: a whole text's length, and zero unused bits.
  const std::size_t rest = symbols - 4 * groups;
  const bool whole_length = variant == Variant::kStandard ? n % 4 == 0 : rest != 1;
  if (!whole_length || rest == 1) return fault_of(text, variant, 4 * groups);
  if (rest > 0) {
    const unsigned char* last = in + 4 * groups;
    std::uint32_t v = tables.at[0][last[0]] | tables.at[1][last[1]];
    if (rest == 3) v |= tables.at[2][last[2]];
    // Unused bits: the low 4 bits of a second symbol that ends the text, the
    // low 2 bits of a third one.
    const std::uint32_t unused = rest == 2 ? 0xffffu : 0xffu;
    if ((v & (kBadSymbol | unused)) != 0) return fault_of(text, variant, 4 * groups);
    text[written++] = static_cast<char>(v >> 16);
    if (rest == 3) text[written++] = static_cast<char>(v >> 8);
  }
  text.resize(written);
  return std::nullopt;
}

}  // namespace zelvik::base64
