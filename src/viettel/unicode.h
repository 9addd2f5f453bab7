// Unicode text rules: trimming of white space (the Unicode White_Space
// property) and full lower-casing, through ICU.
#pragma once

#include <string>

namespace zelvik::viettel {

std::string trim_unicode_space(const std::string& text);
std::string to_lower_full(const std::string& text);

}  // namespace zelvik::viettel
