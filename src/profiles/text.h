// Small UTF-8 helpers shared by the profile modules: validity, scalar-value
// counting, lossy conversion and Unicode white-space trimming (ICU).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvik::profile {

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view s);

// Number of Unicode scalar values in well-formed UTF-8 text.
std::size_t count_scalars(std::string_view s);

// Ill-formed sequences replaced by U+FFFD (one per maximal ill-formed subpart).
std::string utf8_lossy(std::string_view s);

// True for characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// The text without Unicode white space at both ends (well-formed UTF-8 in).
std::string_view trim_unicode_white_space(std::string_view s);

}  // namespace zelvik::profile
