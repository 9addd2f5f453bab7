// Overwrites every string of a parsed JSON document (it may hold keys,
// tokens or decrypted texts) before the document is released.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "runtime/secret.h"

namespace zelvik::push {

template <class Json>
void wipe_json_strings(Json& j) {
  std::vector<Json*> todo{&j};
  while (!todo.empty()) {
    Json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      wipe(v->template get_ref<std::string&>());
    } else if (v->is_structured()) {
      for (auto& child : *v) todo.push_back(&child);
    }
  }
}

}  // namespace zelvik::push
