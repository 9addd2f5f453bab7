// Strict reader for the shell's small JSON records (profile.json,
// instance.json): the value is an object whose keys may come in any order
// (unknown keys ignored, no key twice) or an array holding the fields in
// their declared order; only JSON white space may follow the value, and
// nothing may come before it but JSON white space (no byte-order mark).
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "runtime/result.h"

namespace zelvik::profile {

// On success: an object holding exactly the fields that were present, keyed
// by field name (array elements are mapped to the field names in order).
// `expecting` names the record in texts about a wrong JSON type.
Result<nlohmann::json> read_json_record(std::string_view text,
                                        std::span<const std::string_view> fields,
                                        std::string_view expecting);

// JSON type name as used in reader error texts ("string", "map", ...).
std::string json_kind(const nlohmann::json& v);

}  // namespace zelvik::profile
