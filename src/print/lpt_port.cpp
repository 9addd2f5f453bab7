#include "print/lpt_port.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "print/print_request.h"
#include "print/tcp_transport.h"
#include "runtime/os_error.h"

namespace zelvik::printer {

using namespace std::chrono_literals;

namespace {

// One job at a time per process on the parallel ports, so that two jobs never
// interleave their bytes on one device.
std::mutex g_lpt_mutex;

bool all_digits(const std::string& s) {
  if (s.empty() || s.size() > 3) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::vector<PortEntry> lpt_port_entries() {
  std::vector<PortEntry> out;
  for (int n = 1; n <= 3; ++n) {
    out.push_back({"LPT" + std::to_string(n), "Parallel Port LPT" + std::to_string(n)});
  }
  return out;
}

Result<std::string> lpt_device_path(const std::string& port) {
  std::string upper;
  for (char c : port) upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  if (!upper.empty() && upper.back() == ':') upper.pop_back();
  if (upper.size() == 4 && upper.compare(0, 3, "LPT") == 0 && upper[3] >= '1' && upper[3] <= '3') {
    return "/dev/lp" + std::to_string(upper[3] - '1');
  }
  const std::string usb = "/dev/usb/lp";
  if (port.size() > usb.size() && port.compare(0, usb.size(), usb) == 0 &&
      all_digits(port.substr(usb.size()))) {
    return port;
  }
  return Error{"Unsupported LPT port '" + echo_field(port) +
               "' (use LPT1, LPT2, LPT3 or /dev/usb/lpN)"};
}

PrintResponse print_via_lpt(const PrintRequest& request, std::span<const std::uint8_t> job) {
  auto path = lpt_device_path(request.lpt_port);
  if (!path) return PrintResponse::fail(path.error_text());

  std::lock_guard lock(g_lpt_mutex);
  std::string last_error;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // Write-only, never created, never a controlling terminal.
    UniqueFd fd(::open(path->c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
      last_error = *path + ": " + last_os_error_text();
    } else {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) {
        last_error = *path + ": " + last_os_error_text();
      } else if (!S_ISCHR(st.st_mode)) {
        return PrintResponse::fail("Failed to print via LPT: " + *path + " is not a device");
      } else {
        auto w = write_all(fd.get(), job, 10s);
        if (w) return PrintResponse::ok(sent_message(job.size()));
        // A job that failed part-way is not sent again: the printer would
        // print the first part twice.
        return PrintResponse::fail("Write failed: " + w.error_text());
      }
    }
    if (attempt < 3) std::this_thread::sleep_for(500ms);
  }
  return PrintResponse::fail("Failed to print via LPT after 3 attempts: " + last_error);
}

}  // namespace zelvik::printer
