/*
 * Thin adapters over the bounded parsers of runtime/json_limited, plus two small helpers: a JSON
 * string escaper and a checked conversion to a signed 64-bit integer. The parse functions drop the
 * error detail, turning a failed Result into an empty optional.
 */
#include "viettel/json_text.h"

#include <climits>

namespace zelvik::viettel {

namespace {

// Only depth and unique keys come from the options. The middle field is always passed as 0.
JsonLimits limits_of(JsonParseOptions o) { return JsonLimits{o.max_depth, 0, o.unique_keys}; }

template <class J>
std::optional<J> optional_of(Result<J> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

std::optional<nlohmann::json> parse_json_limited(std::string_view text, JsonParseOptions o) {
  return optional_of(parse_json_bounded(text, limits_of(o)));
}

std::optional<nlohmann::ordered_json> parse_ordered_json_limited(std::string_view text,
                                                                 JsonParseOptions o) {
  return optional_of(parse_ordered_json_bounded(text, limits_of(o)));
}

void append_json_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// Signed integers are copied directly. Unsigned ones are copied only up to LLONG_MAX, so 2^63 is
// refused. Floats, strings and null return false and leave out unchanged.
bool json_as_i64(const nlohmann::json& v, long long& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<long long>();
    return true;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(LLONG_MAX)) return false;
    out = static_cast<long long>(u);
    return true;
  }
  return false;
}

}  // namespace zelvik::viettel
