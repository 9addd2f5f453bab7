#include "signin/loopback_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "test_support.h"

namespace zelvik::auth {
namespace {

using namespace std::chrono_literals;

LoopbackServer bind_ok(std::string_view address, ServerLimits limits = {}) {
  auto b = LoopbackServer::bind(address, limits);
  if (!std::holds_alternative<LoopbackServer>(b)) {
    ADD_FAILURE() << std::get<BindFailure>(b).text;
    std::abort();
  }
  return std::move(std::get<LoopbackServer>(b));
}

// A raw client socket, for clients that curl cannot play (idle, slow, broken).
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { close(fd_); }
  bool connected() const { return connected_; }
  void send_text(const std::string& s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // True when the peer closes this connection within 10 s; false when it is
  // still open then.
  bool closed_by_peer() {
    char c;
    for (;;) {
      ssize_t n = recv(fd_, &c, 1, 0);
      if (n == 0) return true;
      if (n < 0 && errno == ECONNRESET) return true;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;  // the receive time limit passed
    }
  }
  // Everything until the peer closes (or 10 s pass).
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Serves a server on its own thread the way the flows do: receive in short
// slices and answer each request.
class Serving {
 public:
  using Handler = std::function<void(HttpRequest&)>;
  Serving(LoopbackServer server, Handler h)
      : server_(std::move(server)), port_(server_.port()), handler_(std::move(h)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        auto r = server_.receive(50ms);
        if (!r) continue;
        if (!r->has_value()) continue;
        {
          std::lock_guard l(m_);
          seen_.push_back((*r)->method() + " " + (*r)->target());
        }
        handler_(**r);
      }
    });
  }
  ~Serving() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }
  std::vector<std::string> seen() {
    std::lock_guard l(m_);
    return seen_;
  }

 private:
  LoopbackServer server_;
  int port_;
  Handler handler_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

void echo(HttpRequest& r) { (void)r.respond(200, "ok " + r.target()); }

TEST(LoopbackServer, BindRefusesABusyPortAndFreesItWhenDropped) {
  auto first = bind_ok("127.0.0.1:0");
  std::string address = "127.0.0.1:" + std::to_string(first.port());
  auto second = LoopbackServer::bind(address);
  ASSERT_TRUE(std::holds_alternative<BindFailure>(second));
  EXPECT_TRUE(std::get<BindFailure>(second).address_in_use);
  EXPECT_EQ(std::get<BindFailure>(second).text, "Address already in use (os error 98)");

  // Leave a finished connection behind (TIME_WAIT on the server side) and drop.
  {
    Serving s(std::move(first), echo);
    EXPECT_EQ(test::curl_status(test::shell_quote(s.url("/x"))), "200");
  }
  EXPECT_TRUE(std::holds_alternative<LoopbackServer>(LoopbackServer::bind(address)));

  auto bad = LoopbackServer::bind("localhost:1");
  ASSERT_TRUE(std::holds_alternative<BindFailure>(bad));
  EXPECT_FALSE(std::get<BindFailure>(bad).address_in_use);
  auto foreign = LoopbackServer::bind("192.0.2.1:0");
  ASSERT_TRUE(std::holds_alternative<BindFailure>(foreign));
  EXPECT_FALSE(std::get<BindFailure>(foreign).address_in_use);
  EXPECT_EQ(std::get<BindFailure>(foreign).text, "Cannot assign requested address (os error 99)");
}

TEST(LoopbackServer, IdleAndSlowConnectionsDoNotHoldUpOthers) {
  Serving s(bind_ok("127.0.0.1:0"), echo);
  RawClient idle(s.port());
  RawClient slow(s.port());
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(slow.connected());
  slow.send_text("GET /slow HTTP/1.1\r\nHost: x\r\n");
  test::TempDir tmp;
  EXPECT_EQ(test::curl_status(test::shell_quote(s.url("/callback?a=1")), tmp / "body"), "200");
  EXPECT_EQ(test::read_text(tmp / "body"), "ok /callback?a=1");
  // The slow client finishes later and is served too.
  slow.send_text("Connection: close\r\n\r\n");
  EXPECT_NE(slow.read_all().find("ok /slow"), std::string::npos);
}

TEST(LoopbackServer, KeepAliveConnectionIsServedRequestAfterRequest) {
  Serving s(bind_ok("127.0.0.1:0"), echo);
  test::TempDir tmp;
  // curl reuses one connection for both addresses; the second reports no new connect.
  std::string out = test::run(
      "curl -s --noproxy '*' -o /dev/null -o /dev/null -w '%{http_code}:%{num_connects} ' " +
      test::shell_quote(s.url("/favicon.ico")) + " " + test::shell_quote(s.url("/callback")));
  EXPECT_EQ(out, "200:1 200:0 ");
  EXPECT_EQ(s.seen(), (std::vector<std::string>{"GET /favicon.ico", "GET /callback"}));
}

TEST(LoopbackServer, AnswersCarryTypeLengthAndNoBodyForHead) {
  Serving s(bind_ok("127.0.0.1:0"), [](HttpRequest& r) {
    if (r.target() == "/page") {
      (void)r.respond(200, "<p>ẹ</p>", kHtmlType);
    } else {
      (void)r.respond(400, "nope");
    }
  });
  test::TempDir tmp;
  EXPECT_EQ(test::curl_status(test::shell_quote(s.url("/page")), tmp / "b", tmp / "h"), "200");
  std::string headers = test::read_text(tmp / "h");
  EXPECT_NE(headers.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(headers.find("Content-Length: 10\r\n"), std::string::npos);
  EXPECT_EQ(test::read_text(tmp / "b"), "<p>ẹ</p>");

  EXPECT_EQ(test::curl_status(test::shell_quote(s.url("/other")), tmp / "b", tmp / "h"), "400");
  EXPECT_NE(test::read_text(tmp / "h").find("Content-Type: text/plain; charset=UTF-8\r\n"),
            std::string::npos);

  RawClient head(s.port());
  head.send_text("HEAD /page HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string raw = head.read_all();
  EXPECT_NE(raw.find("Content-Length: 10\r\n"), std::string::npos);
  EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "") << "a HEAD answer has no body";
}

TEST(LoopbackServer, UnansweredRequestsGetAnEmpty500) {
  Serving s(bind_ok("127.0.0.1:0"), [](HttpRequest&) {});
  test::TempDir tmp;
  EXPECT_EQ(test::curl_status(test::shell_quote(s.url("/dropped")), tmp / "b"), "500");
  EXPECT_EQ(test::read_text(tmp / "b"), "");
}

TEST(LoopbackServer, ClosingWithRequestsInFlightAnswersOrClosesEveryConnection) {
  auto server = bind_ok("127.0.0.1:0");
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    clients.back()->send_text("GET /late" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  std::optional<HttpRequest> held;
  for (int i = 0; i < 100 && !held; ++i) {
    auto r = server.receive(20ms);
    if (r && r->has_value()) held = std::move(**r);
  }
  ASSERT_TRUE(held.has_value());
  // The server goes first; the request handle outlives it and is dropped last.
  { LoopbackServer gone = std::move(server); }
  held.reset();
  for (auto& c : clients) {
    std::string raw = c->read_all();
    EXPECT_TRUE(raw.empty() || raw.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0) == 0) << raw;
  }
}

TEST(LoopbackServer, MalformedAndOversizedRequestsAreRefusedAndServingGoesOn) {
  ServerLimits limits;
  limits.header_limit = 1024;
  Serving s(bind_ok("127.0.0.1:0", limits), echo);
  RawClient garbage(s.port());
  garbage.send_text("HELLO THERE\r\n\r\n");
  EXPECT_EQ(garbage.read_all().rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);

  RawClient huge(s.port());
  huge.send_text("GET /x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n");
  EXPECT_EQ(huge.read_all().rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);

  EXPECT_EQ(test::curl_status(test::shell_quote(s.url("/still"))), "200");
  EXPECT_EQ(s.seen(), std::vector<std::string>{"GET /still"});
}

TEST(LoopbackServer, StalledConnectionsAreClosedAfterTheRequestTimeLimit) {
  ServerLimits limits;
  limits.request_timeout = 300ms;
  Serving s(bind_ok("127.0.0.1:0", limits), echo);
  RawClient stalled(s.port());
  stalled.send_text("GET /never-fin");
  EXPECT_EQ(stalled.read_all(), "") << "closed without an answer";
  RawClient idle(s.port());
  EXPECT_EQ(idle.read_all(), "");
  EXPECT_EQ(test::curl_status(test::shell_quote(s.url("/ok"))), "200");
}

TEST(LoopbackServer, ConnectionLimitEvictsTheOldestIdleConnection) {
  for (std::size_t limit : {1u, 2u, 3u}) {
    ServerLimits limits;
    limits.max_connections = limit;
    Serving s(bind_ok("127.0.0.1:0", limits), echo);
    // `limit` idle connections fill the server. Connections are taken in the
    // order they were made, so all of them are in before the next one.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (std::size_t i = 0; i < limit; ++i) idle.push_back(std::make_unique<RawClient>(s.port()));
    RawClient next(s.port());
    next.send_text("GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(next.read_all().find("ok /next"), std::string::npos) << "limit " << limit;
    EXPECT_TRUE(idle.front()->closed_by_peer())
        << "limit " << limit << ": the oldest idle connection made room";
    // Exactly one went: every other idle connection is still served.
    for (std::size_t i = 1; i < idle.size(); ++i) {
      idle[i]->send_text("GET /kept HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      EXPECT_NE(idle[i]->read_all().find("ok /kept"), std::string::npos)
          << "limit " << limit << ", connection " << i;
    }
  }
}

TEST(LoopbackServer, Http10ClosesAfterTheAnswer) {
  Serving s(bind_ok("127.0.0.1:0"), echo);
  RawClient c(s.port());
  c.send_text("GET /old HTTP/1.0\r\n\r\n");
  std::string raw = c.read_all();  // returns because the server closes
  EXPECT_EQ(raw.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << raw;
  EXPECT_NE(raw.find("ok /old"), std::string::npos);
}

}  // namespace
}  // namespace zelvik::auth
