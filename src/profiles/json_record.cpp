#include "profiles/json_record.h"

#include <set>
#include <string>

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
  std::set<std::string> seen;
  std::string duplicate;
  auto on_event = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && duplicate.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second) duplicate = key;
    }
    return true;
  };
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text.begin(), text.end(), on_event, true, false);
  } catch (const nlohmann::json::exception& e) {
    return Error{e.what()};
  }
  if (!duplicate.empty()) return Error{"duplicate field `" + duplicate + "`"};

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
    for (std::size_t i = 0; i < fields.size(); ++i) out[std::string(fields[i])] = value[i];
    return out;
  }
  return Error{"invalid type: " + json_kind(value) + ", expected " + std::string(expecting)};
}

}  // namespace zelvik::profile
