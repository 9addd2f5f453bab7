#include "framework/call_args.h"

#include <simdjson.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "runtime/large_buffer.h"

namespace fw {

namespace {

using nlohmann::json;
namespace od = simdjson::ondemand;

struct Unreadable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <class T>
T must(simdjson::simdjson_result<T> r) {
  T v{};
  if (std::move(r).get(v)) throw Unreadable("not JSON");
  return v;
}

constexpr std::size_t kLongString = 1024;

// One string value, copied once: straight from the text when it holds no
// escape, else unescaped by the parser into the string's own buffer.
std::string string_of(od::parser& parser, od::value v, const char* text_end) {
  std::string_view token = v.raw_json_token();  // from the opening quote on
  od::raw_json_string raw = must(v.get_raw_json_string());
  const char* begin = token.data() + 1;
  std::string out;
  // The text was checked as a whole: without a backslash, the first quote
  // ends the string.
  auto* quote = static_cast<const char*>(std::memchr(begin, '"', text_end - begin));
  if (quote && !std::memchr(begin, '\\', quote - begin)) {
    const auto n = static_cast<std::size_t>(quote - begin);
    if (n >= kLongString) zelvik::reserve_large(out, n + kLongStringPadding);
    out.assign(begin, n);
    return out;
  }
  zelvik::reserve_large(out, token.size() + simdjson::SIMDJSON_PADDING);
  out.resize(token.size() + simdjson::SIMDJSON_PADDING);
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
  std::string_view s = must(parser.unescape(raw, dst));
  out.resize(s.size());
  if (out.size() < kLongString) out.shrink_to_fit();
  return out;
}

json number_of(od::value v) {
  std::string_view token = v.raw_json_token();
  od::number_type type{};
  if (!v.get_number_type().get(type)) {
    if (type == od::number_type::floating_point_number) {
      double d = 0;
      if (!v.get_double().get(d)) return d;
    } else if (v.is_negative()) {
      std::int64_t i = 0;
      if (!v.get_int64().get(i)) return i;
    } else {
      std::uint64_t u = 0;
      if (!v.get_uint64().get(u)) return u;
    }
  }
  // Beyond 64 bits: read as the generic reader does (a floating-point number).
  json n = json::parse(token, nullptr, false);
  if (!n.is_number()) throw Unreadable("not a number");
  return n;
}

json value_of(od::parser& parser, od::value v, const char* text_end) {
  switch (must(v.type())) {
    case od::json_type::object: {
      json out = json::object();
      for (auto f : must(v.get_object())) {
        od::field field = must(std::move(f));
        std::string key(must(field.unescaped_key()));
        out[key] = value_of(parser, field.value(), text_end);
      }
      return out;
    }
    case od::json_type::array: {
      json out = json::array();
      for (auto item : must(v.get_array())) {
        out.push_back(value_of(parser, must(std::move(item)), text_end));
      }
      return out;
    }
    case od::json_type::string:
      return string_of(parser, v, text_end);
    case od::json_type::number:
      return number_of(v);
    case od::json_type::boolean:
      return must(v.get_bool());
    case od::json_type::null:
      if (!must(v.is_null())) throw Unreadable("not null");
      return nullptr;
  }
  throw Unreadable("unknown value");
}

}  // namespace

json parse_call_args(std::string_view text) {
  // A raw NUL byte is never valid JSON, and the parser would take one for the
  // end of a number or a word.
  if (text.find('\0') != std::string_view::npos) return json::object();
  // The parser reads a little past the end of its text, which the caller's
  // buffer does not promise: one copy with room after it.
  std::string padded;
  zelvik::reserve_large(padded, text.size() + simdjson::SIMDJSON_PADDING);
  padded.assign(text);
  const char* end = padded.data() + padded.size();
  try {
    od::parser parser;
    od::document doc = must(parser.iterate(simdjson::padded_string_view(padded)));
    json out;
    // A scalar at the top (page calls send objects) is left to the generic
    // reader: the parser hands out a document there, not a value.
    switch (must(doc.type())) {
      case od::json_type::object:
      case od::json_type::array:
        out = value_of(parser, must(doc.get_value()), end);
        break;
      default:
        out = json::parse(text, nullptr, false);
        return out.is_discarded() ? json::object() : out;
    }
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return json::object();
    return out;
  } catch (const Unreadable&) {
    return json::object();
  }
}

}  // namespace fw
