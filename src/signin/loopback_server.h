// A small HTTP/1.1 server on a loopback address for the browser callbacks of
// sign-in and the Drive picker. It is blocking from the caller's side: the
// owner calls receive() with a time limit and answers each request it gets;
// inside, connections are served asynchronously on the server's own
// io_context, which runs only while the owner is in receive() or respond().
// So an idle browser pre-connection, a keep-alive connection, a stray request
// or a client that sends slowly never keeps another connection waiting.
//
// One thread at a time may use a server; it may be moved between threads.
// Dropping the server closes the port and answers every request that is still
// queued with an empty status 500.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/result.h"

namespace zelvik::auth {

namespace detail {
struct ServerCore;
struct Connection;
}  // namespace detail

struct ServerLimits {
  std::size_t header_limit = 8 * 1024;  // request line and header fields
  std::size_t body_limit = 16 * 1024;   // a body larger than this closes the connection
  // Time to read one whole request on a connection, its idle time included;
  // a connection that has not delivered a request by then is closed.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(5)};
  // At most this many open connections; a new one evicts the oldest idle one.
  std::size_t max_connections = 32;
};

inline constexpr std::string_view kPlainTextType = "text/plain; charset=UTF-8";
inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";

// One received request. Answer it once with respond(); a request dropped
// unanswered is answered with an empty status 500.
class HttpRequest {
 public:
  HttpRequest(std::shared_ptr<detail::ServerCore> core, std::shared_ptr<detail::Connection> conn,
              std::string method, std::string target, unsigned version, bool keep_alive);
  HttpRequest(HttpRequest&&) noexcept;
  HttpRequest& operator=(HttpRequest&&) noexcept;
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;
  ~HttpRequest();

  const std::string& method() const { return method_; }
  // Path and query exactly as the client sent them in the request line.
  const std::string& target() const { return target_; }

  // Sends the answer and waits (bounded by the write limit) until it is out.
  // An empty content type sends no Content-Type field. Fails when the client
  // has gone or the write does not finish in time.
  Result<void> respond(unsigned status, std::string_view body,
                       std::string_view content_type = kPlainTextType);

 private:
  std::shared_ptr<detail::ServerCore> core_;
  std::shared_ptr<detail::Connection> conn_;
  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool answered_ = false;
};

// A request as a connection reads it: method, target, version, keep-alive.
struct RequestHead {
  std::string method;
  std::string target;
  unsigned version = 11;
  bool keep_alive = false;
};

// Reads one request from the start of `bytes` with the parser and the limits
// that every connection of a server uses: the request when it is complete,
// nothing while more bytes are needed, or the parser's error (on which a
// connection answers 400 and closes).
Result<std::optional<RequestHead>> read_request(std::string_view bytes,
                                                const ServerLimits& limits = {});

struct BindFailure {
  bool address_in_use = false;  // another socket already listens on the port
  std::string text;             // the system's text for the failure
};

class LoopbackServer {
 public:
  // Binds and listens on an address text "A.B.C.D:PORT" (numeric only; port 0
  // picks a free port). Nothing is resolved.
  static std::variant<LoopbackServer, BindFailure> bind(std::string_view address,
                                                        ServerLimits limits = {});

  LoopbackServer(LoopbackServer&&) noexcept;
  LoopbackServer& operator=(LoopbackServer&&) noexcept;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer();

  // Waits up to `timeout` for the next complete request. Empty when none came
  // in time; an error when the listening socket itself has failed.
  Result<std::optional<HttpRequest>> receive(std::chrono::milliseconds timeout);

  std::uint16_t port() const;

 private:
  explicit LoopbackServer(std::shared_ptr<detail::ServerCore> core);
  void close();
  std::shared_ptr<detail::ServerCore> core_;
};

}  // namespace zelvik::auth
