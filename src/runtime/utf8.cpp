#include "runtime/utf8.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace zelvik {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// ICU's macros index with int32_t: each step looks at no more than the four
// bytes a scalar value can take, so texts of any length are stepped safely.
std::int32_t previous_scalar(std::string_view s, std::size_t begin, std::size_t& i) {
  const std::size_t base = i - std::min<std::size_t>(4, i - begin);
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data() + base);
  auto j = static_cast<std::int32_t>(i - base);
  UChar32 c = 0;
  U8_PREV(p, 0, j, c);
  i = base + static_cast<std::size_t>(j);
  return c;
}

}  // namespace

std::int32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data() + i);
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(4, s.size() - i));
  std::int32_t j = 0;
  UChar32 c = 0;
  U8_NEXT(p, j, n, c);
  i += static_cast<std::size_t>(j);
  return c;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;  // ASCII, the most of every answer
      continue;
    }
    if (next_scalar(s, i) < 0) return false;
  }
  return true;
}

std::size_t count_scalars(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) next_scalar(s, i);
  return count;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    if (next_scalar(s, i) < 0) {
      out += kReplacement;
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::string_view trim_unicode_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t i = start;
    const std::int32_t c = next_scalar(s, i);
    if (c < 0 || !is_unicode_white_space(static_cast<char32_t>(c))) break;
    start = i;
  }
  std::size_t end = s.size();
  while (end > start) {
    std::size_t i = end;
    const std::int32_t c = previous_scalar(s, start, i);
    if (c < 0 || !is_unicode_white_space(static_cast<char32_t>(c))) break;
    end = i;
  }
  return s.substr(start, end - start);
}

}  // namespace zelvik
