#include "print/print_request.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>
#include <variant>

#include "runtime/json_limited.h"

namespace zelvik::printer {

namespace {

using nlohmann::json;
namespace od = simdjson::ondemand;

// Raised inside the reader to stop at the first fault; never leaves this file.
struct ReadFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A fault of the JSON text itself, in the parser's words.
[[noreturn]] void invalid_json(simdjson::error_code e) {
  throw ReadFault(std::string("invalid JSON: ") + simdjson::error_message(e));
}

template <class T>
T must(simdjson::simdjson_result<T> r) {
  T v{};
  if (auto e = std::move(r).get(v)) invalid_json(e);
  return v;
}

// Some readers of a value cannot fail where the same reader of a document can.
std::string_view must(std::string_view v) { return v; }

// A number or word as written, without the blanks that follow it.
std::string token_text(std::string_view token) {
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t' || token.back() == '\n' ||
                            token.back() == '\r')) {
    token.remove_suffix(1);
  }
  return std::string(token);
}

// The words null, true and false, read from the text (the parser's own
// readers refuse one that blanks follow at the top level).
template <class V>
void check_null(V& v) {
  if (token_text(must(v.raw_json_token())) != "null") invalid_json(simdjson::N_ATOM_ERROR);
}

template <class V>
bool boolean_of(V& v) {
  std::string word = token_text(must(v.raw_json_token()));
  if (word == "true") return true;
  if (word != "false")
    invalid_json(word.empty() || word[0] != 'f' ? simdjson::T_ATOM_ERROR : simdjson::F_ATOM_ERROR);
  return false;
}

// How a value that did not fit is described in the reader's texts. Works on
// a value and on a scalar document alike; reading it validates it.
template <class V>
std::string describe(V& v) {
  switch (must(v.type())) {
    case od::json_type::null:
      check_null(v);
      return "null";
    case od::json_type::boolean:
      return std::string("boolean `") + (boolean_of(v) ? "true" : "false") + "`";
    case od::json_type::string:
      return "string " + json(std::string(must(v.get_string())))
                             .dump(-1, ' ', false, json::error_handler_t::replace);
    case od::json_type::number: {
      std::string text = token_text(must(v.raw_json_token()));
      if (must(v.get_number_type()) == od::number_type::floating_point_number) {
        (void)must(v.get_number());
        return "floating point `" + text + "`";
      }
      return "integer `" + text + "`";
    }
    case od::json_type::object:
      return "map";
    case od::json_type::array:
      return "sequence";
  }
  return "unsupported value";
}

// Deepest nesting read, the request itself being the first level (the parser
// leaves the depth of a text it reads lazily to its reader).
constexpr int kMaxDepth = static_cast<int>(kJsonNestingLimit);

// Reads a value that no field takes, so that the whole text is checked: a
// request is refused when any part of it is not JSON. `depth`: the value's
// level, so that no text can recurse deeper than kMaxDepth.
void check_value(od::value v, int depth) {
  if (depth > kMaxDepth) invalid_json(simdjson::DEPTH_ERROR);
  switch (must(v.type())) {
    case od::json_type::object:
      for (auto f : must(v.get_object())) {
        od::field field = must(std::move(f));
        (void)must(field.unescaped_key());
        check_value(field.value(), depth + 1);
      }
      return;
    case od::json_type::array:
      for (auto item : must(v.get_array())) check_value(must(std::move(item)), depth + 1);
      return;
    case od::json_type::string:
      (void)must(v.get_string());
      return;
    case od::json_type::number:
      (void)must(v.get_number());
      return;
    case od::json_type::boolean:
      (void)boolean_of(v);
      return;
    case od::json_type::null:
      check_null(v);
      return;
  }
}

// The fault of a field's value of the wrong type. An array or object is read
// through first (a field's value is on the second level), so that a value
// that is not JSON, or nests too deep, is refused as such, as a reader of the
// whole text would.
ReadFault wrong_type(od::value v, std::string_view expected, const std::string& where) {
  std::string what = describe(v);
  const auto type = must(v.type());
  if (type == od::json_type::array || type == od::json_type::object) check_value(v, 2);
  return ReadFault("invalid type: " + what + ", expected " + std::string(expected) + where);
}

using TextField = std::string PrintRequest::*;
using U16Field = std::uint16_t PrintRequest::*;
using U32Field = std::uint32_t PrintRequest::*;

struct Field {
  const char* key;
  std::variant<TextField, U16Field, U32Field> member;
};

// Declared order: also the order of the positional (array) form.
const std::array<Field, 16> kFields = {{
    {"action", &PrintRequest::action},
    {"printer_type", &PrintRequest::printer_type},
    {"printer_ip", &PrintRequest::printer_ip},
    {"printer_port", &PrintRequest::printer_port},
    {"serial_port", &PrintRequest::serial_port},
    {"baud_rate", &PrintRequest::baud_rate},
    {"lpt_port", &PrintRequest::lpt_port},
    {"usb_vendor_id", &PrintRequest::usb_vendor_id},
    {"usb_product_id", &PrintRequest::usb_product_id},
    {"bluetooth_mac", &PrintRequest::bluetooth_mac},
    {"bluetooth_name", &PrintRequest::bluetooth_name},
    {"system_printer", &PrintRequest::system_printer},
    {"document_width", &PrintRequest::document_width},
    {"document_height", &PrintRequest::document_height},
    {"document_format", &PrintRequest::document_format},
    {"data", &PrintRequest::data},
}};

// Reads the fields of one request in place. `data`, which holds nearly all of
// a print request, is only located: without escapes its text is a stretch of
// the input, which the request takes over once the whole text has been read.
class Reader {
 public:
  Reader(od::parser& parser, const std::string& text) : parser_(parser), text_(text) {}

  void assign(const Field& f, od::value v, const std::string& where) {
    if (auto* t = std::get_if<TextField>(&f.member)) {
      if (must(v.type()) != od::json_type::string) {
        throw wrong_type(v, "a string", where);
      }
      if (*t == &PrintRequest::data) {
        locate_data(v);
      } else {
        request_.*(*t) = std::string(must(v.get_string()));
      }
    } else if (auto* s = std::get_if<U16Field>(&f.member)) {
      request_.*(*s) = static_cast<std::uint16_t>(
          read_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16", where));
    } else {
      auto* l = std::get_if<U32Field>(&f.member);
      request_.*(*l) = static_cast<std::uint32_t>(
          read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32", where));
    }
  }

  // The request, `data` taken from `text` (whose buffer it then owns).
  PrintRequest finish(std::string&& text) {
    if (data_len_ > 0) {
      std::memmove(text.data(), text.data() + data_offset_, data_len_);
      text.resize(data_len_);
      request_.data = std::move(text);
    } else if (!unescaped_data_.empty()) {
      request_.data = std::move(unescaped_data_);
    }
    return std::move(request_);
  }

 private:
  static std::uint64_t read_unsigned(od::value v, std::uint64_t max, const char* type_name,
                                     const std::string& where) {
    if (must(v.type()) != od::json_type::number) {
      throw wrong_type(v, type_name, where);
    }
    std::string text = token_text(must(v.raw_json_token()));
    switch (must(v.get_number_type())) {
      case od::number_type::unsigned_integer:
      case od::number_type::signed_integer:
        if (v.is_negative()) {
          (void)must(v.get_int64());
          throw ReadFault("invalid value: integer `" + text + "`, expected " + type_name + where);
        } else {
          std::uint64_t n = must(v.get_uint64());
          if (n > max) {
            throw ReadFault("invalid value: integer `" + std::to_string(n) + "`, expected " +
                            type_name + where);
          }
          return n;
        }
      case od::number_type::floating_point_number:
        (void)must(v.get_number());
        throw ReadFault("invalid type: floating point `" + text + "`, expected " + type_name +
                        where);
    }
    invalid_json(simdjson::NUMBER_ERROR);
  }

  void locate_data(od::value v) {
    std::string_view token = must(v.raw_json_token());  // from the opening quote on
    od::raw_json_string raw = must(v.get_raw_json_string());
    const char* begin = token.data() + 1;
    const char* end = text_.data() + text_.size();
    // The text was checked as a whole: without a backslash, the first quote
    // ends the string.
    auto* quote = static_cast<const char*>(std::memchr(begin, '"', end - begin));
    if (quote && !std::memchr(begin, '\\', quote - begin)) {
      data_offset_ = static_cast<std::size_t>(begin - text_.data());
      data_len_ = static_cast<std::size_t>(quote - begin);
      unescaped_data_.clear();
      return;
    }
    // Escaped: unescaped into a buffer of its own (never longer than the token).
    data_len_ = 0;
    unescaped_data_.assign(token.size() + simdjson::SIMDJSON_PADDING, '\0');
    auto* dst = reinterpret_cast<std::uint8_t*>(unescaped_data_.data());
    std::string_view s = must(parser_.unescape(raw, dst));
    unescaped_data_.resize(s.size());
  }

  od::parser& parser_;
  const std::string& text_;
  PrintRequest request_;
  std::size_t data_offset_ = 0;
  std::size_t data_len_ = 0;
  std::string unescaped_data_;
};

void read_object(Reader& reader, od::object object) {
  std::set<std::string_view> seen;
  for (auto f : object) {
    od::field field = must(std::move(f));
    std::string_view key = must(field.unescaped_key());
    if (!seen.insert(key).second) {
      throw ReadFault("duplicate field `" + std::string(key) + "`");
    }
    bool known = false;
    for (const auto& k : kFields) {
      if (key == k.key) {
        reader.assign(k, field.value(), std::string(" for field `") + k.key + "`");
        known = true;
      }
    }
    if (!known) check_value(field.value(), 2);
  }
}

void read_array(Reader& reader, od::array items) {
  std::size_t n = must(items.count_elements());
  if (n > kFields.size()) {
    throw ReadFault("invalid length " + std::to_string(n) +
                    ", expected struct PrintRequest with 16 elements");
  }
  std::size_t i = 0;
  for (auto item : items) {
    reader.assign(kFields[i], must(std::move(item)),
                  " at element " + std::to_string(i) + " (`" + kFields[i].key + "`)");
    ++i;
  }
}

}  // namespace

static_assert(kRequestPadding >= simdjson::SIMDJSON_PADDING);

Result<PrintRequest> take_print_request(std::string text) {
  if (text.capacity() < text.size() + kRequestPadding) text.reserve(text.size() + kRequestPadding);
  // A validating parser that works on the text where it lies: nothing is
  // copied but the small fields, and a key given twice at the top level can
  // be refused because members are read in order.
  // A raw NUL byte is never valid JSON, and the parser would take one for the
  // end of a number or a word.
  if (auto nul = text.find('\0'); nul != std::string::npos) {
    return Error{"invalid JSON: NUL byte at offset " + std::to_string(nul)};
  }
  od::parser parser;
  od::document doc;
  if (auto err = parser.iterate(simdjson::padded_string_view(text)).get(doc)) {
    return Error{std::string("invalid JSON: ") + simdjson::error_message(err)};
  }
  Reader reader(parser, text);
  try {
    switch (must(doc.type())) {
      case od::json_type::object:
        read_object(reader, must(doc.get_object()));
        break;
      case od::json_type::array:
        read_array(reader, must(doc.get_array()));
        break;
      default:
        throw ReadFault("invalid type: " + describe(doc) + ", expected struct PrintRequest");
    }
    // Nothing but blanks may follow the value.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
      invalid_json(simdjson::TRAILING_CONTENT);
    }
  } catch (const ReadFault& f) {
    return Error{f.what()};
  }
  return reader.finish(std::move(text));
}

Result<PrintRequest> deserialize_print_request(std::string_view request_json) {
  std::string text;
  text.reserve(request_json.size() + kRequestPadding);
  text.assign(request_json);
  return take_print_request(std::move(text));
}

std::string echo_field(std::string_view field) {
  std::size_t end = 0;
  for (std::size_t chars = 0; end < field.size(); ++chars) {
    if (chars == kEchoLimit) return std::string(field.substr(0, end)) + "\u2026";
    ++end;  // past the lead byte, then past its continuation bytes
    while (end < field.size() && (static_cast<unsigned char>(field[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(field);
}

std::string serialize_print_response(const PrintResponse& response) {
  const auto replace = json::error_handler_t::replace;
  std::string out = R"({"success":)";
  out += response.success ? "true" : "false";
  out += R"(,"message":)";
  out += json(response.message).dump(-1, ' ', false, replace);
  if (response.data) {
    out += R"(,"data":)";
    out += response.data->dump(-1, ' ', false, replace);
  }
  out += '}';
  return out;
}

}  // namespace zelvik::printer
