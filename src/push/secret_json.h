// Overwrites every string of a parsed JSON document (it may hold keys,
// tokens or decrypted texts) before the document is released.
#pragma once

#include <nlohmann/json.hpp>

#include "runtime/json_limited.h"
#include "runtime/secret.h"

namespace zelvik::push {

template <class Json>
void wipe_json_strings(Json& j) {
  zelvik::wipe_json(j);
}

}  // namespace zelvik::push
