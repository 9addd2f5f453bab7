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

speed_t speed_constant(std::uint32_t baud, bool& ok) {
  ok = true;
  switch (baud) {
    case 1200:
      return B1200;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 921600:
      return B921600;
    default:
      ok = false;
      return B9600;
  }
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

Result<UniqueFd> open_serial_port(const std::string& name, std::uint32_t baud) {
  std::string dir = device_dir();
  auto slash = name.rfind('/');
  if (slash == std::string::npos || name.substr(0, slash) != dir ||
      !has_serial_prefix(name.substr(slash + 1))) {
    return Error{"'" + name + "' is not a serial port of this machine"};
  }
  bool known = false;
  speed_t speed = speed_constant(baud == 0 ? 9600 : baud, known);
  if (!known) return Error{"unsupported baud rate " + std::to_string(baud)};

  UniqueFd fd(::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISCHR(st.st_mode)) return Error{"'" + name + "' is not a serial port of this machine"};
  if (::ioctl(fd.get(), TIOCEXCL) != 0 && errno != ENOTTY) return os_error(errno);

  termios tio{};
  if (::tcgetattr(fd.get(), &tio) != 0) return os_error(errno);
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 20;  // reads give up after 2 s
  if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) return os_error(errno);
  if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0) return os_error(errno);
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
