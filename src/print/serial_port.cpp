#include "print/serial_port.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "print/print_request.h"
#include "print/serial_speed.h"
#include "runtime/os_error.h"

namespace zelvik::printer {

using namespace std::chrono_literals;

namespace {

std::mutex g_dir_mutex;
std::string g_dir = "/dev";

std::string device_dir() {
  std::lock_guard lock(g_dir_mutex);
  return g_dir;
}

bool has_serial_prefix(const std::string& name) {
  for (const char* p : {"ttyS", "ttyUSB", "ttyACM"}) {
    std::string prefix = p;
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                    [](char c) { return c >= '0' && c <= '9'; })) {
      return true;
    }
  }
  return false;
}

bool is_char_device(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// /dev/ttyS0..31 exist on every PC whether or not a UART is behind them; the
// kernel reports a port type of 0 for the empty ones.
bool uart_present(const std::string& name) {
  std::ifstream in("/sys/class/tty/" + name + "/type");
  int type = 0;
  return in && (in >> type) && type != 0;
}

bool listed(const std::string& dir, const std::string& name) {
  if (!has_serial_prefix(name) || !is_char_device(dir + "/" + name)) return false;
  if (dir == "/dev" && name.rfind("ttyS", 0) == 0) return uart_present(name);
  return true;
}

// The termios constant for a rate, when there is one.
std::optional<speed_t> speed_constant(std::uint32_t baud) {
  static constexpr std::pair<std::uint32_t, speed_t> kRates[] = {
      {50, B50},           {75, B75},           {110, B110},         {134, B134},
      {150, B150},         {200, B200},         {300, B300},         {600, B600},
      {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
      {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
      {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000},
  };
  for (auto [rate, constant] : kRates) {
    if (rate == baud) return constant;
  }
  return std::nullopt;
}

}  // namespace

void set_serial_device_dir(std::string dir) {
  std::lock_guard lock(g_dir_mutex);
  g_dir = std::move(dir);
}

std::vector<PortEntry> list_serial_ports() {
  std::string dir = device_dir();
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (listed(dir, name)) names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<PortEntry> out;
  for (const auto& n : names) out.push_back({dir + "/" + n, dir + "/" + n});
  return out;
}

namespace {

Error not_a_serial_port(const std::string& name) {
  // Built by appending: GCC 12 at -O3 warns falsely about the overlap of
  // "'" + a temporary string.
  std::string text = "'";
  text += echo_field(name);
  text += "' is not a serial port of this machine";
  return Error{text};
}

}  // namespace

Result<UniqueFd> open_serial_port(const std::string& name, std::uint32_t baud) {
  std::string dir = device_dir();
  auto slash = name.rfind('/');
  if (slash == std::string::npos || name.substr(0, slash) != dir ||
      !has_serial_prefix(name.substr(slash + 1))) {
    return not_a_serial_port(name);
  }
  const std::uint32_t rate = baud == 0 ? 9600 : baud;
  const std::optional<speed_t> constant = speed_constant(rate);

  UniqueFd fd(::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISCHR(st.st_mode)) return not_a_serial_port(name);
  if (::ioctl(fd.get(), TIOCEXCL) != 0 && errno != ENOTTY) return os_error(errno);

  termios tio{};
  if (::tcgetattr(fd.get(), &tio) != 0) return os_error(errno);
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 20;  // reads give up after 2 s
  if (constant) {
    if (::cfsetispeed(&tio, *constant) != 0 || ::cfsetospeed(&tio, *constant) != 0) {
      return os_error(errno);
    }
    // The input speed follows the output speed: a numeric input speed that an
    // earlier user of the port left (bits the C library passes through
    // untouched) would stay in force otherwise.
    tio.c_cflag &= ~static_cast<tcflag_t>(CIBAUD);
  }
  if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0) return os_error(errno);
  // Any other rate (300 has a constant, 14400 has none) is set as a number.
  if (!constant) {
    if (auto set = set_serial_speed(fd.get(), rate); !set) return set.error();
  }
  return fd;
}

PrintResponse print_via_serial(const PrintRequest& request, std::span<const std::uint8_t> job) {
  if (request.serial_port.empty()) return PrintResponse::fail("Serial port is required");
  std::string last_error;
  std::optional<UniqueFd> port;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto r = open_serial_port(request.serial_port, request.baud_rate);
    if (r) {
      port.emplace(std::move(r).value());
      break;
    }
    last_error = r.error_text();
    if (attempt < 3) std::this_thread::sleep_for(500ms);
  }
  if (!port)
    return PrintResponse::fail("Failed to open serial port after 3 attempts: " + last_error);
  if (auto w = write_all(port->get(), job, 2s); !w)
    return PrintResponse::fail("Write failed: " + w.error_text());
  std::this_thread::sleep_for(20ms);
  return PrintResponse::ok(sent_message(job.size()));
}

}  // namespace zelvik::printer
