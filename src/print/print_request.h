// The print helper's request and response records and their JSON forms.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace zelvik::printer {

// One record for every action; every field is optional in the JSON text.
struct PrintRequest {
  std::string action;
  std::string printer_type;
  std::string printer_ip;
  std::uint16_t printer_port = 0;
  std::string serial_port;
  std::uint32_t baud_rate = 0;
  std::string lpt_port;
  std::uint32_t usb_vendor_id = 0;
  std::uint32_t usb_product_id = 0;
  std::string bluetooth_mac;
  std::string bluetooth_name;
  std::string system_printer;
  std::uint32_t document_width = 0;
  std::uint32_t document_height = 0;
  std::string document_format;
  std::string data;
};

// The answer of every action. `data` is written only when present.
struct PrintResponse {
  bool success = false;
  std::string message;
  std::optional<nlohmann::json> data;

  static PrintResponse ok(std::string message) { return {true, std::move(message), std::nullopt}; }
  static PrintResponse ok(std::string message, nlohmann::json data) {
    return {true, std::move(message), std::move(data)};
  }
  static PrintResponse fail(std::string message) {
    return {false, std::move(message), std::nullopt};
  }
};

// Reads the JSON text of a PrintRequest: an object (unknown keys skipped, a key
// given twice refused at the top level) or an array of the field values in
// declared order. The error is the reader's description of the fault.
Result<PrintRequest> deserialize_print_request(std::string_view request_json);

// Spare capacity after a request text that lets take_print_request read it
// where it lies (the parser reads that far past the end).
inline constexpr std::size_t kRequestPadding = 64;

// The same reader, working on `text` where it lies: `data`, nearly all of a
// print request, takes over the text's buffer instead of being copied. A text
// with kRequestPadding bytes of spare capacity is never copied at all.
Result<PrintRequest> take_print_request(std::string text);

// Compact JSON with the keys success, message and (when present) data.
std::string serialize_print_response(const PrintResponse& response);

// A request field as failure messages quote it: whole up to kEchoLimit
// characters, otherwise its first kEchoLimit characters followed by "…", so
// that a message never carries a page's megabytes back.
inline constexpr std::size_t kEchoLimit = 64;
std::string echo_field(std::string_view field);

}  // namespace zelvik::printer
