#include "commands/printer/print_request.h"

#include <array>
#include <limits>
#include <set>
#include <stdexcept>
#include <variant>

namespace zelvik::printer {

namespace {

using nlohmann::json;

// Raised inside the reader to stop at the first fault; never leaves this file.
struct ReadFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How a value that did not fit is described in the reader's texts.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string:
      return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::number_unsigned:
    case json::value_t::number_integer:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::object:
      return "map";
    case json::value_t::array:
      return "sequence";
    default:
      return "unsupported value";
  }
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

std::uint64_t read_unsigned(const json& v, std::uint64_t max, const char* type_name,
                            const std::string& where) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) {
      throw ReadFault("invalid value: integer `" + std::to_string(n) + "`, expected " + type_name +
                      where);
    }
    return n;
  }
  if (v.is_number_integer()) {
    throw ReadFault("invalid value: integer `" + v.dump() + "`, expected " + type_name + where);
  }
  throw ReadFault("invalid type: " + describe(v) + ", expected " + type_name + where);
}

void assign(PrintRequest& r, const Field& f, const json& v, const std::string& where) {
  if (auto* t = std::get_if<TextField>(&f.member)) {
    if (!v.is_string())
      throw ReadFault("invalid type: " + describe(v) + ", expected a string" + where);
    r.*(*t) = v.get<std::string>();
  } else if (auto* s = std::get_if<U16Field>(&f.member)) {
    r.*(*s) = static_cast<std::uint16_t>(
        read_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16", where));
  } else {
    auto* l = std::get_if<U32Field>(&f.member);
    r.*(*l) = static_cast<std::uint32_t>(
        read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32", where));
  }
}

std::string strip_library_prefix(std::string text) {
  // The JSON library prefixes its messages with "[json.exception.<kind>.<id>] ".
  if (!text.empty() && text[0] == '[') {
    auto end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

}  // namespace

Result<PrintRequest> deserialize_print_request(std::string_view request_json) {
  json root;
  try {
    // Keys of the top-level object are watched while parsing so that a key
    // given twice is refused (a generic JSON value would keep the last one).
    std::set<std::string> seen;
    json::parser_callback_t watch = [&seen](int depth, json::parse_event_t event, json& parsed) {
      if (event == json::parse_event_t::key && depth == 1) {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!seen.insert(key).second) throw ReadFault("duplicate field `" + key + "`");
      }
      return true;
    };
    root = json::parse(request_json.begin(), request_json.end(), watch);
  } catch (const ReadFault& f) {
    return Error{f.what()};
  } catch (const json::exception& e) {
    return Error{strip_library_prefix(e.what())};
  }

  PrintRequest request;
  try {
    if (root.is_object()) {
      for (const auto& f : kFields) {
        auto it = root.find(f.key);
        if (it != root.end()) assign(request, f, *it, std::string(" for field `") + f.key + "`");
      }
    } else if (root.is_array()) {
      if (root.size() > kFields.size()) {
        throw ReadFault("invalid length " + std::to_string(root.size()) +
                        ", expected struct PrintRequest with 16 elements");
      }
      for (std::size_t i = 0; i < root.size(); ++i) {
        assign(request, kFields[i], root[i],
               " at element " + std::to_string(i) + " (`" + kFields[i].key + "`)");
      }
    } else {
      throw ReadFault("invalid type: " + describe(root) + ", expected struct PrintRequest");
    }
  } catch (const ReadFault& f) {
    return Error{f.what()};
  }
  return request;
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
