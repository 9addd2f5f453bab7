#include "print/usb_printers.h"

#include <libusb.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>

#include "runtime/result.h"

namespace zelvik::printer {

using nlohmann::json;

namespace {

// Bulk writes wait as long as the printer does: one that is out of paper
// holds the transfer until paper is loaded, and giving up then would fail a
// half-printed job that the page would send again in full.
constexpr unsigned kNoTimeLimit = 0;
constexpr std::uint8_t kPrinterClass = 7;

struct VendorLabel {
  std::uint16_t id;
  const char* label;
};

constexpr std::array<VendorLabel, 16> kVendorLabels = {{
    {0x0483, "Xprinter/STMicroelectronics"},
    {0x4B43, "Xprinter"},
    {0x04B8, "EPSON"},
    {0x0519, "Star Micronics"},
    {0x1D90, "Citizen"},
    {0x1504, "Bixolon"},
    {0x0FE6, "ICS/Generic Thermal"},
    {0x1A86, "QinHeng Electronics (CH340)"},
    {0x067B, "Prolific (PL2303)"},
    {0x0403, "FTDI"},
    {0x10C4, "Silicon Labs (CP210x)"},
    {0x1FC9, "NXP/Goodix"},
    {0x0416, "Winbond"},
    {0x20D1, "SPRT"},
    {0x0DD4, "Custom Engineering"},
    {0x0B00, "SNBC"},
}};

std::string hex4(std::uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", v);
  return buf;
}

std::string usb_error(int code) { return libusb_strerror(code); }

struct ContextFree {
  void operator()(libusb_context* c) const { libusb_exit(c); }
};
using Context = std::unique_ptr<libusb_context, ContextFree>;

// The device list of one context, unreferenced when dropped.
class DeviceList {
 public:
  DeviceList(libusb_device** list, ssize_t n) : list_(list), n_(n) {}
  ~DeviceList() {
    if (list_) libusb_free_device_list(list_, 1);
  }
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;
  std::span<libusb_device*> devices() const {
    return {list_, static_cast<std::size_t>(n_ < 0 ? 0 : n_)};
  }

 private:
  libusb_device** list_;
  ssize_t n_;
};

Result<Context> new_context() {
  libusb_context* ctx = nullptr;
  int rc = libusb_init(&ctx);
  if (rc != 0) return Error{usb_error(rc)};
  return Context(ctx);
}

std::string trim_line(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The kernel keeps the device strings in sysfs; reading them there needs no
// access to the device itself.
std::string sysfs_dir(libusb_device* dev) {
  std::array<std::uint8_t, 8> ports{};
  int n = libusb_get_port_numbers(dev, ports.data(), static_cast<int>(ports.size()));
  std::string name = std::to_string(libusb_get_bus_number(dev));
  if (n <= 0) return "/sys/bus/usb/devices/usb" + name;
  name += "-";
  for (int i = 0; i < n; ++i) {
    if (i) name += ".";
    name += std::to_string(ports[static_cast<std::size_t>(i)]);
  }
  return "/sys/bus/usb/devices/" + name;
}

std::optional<std::string> read_sysfs(const std::string& dir, const char* attr) {
  std::ifstream in(dir + "/" + attr);
  if (!in) return std::nullopt;
  std::string s;
  std::getline(in, s, '\0');
  return trim_line(s);
}

// A string descriptor read from the device (UTF-16LE) as UTF-8.
std::string read_string_descriptor(libusb_device_handle* h, std::uint8_t index) {
  if (index == 0) return "";
  std::array<unsigned char, 255> buf{};
  int n = libusb_get_string_descriptor(h, 0, 0, buf.data(), static_cast<int>(buf.size()));
  if (n < 4) return "";
  std::uint16_t lang = static_cast<std::uint16_t>(buf[2] | (buf[3] << 8));
  n = libusb_get_string_descriptor(h, index, lang, buf.data(), static_cast<int>(buf.size()));
  if (n < 2 || buf[1] != LIBUSB_DT_STRING) return "";
  std::string out;
  int len = std::min<int>(n, buf[0]);
  for (int i = 2; i + 1 < len; i += 2) {
    char32_t c = static_cast<char32_t>(buf[static_cast<std::size_t>(i)] |
                                       (buf[static_cast<std::size_t>(i) + 1] << 8));
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (c <= 0xDBFF && i + 3 < len) {
        char32_t lo = static_cast<char32_t>(buf[static_cast<std::size_t>(i) + 2] |
                                            (buf[static_cast<std::size_t>(i) + 3] << 8));
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
          i += 2;
        } else {
          c = 0xFFFD;
        }
      } else {
        c = 0xFFFD;
      }
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool has_printer_interface(libusb_device* dev) {
  libusb_device_descriptor dd{};
  if (libusb_get_device_descriptor(dev, &dd) != 0) return false;
  for (std::uint8_t c = 0; c < dd.bNumConfigurations; ++c) {
    libusb_config_descriptor* cfg = nullptr;
    if (libusb_get_config_descriptor(dev, c, &cfg) != 0) continue;
    bool found = false;
    for (int i = 0; i < cfg->bNumInterfaces && !found; ++i) {
      const auto& itf = cfg->interface[i];
      for (int a = 0; a < itf.num_altsetting && !found; ++a) {
        found = itf.altsetting[a].bInterfaceClass == kPrinterClass;
      }
    }
    libusb_free_config_descriptor(cfg);
    if (found) return true;
  }
  return false;
}

UsbDeviceInfo describe_device(libusb_device* dev, const libusb_device_descriptor& dd) {
  UsbDeviceInfo info;
  info.vendor_id = dd.idVendor;
  info.product_id = dd.idProduct;
  info.has_printer_interface = has_printer_interface(dev);
  std::string dir = sysfs_dir(dev);
  auto m = read_sysfs(dir, "manufacturer");
  auto p = read_sysfs(dir, "product");
  auto s = read_sysfs(dir, "serial");
  bool missing = (!m && dd.iManufacturer) || (!p && dd.iProduct) || (!s && dd.iSerialNumber);
  if (missing && (info.has_printer_interface || usb_vendor_label(dd.idVendor))) {
    libusb_device_handle* h = nullptr;
    if (libusb_open(dev, &h) == 0) {
      if (!m) m = read_string_descriptor(h, dd.iManufacturer);
      if (!p) p = read_string_descriptor(h, dd.iProduct);
      if (!s) s = read_string_descriptor(h, dd.iSerialNumber);
      libusb_close(h);
    }
  }
  info.manufacturer = m.value_or("");
  info.product = p.value_or("");
  info.serial_number = s.value_or("");
  return info;
}

// An opened device with its context; closes both when dropped.
struct OpenDevice {
  Context ctx;
  libusb_device_handle* handle = nullptr;
  OpenDevice() = default;
  OpenDevice(OpenDevice&& o) noexcept : ctx(std::move(o.ctx)), handle(o.handle) {
    o.handle = nullptr;
  }
  OpenDevice& operator=(OpenDevice&&) = delete;
  ~OpenDevice() {
    if (handle) libusb_close(handle);
  }
};

Result<OpenDevice> open_usb_device(std::uint16_t vendor_id, std::uint16_t product_id) {
  auto ctx = new_context();
  if (!ctx) return ctx.error();
  libusb_device** raw = nullptr;
  ssize_t n = libusb_get_device_list(ctx->get(), &raw);
  if (n < 0) return Error{usb_error(static_cast<int>(n))};
  DeviceList list(raw, n);
  for (libusb_device* dev : list.devices()) {
    libusb_device_descriptor dd{};
    if (libusb_get_device_descriptor(dev, &dd) != 0) continue;
    if (dd.idVendor != vendor_id || dd.idProduct != product_id) continue;
    OpenDevice out;
    int rc = libusb_open(dev, &out.handle);
    if (rc != 0) return Error{"Failed to open USB device: " + usb_error(rc)};
    out.ctx = std::move(ctx).value();
    return out;
  }
  return Error{"USB device not found"};
}

bool ids_valid(std::uint32_t v, std::uint32_t p) {
  return v >= 1 && v <= 65535 && p >= 1 && p <= 65535;
}

}  // namespace

std::optional<std::string> usb_vendor_label(std::uint16_t vendor_id) {
  for (const auto& v : kVendorLabels) {
    if (v.id == vendor_id) return std::string(v.label);
  }
  return std::nullopt;
}

std::optional<json> usb_printer_entry(const UsbDeviceInfo& d) {
  auto label = usb_vendor_label(d.vendor_id);
  if (!label && !d.has_printer_interface) return std::nullopt;
  std::string product = !d.product.empty() ? d.product : label.value_or("");
  std::string name;
  if (!d.manufacturer.empty() && !product.empty()) {
    name = d.manufacturer + " " + product;
  } else if (!d.manufacturer.empty()) {
    name = d.manufacturer;
  } else if (!product.empty()) {
    name = product;
  } else {
    name = "USB Printer " + hex4(d.vendor_id) + ":" + hex4(d.product_id);
  }
  return json{{"vendor_id", d.vendor_id},
              {"product_id", d.product_id},
              {"vendor_id_hex", "0x" + hex4(d.vendor_id)},
              {"product_id_hex", "0x" + hex4(d.product_id)},
              {"name", name},
              {"manufacturer", d.manufacturer},
              {"serial_number", d.serial_number}};
}

std::size_t usb_buffer_size(std::size_t job_bytes, std::size_t max_packet) {
  std::size_t size = std::clamp<std::size_t>(job_bytes, 64, 65536);
  std::size_t packets = (size + max_packet - 1) / max_packet;
  return std::max<std::size_t>(packets, 1) * max_packet;
}

json list_usb_printers() {
  json out = json::array();
  auto ctx = new_context();
  if (!ctx) return out;
  libusb_device** raw = nullptr;
  ssize_t n = libusb_get_device_list(ctx->get(), &raw);
  if (n < 0) return out;
  DeviceList list(raw, n);
  for (libusb_device* dev : list.devices()) {
    libusb_device_descriptor dd{};
    if (libusb_get_device_descriptor(dev, &dd) != 0) continue;
    if (auto entry = usb_printer_entry(describe_device(dev, dd))) out.push_back(std::move(*entry));
  }
  return out;
}

bool usb_device_present(std::uint32_t vendor_id, std::uint32_t product_id) {
  if (!ids_valid(vendor_id, product_id)) return false;
  return open_usb_device(static_cast<std::uint16_t>(vendor_id),
                         static_cast<std::uint16_t>(product_id))
      .ok();
}

PrintResponse print_via_usb(std::uint32_t vendor_id, std::uint32_t product_id,
                            std::span<const std::uint8_t> job) {
  if (!ids_valid(vendor_id, product_id)) {
    return PrintResponse::fail("USB vendor_id and product_id are required");
  }
  auto dev = open_usb_device(static_cast<std::uint16_t>(vendor_id),
                             static_cast<std::uint16_t>(product_id));
  if (!dev) return PrintResponse::fail(dev.error_text());
  libusb_device_handle* h = dev->handle;
  libusb_device* d = libusb_get_device(h);

  int number = 0;
  libusb_config_descriptor* first = nullptr;
  if (libusb_get_config_descriptor(d, 0, &first) == 0) {
    bool found = false;
    for (int i = 0; i < first->bNumInterfaces && !found; ++i) {
      const auto& itf = first->interface[i];
      for (int a = 0; a < itf.num_altsetting && !found; ++a) {
        if (itf.altsetting[a].bInterfaceClass == kPrinterClass) {
          number = itf.altsetting[a].bInterfaceNumber;
          found = true;
        }
      }
    }
    libusb_free_config_descriptor(first);
  }

  // The kernel's printer driver holds the interface when it is bound: it is
  // detached for the job and given back when the interface is released.
  libusb_set_auto_detach_kernel_driver(h, 1);
  int rc = libusb_claim_interface(h, number);
  if (rc != 0) {
    return PrintResponse::fail("Failed to claim interface " + std::to_string(number) + ": " +
                               usb_error(rc));
  }
  struct Release {
    libusb_device_handle* h;
    int n;
    ~Release() { libusb_release_interface(h, n); }
  } release{h, number};

  libusb_config_descriptor* active = nullptr;
  if (libusb_get_active_config_descriptor(d, &active) != 0) {
    return PrintResponse::fail("No interface descriptor available");
  }
  const libusb_interface_descriptor* itf = nullptr;
  for (int i = 0; i < active->bNumInterfaces && !itf; ++i) {
    const auto& alts = active->interface[i];
    if (alts.num_altsetting > 0 && alts.altsetting[0].bInterfaceNumber == number) {
      itf = &alts.altsetting[0];
    }
  }
  if (itf == nullptr) {
    libusb_free_config_descriptor(active);
    return PrintResponse::fail("No interface descriptor available");
  }
  std::optional<std::pair<std::uint8_t, std::size_t>> endpoint;
  for (int e = 0; e < itf->bNumEndpoints; ++e) {
    const auto& ep = itf->endpoint[e];
    if ((ep.bmAttributes & 0x03) == LIBUSB_TRANSFER_TYPE_BULK &&
        (ep.bEndpointAddress & 0x80) == LIBUSB_ENDPOINT_OUT) {
      endpoint.emplace(ep.bEndpointAddress, static_cast<std::size_t>(ep.wMaxPacketSize & 0x7FF));
      break;
    }
  }
  libusb_free_config_descriptor(active);
  if (!endpoint) return PrintResponse::fail("No bulk OUT endpoint found");
  if (endpoint->second == 0) {
    return PrintResponse::fail("Failed to open endpoint: the endpoint reports a packet size of 0");
  }

  const std::size_t buffer = usb_buffer_size(job.size(), endpoint->second);
  // Whole buffers go out as they fill; the rest is the final flush.
  auto transfer = [&](std::span<const std::uint8_t> part) -> Result<void> {
    std::size_t done = 0;
    while (done < part.size()) {
      int sent = 0;
      int r =
          libusb_bulk_transfer(h, endpoint->first, const_cast<std::uint8_t*>(part.data() + done),
                               static_cast<int>(part.size() - done), &sent, kNoTimeLimit);
      if (sent > 0) done += static_cast<std::size_t>(sent);
      if (r != 0) return Error{usb_error(r)};
      if (sent <= 0) return Error{usb_error(LIBUSB_ERROR_IO)};
    }
    return ok_result();
  };
  std::size_t full = job.size() / buffer * buffer;
  for (std::size_t off = 0; off < full; off += buffer) {
    if (auto w = transfer(job.subspan(off, buffer)); !w) {
      return PrintResponse::fail("Write failed: " + w.error_text());
    }
  }
  if (full < job.size()) {
    if (auto f = transfer(job.subspan(full)); !f) {
      return PrintResponse::fail("Flush failed: " + f.error_text());
    }
  }
  return PrintResponse::ok("Print job sent successfully (" + std::to_string(job.size()) +
                           " bytes)");
}

}  // namespace zelvik::printer
