// Unicode text rules: trimming of white space (the Unicode White_Space
// property) and full lower-casing, through ICU.
#pragma once

#include <string>

#include "runtime/utf8.h"

namespace zelvik::viettel {

// The text without Unicode white space at either end, as an owned string.
inline std::string trim_unicode_space(const std::string& text) {
  return std::string(trim_unicode_white_space(text));
}
std::string to_lower_full(const std::string& text);

}  // namespace zelvik::viettel
