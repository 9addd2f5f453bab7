#include "profiles/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace zelvik::profile {

namespace {

// Decodes the scalar value at s[i] and advances i; negative on ill-formed input.
int32_t next_scalar(std::string_view s, int32_t& i) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  UChar32 c = 0;
  U8_NEXT(p, i, n, c);
  return c;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  int32_t i = 0;
  while (i < static_cast<int32_t>(s.size())) {
    if (next_scalar(s, i) < 0) return false;
  }
  return true;
}

std::size_t count_scalars(std::string_view s) {
  std::size_t count = 0;
  int32_t i = 0;
  while (i < static_cast<int32_t>(s.size())) {
    next_scalar(s, i);
    ++count;
  }
  return count;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int32_t i = 0;
  while (i < static_cast<int32_t>(s.size())) {
    int32_t start = i;
    if (next_scalar(s, i) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::string_view trim_unicode_white_space(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < n) {
    int32_t i = start;
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c < 0 || !is_unicode_white_space(static_cast<char32_t>(c))) break;
    start = i;
  }
  int32_t end = n;
  while (end > start) {
    int32_t i = end;
    UChar32 c = 0;
    U8_PREV(p, start, i, c);
    if (c < 0 || !is_unicode_white_space(static_cast<char32_t>(c))) break;
    end = i;
  }
  return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace zelvik::profile
