#include "viettel/unicode.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace zelvik::viettel {

std::string to_lower_full(const std::string& text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace zelvik::viettel
