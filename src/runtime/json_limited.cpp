#include "runtime/json_limited.h"

#include <set>
#include <vector>

#include "runtime/secret.h"

namespace zelvik {

namespace {

// Strips nlohmann's "[json.exception.xxx.nnn] " prefix from a message.
std::string plain_message(const std::string& m) {
  if (!m.empty() && m[0] == '[') {
    auto end = m.find("] ");
    if (end != std::string::npos) return m.substr(end + 2);
  }
  return m;
}

// Builds the value through nlohmann's public SAX interface, refusing to open
// a level past the limit and (when asked) a repeated key. A key given twice
// keeps its first place and its last value.
template <class J>
class BoundedSax {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  BoundedSax(J& root, JsonLimits limits) : root_(root), limits_(limits) {}

  bool null() { return add(nullptr); }
  bool boolean(bool v) { return add(v); }
  bool number_integer(number_integer_t v) { return add(v); }
  bool number_unsigned(number_unsigned_t v) { return add(v); }
  bool number_float(number_float_t v, const string_t&) { return add(v); }
  bool string(string_t& v) { return add(v); }
  bool binary(binary_t& v) { return add(J::binary(std::move(v))); }
  bool start_object(std::size_t) {
    if (!enter()) return false;
    keys_.emplace_back();
    open_.push_back(place(J::object()));
    return true;
  }
  bool key(string_t& k) {
    if ((depth_ <= limits_.unique_keys_to_depth || (depth_ == 1 && is_unique_top_key(k))) &&
        !keys_.back().insert(k).second) {
      error_ = "duplicate field `" + k + "`";
      return false;
    }
    member_ = &(*open_.back())[k];
    return true;
  }
  bool end_object() {
    --depth_;
    keys_.pop_back();
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    open_.push_back(place(J::array()));
    return true;
  }
  bool end_array() {
    --depth_;
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const typename J::exception& e) {
    error_ = plain_message(e.what());
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Puts a value where the next one goes: the root, the end of the open
  // array, or the member of the open object whose key came last.
  template <class V>
  J* place(V&& v) {
    if (open_.empty()) {
      root_ = J(std::forward<V>(v));
      return &root_;
    }
    J& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(J(std::forward<V>(v)));
      return &parent.back();
    }
    *member_ = J(std::forward<V>(v));
    return member_;
  }

  template <class V>
  bool add(V&& v) {
    place(std::forward<V>(v));
    return true;
  }

  bool is_unique_top_key(const string_t& k) const {
    for (std::string_view u : limits_.unique_top_keys) {
      if (u == k) return true;
    }
    return false;
  }

  bool enter() {
    if (++depth_ > limits_.max_depth) {
      error_ = nesting_error_text(limits_.max_depth);
      return false;
    }
    return true;
  }

  J& root_;
  JsonLimits limits_;
  std::vector<J*> open_;  // the arrays and objects not yet closed, outermost first
  J* member_ = nullptr;   // where the value after the last key goes
  std::size_t depth_ = 0;
  std::vector<std::set<std::string>> keys_;
  std::string error_;
};

template <class J>
Result<J> parse_bounded(std::string_view text, JsonLimits limits) {
  // The parser takes a NUL byte for the end of the text, so a value followed
  // by a NUL and anything at all would pass as a whole text. A raw NUL is
  // never valid JSON: not white space, and escaped inside strings.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    return Error{nul_byte_error_text(nul)};
  }
  J root;
  BoundedSax<J> sax(root, limits);
  bool ok = false;
  std::string error;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &sax, J::input_format_t::json, true);
    error = sax.error();
  } catch (const std::exception& e) {
    error = plain_message(e.what());
  }
  if (!ok) {
    wipe_json(root);
    return Error{error.empty() ? std::string("invalid JSON") : error};
  }
  return root;
}

template <class J>
void wipe_json_impl(J& root) {
  std::vector<J*> pending{&root};
  while (!pending.empty()) {
    J* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      wipe(v->template get_ref<std::string&>());
    } else if (v->is_structured()) {
      for (auto it = v->begin(); it != v->end(); ++it) pending.push_back(&it.value());
    }
  }
}

}  // namespace

std::string nul_byte_error_text(std::size_t offset) {
  return "syntax error at byte " + std::to_string(offset + 1) + ": a NUL byte is not JSON";
}

std::string nesting_error_text(std::size_t max_depth) {
  return "nesting deeper than " + std::to_string(max_depth) + " levels";
}

Result<nlohmann::json> parse_json_bounded(std::string_view text, JsonLimits limits) {
  return parse_bounded<nlohmann::json>(text, limits);
}

Result<nlohmann::ordered_json> parse_ordered_json_bounded(std::string_view text,
                                                          JsonLimits limits) {
  return parse_bounded<nlohmann::ordered_json>(text, limits);
}

void wipe_json(nlohmann::json& value) { wipe_json_impl(value); }
void wipe_json(nlohmann::ordered_json& value) { wipe_json_impl(value); }

}  // namespace zelvik
