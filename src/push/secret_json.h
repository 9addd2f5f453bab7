// Overwrites every string of a parsed JSON document (it may hold keys,
// tokens or decrypted texts) before the document is released, and writes a
// secret as a JSON string literal without leaving a copy behind.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "runtime/json_limited.h"
#include "runtime/json_utf8.h"
#include "runtime/secret.h"

namespace zelvik::push {

template <class Json>
void wipe_json_strings(Json& j) {
  zelvik::wipe_json(j);
}

// The JSON string literal of a secret text (bytes that are not UTF-8 written
// as U+FFFD, never a throw). The value made on the way is wiped; the caller
// wipes the result.
inline std::string secret_json_literal(std::string_view text) {
  nlohmann::json value(nlohmann::json::value_t::string);
  value.get_ref<std::string&>().assign(text);
  std::string out = dump_valid_utf8(value);
  wipe_json_strings(value);
  return out;
}

}  // namespace zelvik::push
