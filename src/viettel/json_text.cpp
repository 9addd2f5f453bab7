#include "viettel/json_text.h"

#include <climits>
#include <set>

#include "runtime/secret.h"

namespace zelvik::viettel {

namespace {

template <class J>
class LimitedSax {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  LimitedSax(J& root, JsonParseOptions o) : dom_(root, false), opts_(o) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    if (++depth_ > opts_.max_depth) return false;
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    if (depth_ == 1 && is_unique_key(k) && !seen_.insert(k).second) return false;
    return dom_.key(k);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (++depth_ > opts_.max_depth) return false;
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  bool is_unique_key(const string_t& k) const {
    for (std::string_view u : opts_.unique_keys) {
      if (u == k) return true;
    }
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  JsonParseOptions opts_;
  std::size_t depth_ = 0;
  std::set<std::string> seen_;  // unique keys met in the top-level object
};

template <class J>
std::optional<J> parse_limited(std::string_view text, JsonParseOptions options) {
  J root;
  LimitedSax<J> sax(root, options);
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    wipe_json(root);
    return std::nullopt;
  }
  return root;
}

template <class J>
void wipe_json_impl(J& v) {
  if (v.is_string()) {
    wipe(v.template get_ref<std::string&>());
  } else if (v.is_array()) {
    for (auto& e : v) wipe_json_impl(e);
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) wipe_json_impl(it.value());
  }
}

}  // namespace

std::optional<nlohmann::json> parse_json_limited(std::string_view text, JsonParseOptions o) {
  return parse_limited<nlohmann::json>(text, o);
}

std::optional<nlohmann::ordered_json> parse_ordered_json_limited(std::string_view text,
                                                                 JsonParseOptions o) {
  return parse_limited<nlohmann::ordered_json>(text, o);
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

void wipe_json(nlohmann::json& value) { wipe_json_impl(value); }
void wipe_json(nlohmann::ordered_json& value) { wipe_json_impl(value); }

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
