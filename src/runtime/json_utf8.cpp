#include "runtime/json_utf8.h"

#include <vector>

#include "runtime/utf8.h"

namespace zelvik {

namespace {

void repair(std::string& s) {
  if (!is_valid_utf8(s)) s = utf8_lossy(s);
}

// Repairs every string and key of the value in place. Iterative: the depth of
// a value is bounded where it was read, not here.
template <class J>
void repair_strings(J& root) {
  std::vector<J*> todo{&root};
  while (!todo.empty()) {
    J* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      repair(v->template get_ref<typename J::string_t&>());
    } else if (v->is_object()) {
      bool bad_key = false;
      for (auto it = v->begin(); it != v->end() && !bad_key; ++it) {
        bad_key = !is_valid_utf8(it.key());
      }
      if (bad_key) {
        // Keys cannot be changed in place: the object is made again.
        J fixed = J::object();
        for (auto& member : v->items()) fixed[utf8_lossy(member.key())] = std::move(member.value());
        *v = std::move(fixed);
      }
      for (auto& member : *v) todo.push_back(&member);
    } else if (v->is_array()) {
      for (auto& element : *v) todo.push_back(&element);
    }
  }
}

template <class J>
std::string dump_repaired(const J& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::type_error&) {
    // Only a string that is not UTF-8 makes a dump fail.
  }
  J copy = value;
  repair_strings(copy);
  return copy.dump();
}

}  // namespace

std::string dump_valid_utf8(const nlohmann::json& value) { return dump_repaired(value); }

std::string dump_valid_utf8(const nlohmann::ordered_json& value) { return dump_repaired(value); }

}  // namespace zelvik
