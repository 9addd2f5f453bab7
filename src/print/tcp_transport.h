// Raw TCP printing (port 9100 style) and the bounded TCP connect shared with
// the connection test and the network sweep.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "print/print_request.h"
#include "runtime/result.h"
#include "runtime/unique_fd.h"

namespace zelvik::printer {

// Connects a stream socket to `addr` (any family) within `limit`. The
// returned socket is in blocking mode.
Result<UniqueFd> connect_address(const sockaddr* addr, socklen_t len,
                                 std::chrono::milliseconds limit);

// Resolves "{host}:{port}" (an address literal with port is taken as is,
// otherwise the host is looked up), takes the first address only and connects
// to it within `limit`. The returned socket is in blocking mode.
Result<UniqueFd> connect_with_timeout(const std::string& host, std::uint16_t port,
                                      std::chrono::milliseconds limit);

// Writes all bytes within `limit` per wait, without SIGPIPE.
Result<void> send_all(int fd, std::span<const std::uint8_t> bytes, std::chrono::milliseconds limit);

// Writes all bytes to a device file (poll + write), `limit` per wait.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes,
                       std::chrono::milliseconds limit);

// Sends the job to printer_ip:printer_port (9100 when 0). Success only once the
// peer has taken every byte: after the last byte the sending side is shut down
// and the peer's close (or an empty send queue) is awaited, within a bound.
PrintResponse print_via_tcp(const PrintRequest& request, std::span<const std::uint8_t> job);

// The success text shared by every byte-stream transport.
std::string sent_message(std::size_t bytes);

}  // namespace zelvik::printer
