// The network printer sweep's readers of what a host on the network answers,
// fed any bytes: as an SNMP datagram (the last primitive of the BER walk, its
// text and the printer-name cleaning) and as an HTTP response (the page
// title).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "print/network_discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace printer = zelvik::printer;
  auto leaf = printer::last_ber_primitive(std::span<const std::uint8_t>(data, size));
  if (leaf) {
    std::string text(leaf->second.begin(), leaf->second.end());
    auto name = printer::clean_printer_name(printer::utf8_lossy(text));
    if (name && name->empty()) __builtin_trap();
  }
  std::string_view response(reinterpret_cast<const char*>(data), size);
  (void)printer::title_from_http_response(response);
  return 0;
}
