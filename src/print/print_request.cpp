#include "print/print_request.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <stdexcept>
#include <variant>

#include "runtime/json_limited.h"

namespace zelvik::printer {

namespace {

using nlohmann::json;

// Raised inside the reader to stop at the first fault; never leaves this file.
struct ReadFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How a value that did not fit is described in the reader's texts.
std::string describe(simdjson::dom::element v) {
  switch (v.type()) {
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
    case simdjson::dom::element_type::BOOL:
      return std::string("boolean `") + (bool(v) ? "true" : "false") + "`";
    case simdjson::dom::element_type::STRING:
      return "string " + json(std::string(std::string_view(v)))
                             .dump(-1, ' ', false, json::error_handler_t::replace);
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
      return "integer `" + simdjson::to_string(v) + "`";
    case simdjson::dom::element_type::DOUBLE:
      return "floating point `" + simdjson::to_string(v) + "`";
    case simdjson::dom::element_type::OBJECT:
      return "map";
    case simdjson::dom::element_type::ARRAY:
      return "sequence";
  }
  return "unsupported value";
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

std::uint64_t read_unsigned(simdjson::dom::element v, std::uint64_t max, const char* type_name,
                            const std::string& where) {
  if (v.is_uint64()) {
    std::uint64_t n = v.get_uint64();
    if (n > max) {
      throw ReadFault("invalid value: integer `" + std::to_string(n) + "`, expected " + type_name +
                      where);
    }
    return n;
  }
  if (v.is_int64()) {
    throw ReadFault("invalid value: integer `" + simdjson::to_string(v) + "`, expected " +
                    type_name + where);
  }
  throw ReadFault("invalid type: " + describe(v) + ", expected " + type_name + where);
}

void assign(PrintRequest& r, const Field& f, simdjson::dom::element v, const std::string& where) {
  if (auto* t = std::get_if<TextField>(&f.member)) {
    if (!v.is_string()) {
      throw ReadFault("invalid type: " + describe(v) + ", expected a string" + where);
    }
    r.*(*t) = std::string(std::string_view(v));
  } else if (auto* s = std::get_if<U16Field>(&f.member)) {
    r.*(*s) = static_cast<std::uint16_t>(
        read_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16", where));
  } else {
    auto* l = std::get_if<U32Field>(&f.member);
    r.*(*l) = static_cast<std::uint32_t>(
        read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32", where));
  }
}

}  // namespace

Result<PrintRequest> deserialize_print_request(std::string_view request_json) {
  // A fully validating parser that keeps every member of an object in order,
  // so that a key given twice at the top level can be refused; it also reads
  // large jobs (megabytes of base64) quickly.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  // The nesting limit of every reader of outside JSON.
  if (auto err =
          parser.allocate(std::max<std::size_t>(request_json.size(), 64), kJsonNestingLimit)) {
    return Error{std::string("invalid JSON: ") + simdjson::error_message(err)};
  }
  if (auto err = parser.parse(request_json.data(), request_json.size()).get(root)) {
    return Error{std::string("invalid JSON: ") + simdjson::error_message(err)};
  }
  PrintRequest request;
  try {
    if (root.is_object()) {
      std::set<std::string_view> seen;
      for (auto field : simdjson::dom::object(root)) {
        if (!seen.insert(field.key).second) {
          throw ReadFault("duplicate field `" + std::string(field.key) + "`");
        }
        for (const auto& f : kFields) {
          if (field.key == f.key)
            assign(request, f, field.value, std::string(" for field `") + f.key + "`");
        }
      }
    } else if (root.is_array()) {
      simdjson::dom::array items(root);
      if (items.size() > kFields.size()) {
        throw ReadFault("invalid length " + std::to_string(items.size()) +
                        ", expected struct PrintRequest with 16 elements");
      }
      std::size_t i = 0;
      for (auto item : items) {
        assign(request, kFields[i], item,
               " at element " + std::to_string(i) + " (`" + kFields[i].key + "`)");
        ++i;
      }
    } else {
      throw ReadFault("invalid type: " + describe(root) + ", expected struct PrintRequest");
    }
  } catch (const ReadFault& f) {
    return Error{f.what()};
  }
  return request;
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
