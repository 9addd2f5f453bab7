#include "profiles/json_record.h"

#include <string>

#include "runtime/json_limited.h"

namespace zelvik::profile {

std::string json_kind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::number_float:
      return "floating point";
    case nlohmann::json::value_t::number_integer:
      return "integer";
    case nlohmann::json::value_t::number_unsigned:
      return "integer";
    default:
      return "value";
  }
}

Result<nlohmann::json> read_json_record(std::string_view text,
                                        std::span<const std::string_view> fields,
                                        std::string_view expecting) {
  // The JSON parser skips a leading UTF-8 byte-order mark; these records are
  // the value alone, so a file that starts with one is refused.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return Error{"expected value at line 1 column 1 (a byte-order mark is not JSON)"};
  }
  auto parsed = parse_json_bounded(text, JsonLimits{kJsonNestingLimit, 1});
  if (!parsed) return parsed.error();
  nlohmann::json& value = *parsed;

  nlohmann::json out = nlohmann::json::object();
  if (value.is_object()) {
    for (auto f : fields) {
      auto it = value.find(std::string(f));
      if (it != value.end()) out[std::string(f)] = std::move(*it);
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() != fields.size()) {
      return Error{"invalid length " + std::to_string(value.size()) + ", expected " +
                   std::string(expecting) + " with " + std::to_string(fields.size()) + " elements"};
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      out[std::string(fields[i])] = std::move(value[i]);
    }
    return out;
  }
  return Error{"invalid type: " + json_kind(value) + ", expected " + std::string(expecting)};
}

}  // namespace zelvik::profile
