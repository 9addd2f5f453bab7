// JSON helpers for texts that come from outside the shell or hold secrets:
// a parser with a nesting limit (and refusal of a record's repeated keys), the
// string escaping used for the records' compact JSON texts, and wiping of
// every string inside a parsed value.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/json_limited.h"

namespace zelvik::viettel {

using zelvik::kJsonNestingLimit;
using zelvik::wipe_json;

struct JsonParseOptions {
  std::size_t max_depth = kJsonNestingLimit;
  // Keys of the record the text holds: when the value is an object, none of
  // these may occur twice in it. Other keys, and keys of nested objects, may
  // repeat (the last one counts), as a record skips what it does not declare.
  std::span<const std::string_view> unique_keys = {};
};

// The bounded reader of runtime/json_limited.h (a repeated declared key
// refused in the outermost object); nothing on failure.
std::optional<nlohmann::json> parse_json_limited(std::string_view text,
                                                 JsonParseOptions options = {});
std::optional<nlohmann::ordered_json> parse_ordered_json_limited(std::string_view text,
                                                                 JsonParseOptions options = {});

// Appends `s` as a JSON string literal: quote and backslash escaped, \b \t \n
// \f \r for those bytes, other bytes below 0x20 as \u00XX (lowercase hex),
// everything else (slash, 0x7F, UTF-8) unchanged.
void append_json_string(std::string& out, std::string_view s);

// True when the value is a JSON integer within the signed 64-bit range.
bool json_as_i64(const nlohmann::json& value, long long& out);

}  // namespace zelvik::viettel
