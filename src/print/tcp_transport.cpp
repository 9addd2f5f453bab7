#include "print/tcp_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/os_error.h"

namespace zelvik::printer {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string sent_message(std::size_t bytes) {
  return "Print job sent successfully (" + std::to_string(bytes) + " bytes)";
}

namespace {

// Milliseconds left until `deadline`, never negative.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Parses "a.b.c.d:port" or "[v6]:port" without any lookup.
bool parse_socket_address(const std::string& text, sockaddr_storage& out, socklen_t& len) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  std::string port_text = text.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5) return false;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return false;
  std::memset(&out, 0, sizeof out);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1)
      return false;
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *a6;
    return true;
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return false;
  a4->sin_family = AF_INET;
  a4->sin_port = htons(static_cast<std::uint16_t>(port));
  len = sizeof *a4;
  return true;
}

Result<void> resolve_first(const std::string& text, sockaddr_storage& out, socklen_t& len) {
  if (parse_socket_address(text, out, len)) return ok_result();
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return Error{"invalid socket address"};
  std::string host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return os_error(errno);
    return Error{std::string("failed to lookup address information: ") + gai_strerror(rc)};
  }
  if (res == nullptr) return Error{"no address resolved"};
  std::memcpy(&out, res->ai_addr, res->ai_addrlen);
  len = res->ai_addrlen;
  ::freeaddrinfo(res);
  return ok_result();
}

}  // namespace

Result<UniqueFd> connect_address(const sockaddr* addr, socklen_t len,
                                 std::chrono::milliseconds limit) {
  UniqueFd fd(::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return os_error(errno);
  if (::connect(fd.get(), addr, len) != 0) {
    if (errno != EINPROGRESS) return os_error(errno);
    auto deadline = Clock::now() + limit;
    for (;;) {
      pollfd p{fd.get(), POLLOUT, 0};
      int n = ::poll(&p, 1, remaining_ms(deadline));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return os_error(errno);
      if (n == 0) return os_error(ETIMEDOUT);
      break;
    }
    int err = 0;
    socklen_t el = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &el) != 0) return os_error(errno);
    if (err != 0) return os_error(err);
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return os_error(errno);
  return fd;
}

Result<UniqueFd> connect_with_timeout(const std::string& host, std::uint16_t port,
                                      std::chrono::milliseconds limit) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (auto r = resolve_first(host + ":" + std::to_string(port), addr, len); !r) return r.error();
  return connect_address(reinterpret_cast<const sockaddr*>(&addr), len, limit);
}

Result<void> send_all(int fd, std::span<const std::uint8_t> bytes,
                      std::chrono::milliseconds limit) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) return os_error(ETIMEDOUT);
    ssize_t w = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return os_error(errno);
    }
    done += static_cast<std::size_t>(w);
  }
  return ok_result();
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes,
                       std::chrono::milliseconds limit) {
  // Device files need not support poll (the parallel-port driver reports
  // them always writable), so a busy device is retried in short naps, and
  // `limit` bounds the time without progress.
  std::size_t done = 0;
  auto deadline = Clock::now() + limit;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      deadline = Clock::now() + limit;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) return os_error(errno);
    int left = remaining_ms(deadline);
    if (left == 0) return os_error(ETIMEDOUT);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, std::min(left, 50)) < 0 && errno != EINTR) return os_error(errno);
    if (p.revents & POLLOUT) ::usleep(1000);  // a device that always polls writable
  }
  return ok_result();
}

namespace {

// After the last byte: shut down the sending side, then wait until the peer
// has closed and acknowledged every byte. A reset means the peer did not take
// the job. A peer that closes while bytes are still unacknowledged (it shut
// its side without reading them) has not taken them either: its close counts
// only once the kernel's send queue is empty. When the peer keeps the
// connection open past the bound, the job counts as delivered only if the
// kernel holds no unacknowledged bytes.
Result<void> finish_and_wait(int fd, std::chrono::milliseconds bound) {
  if (::shutdown(fd, SHUT_WR) != 0) return os_error(errno);
  auto deadline = Clock::now() + bound;
  std::uint8_t sink[4096];
  for (bool peer_closed = false; !peer_closed;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error(errno);
    if (n == 0) break;
    ssize_t r = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (r == 0) peer_closed = true;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return os_error(errno);
    }
  }
  for (;;) {
    int pending = 0;
    if (::ioctl(fd, SIOCOUTQ, &pending) != 0) return os_error(errno);
    if (pending <= 0) return ok_result();
    const int left = remaining_ms(deadline);
    if (left == 0) {
      return Error{"the printer did not take the last " + std::to_string(pending) + " bytes"};
    }
    // Acknowledgements raise no event on the socket: look again shortly.
    ::poll(nullptr, 0, std::min(left, 10));
  }
}

}  // namespace

PrintResponse print_via_tcp(const PrintRequest& request, std::span<const std::uint8_t> job) {
  if (request.printer_ip.empty()) return PrintResponse::fail("Printer IP is required");
  std::uint16_t port = request.printer_port == 0 ? 9100 : request.printer_port;
  auto conn = connect_with_timeout(request.printer_ip, port, 3s);
  if (!conn) return PrintResponse::fail("Connection failed: " + conn.error_text());
  if (auto w = send_all(conn->get(), job, 5s); !w) {
    return PrintResponse::fail("Write failed: " + w.error_text());
  }
  if (auto f = finish_and_wait(conn->get(), 10s); !f) {
    return PrintResponse::fail("Write failed: " + f.error_text());
  }
  return PrintResponse::ok(sent_message(job.size()));
}

}  // namespace zelvik::printer
