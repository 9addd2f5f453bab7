#include "print/print_command.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "print/base64.h"
#include "print/cups_printers.h"
#include "print/document_job.h"
#include "print/entries.h"
#include "print/lpt_port.h"
#include "print/network_discovery.h"
#include "print/print_request.h"
#include "print/serial_port.h"
#include "print/tcp_transport.h"
#include "print/usb_printers.h"
#include "runtime/runtime.h"

namespace zelvik::printer {

using nlohmann::json;
using namespace std::chrono_literals;

std::string unsupported_type_message(const std::string& printer_type) {
  return "Loại máy in '" + echo_field(printer_type) +
         "' chưa được hỗ trợ trên zelvik_native_shell (USB/Bluetooth, xem Milestone 8)";
}

namespace {

std::string count_message(const char* what, std::size_t n) {
  return "Found " + std::to_string(n) + " " + what;
}

// Decodes `data` where it lies: the request's own buffer becomes the job.
PrintResponse print_action(PrintRequest& r) {
  if (r.data.empty()) return PrintResponse::fail("Print data is required");
  if (auto decoded = decode_base64_strict_in_place(r.data); !decoded) {
    return PrintResponse::fail("Invalid base64 data: " + decoded.error_text());
  }
  std::span<const std::uint8_t> job(reinterpret_cast<const std::uint8_t*>(r.data.data()),
                                    r.data.size());
  const std::string type = r.printer_type.empty() ? "wifi" : r.printer_type;
  if (type == "wifi") return print_via_tcp(r, job);
  if (type == "lpt") return print_via_lpt(r, job);
  if (type == "serial") return print_via_serial(r, job);
  if (type == "system") return print_via_spooler(r, job);
  if (type == "system_document") return print_system_document(r, job);
  if (type == "usb") return print_via_usb(r.usb_vendor_id, r.usb_product_id, job);
  return PrintResponse::fail(unsupported_type_message(type));
}

PrintResponse test_connection(const PrintRequest& r) {
  const std::string type = r.printer_type.empty() ? "wifi" : r.printer_type;
  auto outcome = [](bool reachable, const char* yes, const char* no) {
    return reachable ? PrintResponse::ok(yes) : PrintResponse::fail(no);
  };
  if (type == "wifi") {
    if (r.printer_ip.empty()) return PrintResponse::fail("Printer IP is required");
    auto conn = connect_with_timeout(r.printer_ip, r.printer_port == 0 ? 9100 : r.printer_port, 3s);
    return outcome(conn.ok(), "WiFi connection successful", "WiFi connection failed");
  }
  if (type == "serial") {
    if (r.serial_port.empty()) return PrintResponse::fail("Serial port is required");
    auto port = open_serial_port(r.serial_port, r.baud_rate);
    return outcome(port.ok(), "Serial connection successful", "Serial connection failed");
  }
  if (type == "system") {
    bool found = false;
    if (!r.system_printer.empty()) {
      for (const auto& p : enum_system_printers()) found = found || p.name == r.system_printer;
    }
    return outcome(found, "System printer found", "System printer not found");
  }
  if (type == "usb") {
    if (r.usb_vendor_id == 0 || r.usb_product_id == 0) {
      return PrintResponse::fail("USB vendor_id and product_id are required");
    }
    return outcome(usb_device_present(r.usb_vendor_id, r.usb_product_id),
                   "USB connection successful", "USB connection failed");
  }
  return PrintResponse::fail(unsupported_type_message(type));
}

PrintResponse discover_printers(const PrintRequest& r) {
  const std::string type = r.printer_type.empty() ? "all" : r.printer_type;
  const bool all = type == "all";
  json list = json::array();
  auto append = [&list](json entries) {
    for (auto& e : entries) list.push_back(std::move(e));
  };
  if (all || type == "wifi") append(discover_network_printers());
  if (all || type == "system") append(discover_system_printers().data->at("printers"));
  if (all || type == "usb") append(list_usb_printers());
  if (all || type == "serial") append(list_serial_printers_json(list_serial_ports()));
  if (all || type == "lpt") append(list_lpt_printers_json(lpt_port_entries()));
  auto n = list.size();
  return PrintResponse::ok(count_message("printers", n), {{"printers", std::move(list)}});
}

}  // namespace

PrintResponse handle_print_request(PrintRequest r) {
  const std::string& a = r.action;
  if (a == "print") return print_action(r);
  if (a == "get_status") {
    return PrintResponse::ok(
        "OK", {{"running", true},
               {"supported_types", {"wifi", "system", "system_document", "serial", "lpt", "usb"}},
               {"version", "1.3.3"}});
  }
  if (a == "test_connection") return test_connection(r);
  if (a == "discover_printers") return discover_printers(r);
  if (a == "discover_lpt") {
    auto ports = lpt_port_entries();
    return PrintResponse::ok(count_message("LPT ports", ports.size()),
                             {{"ports", list_ports_json(ports)}});
  }
  if (a == "discover_usb") {
    auto printers = list_usb_printers();
    auto n = printers.size();
    return PrintResponse::ok(count_message("USB printers", n), {{"printers", std::move(printers)}});
  }
  if (a == "discover_serial") {
    auto ports = list_serial_ports();
    return PrintResponse::ok(count_message("serial ports", ports.size()),
                             {{"ports", list_ports_json(ports)}});
  }
  if (a == "discover_system") return discover_system_printers();
  return PrintResponse::fail("Unknown action: " + echo_field(a));
}

namespace {

// The whole command on a print-pool thread: read, run, write. Never throws.
// The request text is read in place and its buffer carries the job on.
std::string run_request(std::string request_json) {
  auto request = take_print_request(std::move(request_json));
  if (!request) {
    return serialize_print_response(
        PrintResponse::fail("Invalid request: " + request.error_text()));
  }
  try {
    return serialize_print_response(handle_print_request(std::move(*request)));
  } catch (...) {
    return serialize_print_response(
        PrintResponse::fail("Internal error: " + exception_text(std::current_exception())));
  }
}

// Hands the request to the print pool (bounded, separate from the shared
// blocking pool so that a hung printer never starves other blocking work) and
// resumes the caller on its own executor with the response text. The job
// travels inside plain handlers, so no coroutine frame owns it.
boost::asio::awaitable<std::string> on_print_pool(std::string request_json) {
  namespace asio = boost::asio;
  return asio::async_initiate<decltype(asio::use_awaitable), void(std::string)>(
      [](auto handler, std::string text) {
        Runtime::get().print_pool().post(
            [handler = std::move(handler), text = std::move(text)]() mutable {
              std::string response = run_request(std::move(text));
              auto ex = asio::get_associated_executor(handler);
              asio::dispatch(
                  ex, [handler = std::move(handler), response = std::move(response)]() mutable {
                    std::move(handler)(std::move(response));
                  });
            });
      },
      asio::use_awaitable, std::move(request_json));
}

}  // namespace

boost::asio::awaitable<std::string> print_helper_request(std::string request_json,
                                                         std::uint64_t timeout_ms) {
  (void)timeout_ms;  // the page keeps its own time limit
  std::string response = co_await on_print_pool(std::move(request_json));
  co_return response;
}

}  // namespace zelvik::printer
