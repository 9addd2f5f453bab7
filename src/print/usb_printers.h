// USB receipt printers through libusb: listing, presence test and bulk OUT
// jobs on the printer-class interface.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "print/print_request.h"

namespace zelvik::printer {

// Vendors listed even without a printer-class interface; the label also
// stands in for a missing product string.
std::optional<std::string> usb_vendor_label(std::uint16_t vendor_id);

// What is known of one USB device when the list is made.
struct UsbDeviceInfo {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  bool has_printer_interface = false;
  std::string manufacturer;
  std::string product;
  std::string serial_number;
};

// The entry of one device, or nullopt when it is not listed (an unknown
// vendor without a printer-class interface).
std::optional<nlohmann::json> usb_printer_entry(const UsbDeviceInfo& device);

// The transfer buffer for a job of `job_bytes` on an endpoint whose packets
// are `max_packet` bytes (never 0).
std::size_t usb_buffer_size(std::size_t job_bytes, std::size_t max_packet);

// The USB printers in the order libusb lists the devices; empty on error.
nlohmann::json list_usb_printers();

// Whether the device with these ids is attached and can be opened.
bool usb_device_present(std::uint32_t vendor_id, std::uint32_t product_id);

// The job over the first bulk OUT endpoint of the printer interface.
PrintResponse print_via_usb(std::uint32_t vendor_id, std::uint32_t product_id,
                            std::span<const std::uint8_t> job);

}  // namespace zelvik::printer
