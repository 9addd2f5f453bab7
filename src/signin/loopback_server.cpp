#include "signin/loopback_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <list>
#include <thread>

#include "runtime/os_error.h"
#include "runtime/secret.h"

namespace zelvik::auth {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == asio::error::get_system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

// Accept failures that concern one connection or a passing shortage of
// resources; the server keeps listening after them.
bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::try_again ||
         ec == asio::error::interrupted || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec.value() == EPERM;
}

using RequestParser = http::request_parser<http::string_body>;

// The parser of a connection's next request, with the server's limits.
void apply_limits(RequestParser& parser, const ServerLimits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(limits.header_limit));
  parser.body_limit(limits.body_limit);
}

}  // namespace

Result<std::optional<RequestHead>> read_request(std::string_view bytes,
                                                const ServerLimits& limits) {
  RequestParser parser;
  apply_limits(parser, limits);
  parser.eager(true);
  boost::system::error_code ec;
  while (!bytes.empty() && !parser.is_done()) {
    std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == http::error::need_more) {
      if (used == 0) return std::optional<RequestHead>();
      ec = {};
    }
    if (ec) return Error{ec.message()};
    if (used == 0) break;
    bytes.remove_prefix(used);
  }
  if (!parser.is_done()) return std::optional<RequestHead>();
  auto req = parser.release();
  return std::optional<RequestHead>(RequestHead{std::string(req.method_string()),
                                                std::string(req.target()), req.version(),
                                                req.keep_alive()});
}

namespace detail {

struct Queued {
  std::shared_ptr<Connection> conn;
  std::string method;
  std::string target;
  unsigned version;
  bool keep_alive;
};

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  explicit ServerCore(ServerLimits l) : acceptor(io), retry_timer(io), limits(l) {}
  ~ServerCore();

  void start_accept();
  void on_accept(const boost::system::error_code& ec, tcp::socket socket);
  bool make_room();
  void forget(const std::shared_ptr<Connection>& c);
  // Runs the io_context until `done()` holds or the deadline passes.
  template <class Pred>
  void run_until(Pred done, Clock::time_point deadline);
  void shutdown();

  // Declared first so that it is destroyed last.
  asio::io_context io;
  tcp::acceptor acceptor;
  asio::steady_timer retry_timer;
  ServerLimits limits;
  std::deque<Queued> queue;
  std::list<std::shared_ptr<Connection>> connections;  // oldest first
  std::optional<std::string> fatal;                    // the listening socket failed
  bool stopping = false;
};

struct Connection : std::enable_shared_from_this<Connection> {
  enum class State { reading, queued, writing, closed };

  Connection(ServerCore* c, tcp::socket s) : core(c), stream(std::move(s)) {}

  void read_next();
  void on_read(const boost::system::error_code& ec);
  void reject_malformed();
  void close();

  ServerCore* core;  // the core owns every connection and outlives its handlers
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::optional<RequestParser> parser;
  std::optional<http::response<http::string_body>> response;
  State state = State::reading;
};

void Connection::read_next() {
  if (core->stopping) return close();
  state = State::reading;
  parser.emplace();
  apply_limits(*parser, core->limits);
  stream.expires_after(core->limits.request_timeout);
  http::async_read(stream, buffer, *parser,
                   [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                     self->on_read(ec);
                   });
}

void Connection::on_read(const boost::system::error_code& ec) {
  if (state == State::closed) return;
  if (ec) {
    // A request that is not HTTP, or exceeds the limits, gets a short answer
    // and the connection is closed; a client that went away or sent nothing
    // in time is simply closed.
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return reject_malformed();
    }
    return close();
  }
  stream.expires_never();
  auto req = parser->release();
  parser.reset();
  state = State::queued;
  core->queue.push_back(Queued{shared_from_this(), std::string(req.method_string()),
                               std::string(req.target()), req.version(), req.keep_alive()});
}

void Connection::reject_malformed() {
  state = State::writing;
  response.emplace(http::status::bad_request, 11);
  response->set(http::field::content_type, kPlainTextType);
  response->set(http::field::connection, "close");
  response->body() = "Bad Request";
  response->prepare_payload();
  stream.expires_after(core->limits.write_timeout);
  http::async_write(stream, *response,
                    [self = shared_from_this()](const boost::system::error_code&, std::size_t) {
                      self->close();
                    });
}

void Connection::close() {
  if (state == State::closed) return;
  state = State::closed;
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
  core->forget(shared_from_this());
}

ServerCore::~ServerCore() {
  stopping = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
}

void ServerCore::start_accept() {
  if (stopping) return;
  acceptor.async_accept(
      [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket s) {
        self->on_accept(ec, std::move(s));
      });
}

void ServerCore::on_accept(const boost::system::error_code& ec, tcp::socket socket) {
  if (stopping || ec == asio::error::operation_aborted) return;
  if (ec) {
    if (!transient_accept_error(ec)) {
      fatal = error_text(ec);
      return;
    }
    // Out of descriptors and the like: try again shortly instead of spinning.
    retry_timer.expires_after(std::chrono::milliseconds(20));
    retry_timer.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
      if (!e) self->start_accept();
    });
    return;
  }
  if (!make_room()) {
    // Every open connection carries a request that is still being answered.
    boost::system::error_code ignored;
    socket.close(ignored);
    return start_accept();
  }
  auto conn = std::make_shared<Connection>(this, std::move(socket));
  connections.push_back(conn);
  conn->read_next();
  start_accept();
}

// Keeps the number of open connections within the limit by closing the oldest
// connection that is only waiting for a request (an idle pre-connection or a
// keep-alive connection), never one whose request is queued or being answered;
// false when there is no such connection to close.
bool ServerCore::make_room() {
  while (connections.size() >= limits.max_connections) {
    std::shared_ptr<Connection> victim;
    for (auto& c : connections) {
      if (c->state == Connection::State::reading) {
        victim = c;
        break;
      }
    }
    if (!victim) return false;
    victim->close();  // removes it from the list
  }
  return true;
}

void ServerCore::forget(const std::shared_ptr<Connection>& c) { connections.remove(c); }

template <class Pred>
void ServerCore::run_until(Pred done, Clock::time_point deadline) {
  if (io.stopped()) io.restart();
  while (!done()) {
    if (Clock::now() >= deadline) return;
    if (io.run_one_until(deadline) == 0) {
      if (Clock::now() >= deadline) return;
      // Nothing left to run (the listening socket has failed): wait out the slice.
      if (io.stopped()) {
        std::this_thread::sleep_until(deadline);
        return;
      }
    }
  }
}

void ServerCore::shutdown() {
  if (stopping) return;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  retry_timer.cancel();
  // Requests still waiting for an answer get the empty status 500.
  while (!queue.empty()) {
    Queued q = std::move(queue.front());
    queue.pop_front();
    HttpRequest(shared_from_this(), std::move(q.conn), std::move(q.method), std::move(q.target),
                q.version, false);
  }
  stopping = true;
  while (!connections.empty()) connections.front()->close();
  // Let the cancelled operations finish so that no handler outlives the core.
  io.restart();
  io.poll();
}

}  // namespace detail

// --- HttpRequest ----------------------------------------------------------

HttpRequest::HttpRequest(std::shared_ptr<detail::ServerCore> core,
                         std::shared_ptr<detail::Connection> conn, std::string method,
                         std::string target, unsigned version, bool keep_alive)
    : core_(std::move(core)),
      conn_(std::move(conn)),
      method_(std::move(method)),
      target_(std::move(target)),
      version_(version),
      keep_alive_(keep_alive) {}

HttpRequest::HttpRequest(HttpRequest&& o) noexcept
    : core_(std::move(o.core_)),
      conn_(std::move(o.conn_)),
      method_(std::move(o.method_)),
      target_(std::move(o.target_)),
      version_(o.version_),
      keep_alive_(o.keep_alive_),
      answered_(o.answered_) {
  o.answered_ = true;
}

HttpRequest& HttpRequest::operator=(HttpRequest&& o) noexcept {
  if (this != &o) {
    if (!answered_) (void)respond(500, "", "");
    core_ = std::move(o.core_);
    conn_ = std::move(o.conn_);
    method_ = std::move(o.method_);
    target_ = std::move(o.target_);
    version_ = o.version_;
    keep_alive_ = o.keep_alive_;
    answered_ = o.answered_;
    o.answered_ = true;
  }
  return *this;
}

HttpRequest::~HttpRequest() {
  if (!answered_) (void)respond(500, "", "");
  wipe(target_);  // a callback target carries an authorization code
}

Result<void> HttpRequest::respond(unsigned status, std::string_view body,
                                  std::string_view content_type) {
  if (answered_) return Error{"request already answered"};
  answered_ = true;
  if (!core_ || !conn_ || conn_->state != detail::Connection::State::queued) {
    return Error{"connection closed"};
  }
  auto conn = conn_;
  auto& res = conn->response.emplace();
  res.result(status);
  res.version(version_);
  if (!content_type.empty()) res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-store");
  bool keep = keep_alive_ && !core_->stopping;
  res.keep_alive(keep);
  res.body().assign(body.data(), body.size());
  res.prepare_payload();
  // A HEAD answer announces the length but carries no body.
  if (method_ == "HEAD") res.body().clear();

  conn->state = detail::Connection::State::writing;
  bool done = false;
  boost::system::error_code result;
  conn->stream.expires_after(core_->limits.write_timeout);
  http::async_write(conn->stream, res,
                    [conn, keep, &done, &result](const boost::system::error_code& ec, std::size_t) {
                      done = true;
                      result = ec;
                      if (conn->state == detail::Connection::State::closed) return;
                      conn->stream.expires_never();
                      if (ec || !keep) {
                        conn->close();
                      } else {
                        conn->read_next();
                      }
                    });
  core_->run_until([&] { return done; },
                   Clock::now() + core_->limits.write_timeout + std::chrono::milliseconds(100));
  if (!done) {
    // The stream's own deadline normally fires first; never leave the handler
    // pointing at this frame.
    conn->close();
    core_->run_until([&] { return done; }, Clock::now() + std::chrono::seconds(1));
    if (!done) {
      core_->io.restart();
      while (!done) core_->io.run_one();
    }
    return Error{"answer not sent in time"};
  }
  if (result) return Error{error_text(result)};
  return {};
}

// --- LoopbackServer -------------------------------------------------------

LoopbackServer::LoopbackServer(std::shared_ptr<detail::ServerCore> core) : core_(std::move(core)) {}
LoopbackServer::LoopbackServer(LoopbackServer&&) noexcept = default;
LoopbackServer& LoopbackServer::operator=(LoopbackServer&& o) noexcept {
  if (this != &o) {
    close();
    core_ = std::move(o.core_);
  }
  return *this;
}
LoopbackServer::~LoopbackServer() { close(); }

void LoopbackServer::close() {
  if (core_) {
    core_->shutdown();
    core_.reset();
  }
}

std::variant<LoopbackServer, BindFailure> LoopbackServer::bind(std::string_view address,
                                                               ServerLimits limits) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return BindFailure{false, "invalid socket address syntax"};
  boost::system::error_code ec;
  auto ip = asio::ip::make_address_v4(std::string(address.substr(0, colon)), ec);
  unsigned port = 0;
  auto port_text = address.substr(colon + 1);
  if (ec || port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string_view::npos ||
      (port = static_cast<unsigned>(std::stoul(std::string(port_text)))) > 65535) {
    return BindFailure{false, "invalid socket address syntax"};
  }
  auto core = std::make_shared<detail::ServerCore>(limits);
  tcp::endpoint ep(ip, static_cast<std::uint16_t>(port));
  auto fail = [&](const boost::system::error_code& e) {
    return BindFailure{e == asio::error::address_in_use, error_text(e)};
  };
  core->acceptor.open(ep.protocol(), ec);
  if (ec) return fail(ec);
  // Lets the port be bound again at once while closed callback connections
  // linger in TIME_WAIT; a second listener on the port is still refused.
  core->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail(ec);
  core->acceptor.bind(ep, ec);
  if (ec) return fail(ec);
  core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  core->start_accept();
  return LoopbackServer(std::move(core));
}

Result<std::optional<HttpRequest>> LoopbackServer::receive(std::chrono::milliseconds timeout) {
  auto& core = *core_;
  auto deadline = Clock::now() + timeout;
  // Let ready work (new connections, finished reads) run even with a zero slice.
  if (core.queue.empty()) {
    if (core.io.stopped()) core.io.restart();
    core.io.poll();
  }
  core.run_until([&] { return !core.queue.empty() || core.fatal.has_value(); }, deadline);
  if (!core.queue.empty()) {
    detail::Queued q = std::move(core.queue.front());
    core.queue.pop_front();
    return std::optional<HttpRequest>(HttpRequest(core_, std::move(q.conn), std::move(q.method),
                                                  std::move(q.target), q.version, q.keep_alive));
  }
  if (core.fatal) return Error{*core.fatal};
  return std::optional<HttpRequest>();
}

std::uint16_t LoopbackServer::port() const {
  boost::system::error_code ec;
  auto ep = core_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

}  // namespace zelvik::auth
