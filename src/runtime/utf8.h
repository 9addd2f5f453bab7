// UTF-8 checking, stepping and repair, and Unicode white space, for every
// subsystem (ICU's decoder: no overlong forms, surrogates or values past
// U+10FFFF; an ill-formed stretch is its maximal subpart).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zelvik {

// The scalar value that starts at s[i], with i moved past it; or a negative
// number when the bytes there are ill-formed, with i moved past their
// maximal ill-formed subpart (at least one byte). i < s.size() on entry.
std::int32_t next_scalar(std::string_view s, std::size_t& i);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Number of scalar values in well-formed UTF-8 text (an ill-formed subpart
// counts as one).
std::size_t count_scalars(std::string_view s);

// Each maximal ill-formed subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// The first bytes of `s`, at most `max_bytes` of them, not ending inside a
// multi-byte character (for cutting a text to a size).
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);

// True for characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// The text without Unicode white space at either end; trimming stops at an
// ill-formed byte.
std::string_view trim_unicode_white_space(std::string_view s);

}  // namespace zelvik
