// The HTTPS client against a loopback HTTPS server (https_server.py, a test
// CA): every answer of a table through the blocking exchange and through the
// one driven by libcurl's multi interface on the caller's executor, which
// must agree; connections kept for the next exchange; waits bounded by the
// time limit; and exchanges that end because their caller was cancelled or
// its executor went away.
#include "runtime/https_client.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "runtime/runtime.h"
#include "tests/case_name.h"
#include "tests/shell_quote.h"

#ifndef ZELVIK_RUNTIME_TEST_DIR
#error "ZELVIK_RUNTIME_TEST_DIR must name tests/runtime"
#endif

namespace zelvik::https {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// A test CA, its server certificate for 127.0.0.1, and the server on a free
// port; the server ends with the test process.
class Server {
 public:
  Server() {
    char tmpl[] = "/tmp/zelvik-https-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const std::string cmd =
        "cd " + ::test::shell_quote(dir_.string()) +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
        " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Zelvik test CA' 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
        " -keyout server.key -out server.csr -subj '/CN=127.0.0.1' 2>/dev/null"
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out server.pem -days 2 -extfile ext.cnf 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      ADD_FAILURE() << "the test CA could not be made";
      return;
    }
    const std::string run =
        "exec /usr/bin/python3 " +
        ::test::shell_quote(std::string(ZELVIK_RUNTIME_TEST_DIR) + "/https_server.py") + " " +
        ::test::shell_quote((dir_ / "server.pem").string()) + " " +
        ::test::shell_quote((dir_ / "server.key").string()) + " " + std::to_string(::getpid());
    out_ = ::popen(run.c_str(), "r");
    char line[64] = {0};
    if (!out_ || !std::fgets(line, sizeof line, out_) || std::string(line).rfind("READY ", 0)) {
      ADD_FAILURE() << "the test server did not start";
      return;
    }
    port_ = std::stoi(std::string(line + 6));
  }
  ~Server() {
    // The server ends when its parent (this process) does; the pipe stays.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::shared_ptr<const CaRoots> roots() const {
    auto r = CaRoots::from_file((dir_ / "ca.pem").string());
    return r ? *r : nullptr;
  }

 private:
  fs::path dir_;
  FILE* out_ = nullptr;
  int port_ = 0;
};

Server& server() {
  static Server* s = new Server();
  return *s;
}

ClientOptions options() {
  ClientOptions o;
  o.time_limit = 20s;
  o.max_body = 1u << 20;
  o.extra_roots = server().roots();
  return o;
}

// An io_context run by one thread of the test, like the push task's.
asio::io_context& one_thread() {
  static asio::io_context& io = own_thread_context("test-https");
  return io;
}

template <class T>
T run_on(asio::any_io_executor ex, asio::awaitable<T> a) {
  auto fut = asio::co_spawn(ex, std::move(a), asio::use_future);
  if (fut.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the exchange did not end";
    std::abort();
  }
  return fut.get();
}

Response async_exchange(std::shared_ptr<Client> client, Request r,
                        asio::any_io_executor ex = one_thread().get_executor()) {
  return run_on(ex, perform_async(std::move(client), std::move(r)));
}

// The exchange and what the client saw: status, failure, body.
struct Row {
  std::string label;
  std::string path;
  Method method = Method::kGet;
  std::string body;
  long max_redirects = 0;
  bool read_error_body = true;
  bool refuse_declared_oversize = false;
  bool own_roots = true;  // false: the system store only (the test CA unknown)
  Failure failure;
  long status;
  std::string want_body;  // "" with a failure; "<port>" stands for any port
};

class HttpsTable : public ::testing::TestWithParam<Row> {};

bool body_matches(const std::string& got, const std::string& want) {
  const auto at = want.find("<port>");
  if (at == std::string::npos) return got == want;
  return got.rfind(want.substr(0, at), 0) == 0 && got.size() > at &&
         got.find_first_not_of("0123456789", at) == std::string::npos;
}

TEST_P(HttpsTable, BlockingAndMultiDrivenExchangesAgree) {
  const Row& row = GetParam();
  ClientOptions o = options();
  o.max_redirects = row.max_redirects;
  o.refuse_declared_oversize = row.refuse_declared_oversize;
  if (!row.own_roots) o.extra_roots.reset();
  auto make = [&] {
    Request r;
    r.url = server().url(row.path);
    r.method = row.method;
    r.body = row.body;
    r.read_error_body = row.read_error_body;
    r.headers.emplace_back("X-Test: marked");
    return r;
  };
  auto blocking_client = std::make_shared<Client>(o);
  const Response blocking = blocking_client->perform(make());
  // The multi-driven exchange on one thread, and on a strand of several.
  auto client = std::make_shared<Client>(o);
  const Response one = async_exchange(client, make());
  auto strand = asio::make_strand(Runtime::get().io());
  const Response many = async_exchange(client, make(), strand);
  for (const Response* r : {&blocking, &one, &many}) {
    const char* which = r == &blocking ? "blocking" : r == &one ? "one thread" : "strand";
    EXPECT_EQ(r->failure, row.failure) << which << ": " << r->error << " / " << r->detail;
    EXPECT_EQ(r->status, row.status) << which;
    EXPECT_TRUE(body_matches(r->body, row.want_body)) << which << ": " << r->body;
  }
  EXPECT_EQ(one.error, blocking.error);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HttpsTable,
    ::testing::Values(Row{"ok", "/status/200", Method::kGet, "", 0, true, false, true,
                          Failure::kNone, 200, "200 <port>"},
                      Row{"post echo", "/echo", Method::kPost, "a=1&b=2", 0, true, false, true,
                          Failure::kNone, 200, "marked a=1&b=2"},
                      Row{"error status with its body", "/status/404", Method::kGet, "", 0, true,
                          false, true, Failure::kNone, 404, "404 <port>"},
                      Row{"error status ends at its head", "/status/503", Method::kGet, "", 0,
                          false, false, true, Failure::kErrorStatus, 503, ""},
                      Row{"body over the cap", "/big", Method::kGet, "", 0, true, false, true,
                          Failure::kTooLarge, 200, ""},
                      Row{"declared body over the cap", "/big", Method::kGet, "", 0, true, true,
                          true, Failure::kTooLarge, 200, ""},
                      Row{"chunked body over the cap", "/big-chunked", Method::kGet, "", 0, true,
                          false, true, Failure::kTooLarge, 200, ""},
                      Row{"redirect is the answer", "/redirect-https", Method::kGet, "", 0, true,
                          false, true, Failure::kNone, 302, ""},
                      Row{"redirect to https followed", "/redirect-https", Method::kGet, "", 3,
                          true, false, true, Failure::kNone, 200, "200 <port>"},
                      Row{"redirect to http refused", "/redirect-http", Method::kGet, "", 3, true,
                          false, true, Failure::kRedirectRefused, 302, ""},
                      Row{"too many redirects", "/redirect-loop", Method::kGet, "", 2, true, false,
                          true, Failure::kBody, 302, ""},
                      Row{"server the store does not trust", "/status/200", Method::kGet, "", 0,
                          true, false, false, Failure::kNoAnswer, 0, ""},
                      // An error head whose body never comes ends with its head,
                      // long before the time limit.
                      Row{"error head without its body", "/head-only/401", Method::kPost, "x=1", 0,
                          false, false, true, Failure::kErrorStatus, 401, ""},
                      Row{"redirect head is the answer", "/head-only/302", Method::kGet, "", 0,
                          false, false, true, Failure::kErrorStatus, 302, ""},
                      Row{"followed redirect to an error head", "/redirect-head-only", Method::kGet,
                          "", 3, false, true, true, Failure::kErrorStatus, 403, ""},
                      // The status comes before the declared length.
                      Row{"error status declaring 700 MiB", "/huge/500", Method::kGet, "", 3, false,
                          true, true, Failure::kErrorStatus, 500, ""},
                      Row{"success declaring 700 MiB", "/huge/200", Method::kGet, "", 3, false,
                          true, true, Failure::kTooLarge, 200, ""},
                      Row{"wanted error body declaring 700 MiB", "/huge/404", Method::kGet, "", 0,
                          true, true, true, Failure::kTooLarge, 404, ""}),
    test::CaseName{});

TEST(HttpsMulti, NobodyListeningIsNoAnswer) {
  // A port that was free a moment ago: the connection is refused.
  int port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  auto client = std::make_shared<Client>(options());
  for (int i = 0; i < 3; ++i) {
    Request r;
    r.url = "https://127.0.0.1:" + std::to_string(port) + "/status/200";
    const Response got = async_exchange(client, std::move(r));
    EXPECT_EQ(got.failure, Failure::kNoAnswer);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.error, "Couldn't connect to server");
  }
}

TEST(HttpsMulti, AConnectionIsKeptForTheNextExchangeAndReplacedWhenClosed) {
  auto client = std::make_shared<Client>(options());
  auto get = [&](const std::string& path) {
    Request r;
    r.url = server().url(path);
    Response got = async_exchange(client, std::move(r));
    EXPECT_EQ(got.failure, Failure::kNone) << path << ": " << got.error;
    return got.body.substr(got.body.find(' ') + 1);  // the client's port
  };
  const std::string first = get("/status/200");
  EXPECT_EQ(get("/status/201"), first);  // the same connection, watched again
  EXPECT_EQ(get("/close/200"), first);   // the server closes it after answering
  const std::string fourth = get("/status/200");
  EXPECT_NE(fourth, first);
  EXPECT_EQ(get("/status/200"), fourth);
}

TEST(HttpsMulti, WaitsAreBoundedByTheTimeLimit) {
  // A server that never answers: nothing has to happen within the limit, so
  // it is short.
  ClientOptions short_limit = options();
  short_limit.time_limit = 700ms;
  auto hang_client = std::make_shared<Client>(short_limit);
  Request hang;
  hang.url = server().url("/hang");
  const Response hung = async_exchange(hang_client, std::move(hang));
  EXPECT_EQ(hung.failure, Failure::kNoAnswer);
  EXPECT_EQ(hung.error, "Timeout was reached");
  // One that stops in the middle of a body: its head has to arrive within the
  // limit, and then the same client serves a whole exchange, so the limit is
  // long enough for a slow, loaded machine.
  ClientOptions long_limit = options();
  long_limit.time_limit = 10s;
  auto client = std::make_shared<Client>(long_limit);
  Request half;
  half.url = server().url("/half");
  const Response cut = async_exchange(client, std::move(half));
  EXPECT_EQ(cut.failure, Failure::kBody);
  EXPECT_EQ(cut.error, "Timeout was reached");
  EXPECT_TRUE(cut.body.empty());
  Request r;
  r.url = server().url("/status/200");
  EXPECT_EQ(async_exchange(client, std::move(r)).failure, Failure::kNone);
}

asio::awaitable<Response> cancelled_by_a_race(std::shared_ptr<Client> client, std::string url) {
  Request r;
  r.url = std::move(url);
  asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
  auto race =
      perform_async(client, std::move(r)) || timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto outcome = co_await std::move(race);
  EXPECT_EQ(outcome.index(), 1u);  // the timer won: the exchange was cancelled
  Request again;
  again.url = server().url("/status/200");
  auto next = perform_async(client, std::move(again));
  co_return co_await std::move(next);
}

TEST(HttpsMulti, ACancelledCallerEndsTheExchangeAndTheClientServesTheNext) {
  // No time limit: only the cancellation can end the wait.
  ClientOptions o = options();
  o.time_limit = 0ms;
  for (const char* path : {"/hang", "/half"}) {
    auto client = std::make_shared<Client>(o);
    const Response next =
        run_on(one_thread().get_executor(), cancelled_by_a_race(client, server().url(path)));
    EXPECT_EQ(next.failure, Failure::kNone) << path << ": " << next.error;
    EXPECT_EQ(next.status, 200) << path;
  }
}

TEST(HttpsMulti, AnExchangeWhoseExecutorGoesAwayEndsAndTheClientServesTheNext) {
  ClientOptions o = options();
  o.time_limit = 0ms;
  auto client = std::make_shared<Client>(o);
  {
    asio::io_context io(1);
    Request r;
    r.url = server().url("/hang");
    std::atomic<bool> ended{false};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto x = perform_async(client, std::move(r));
          (void)co_await std::move(x);
          ended = true;
        },
        asio::detached);
    std::thread runner([&io] { io.run_for(500ms); });
    runner.join();
    EXPECT_FALSE(ended.load());
    // The io_context is destroyed with the exchange's coroutine unfinished.
  }
  Request r;
  r.url = server().url("/status/200");
  const Response got = async_exchange(client, std::move(r));
  EXPECT_EQ(got.failure, Failure::kNone) << got.error;
}

asio::awaitable<Failure> overlapping(std::shared_ptr<Client> client) {
  Request hang;
  hang.url = server().url("/hang");
  auto first = perform_async(client, std::move(hang));
  auto later = [](std::shared_ptr<Client> c) -> asio::awaitable<Failure> {
    // Starts once the first exchange waits for its answer.
    auto pause = sleep_for(200ms);
    co_await std::move(pause);
    Request other;
    other.url = server().url("/status/200");
    auto second = perform_async(c, std::move(other));
    Response r = co_await std::move(second);
    co_return r.failure;
  };
  auto second = later(client);
  // The second ends first (the first never gets an answer), which cancels the first.
  auto race = std::move(first) || std::move(second);
  auto outcome = co_await std::move(race);
  EXPECT_EQ(outcome.index(), 1u);
  co_return outcome.index() == 1 ? std::get<1>(outcome) : Failure::kNone;
}

TEST(HttpsMulti, AnOverlappingExchangeOnOneClientFailsAtOnce) {
  ClientOptions o = options();
  o.time_limit = 0ms;
  auto client = std::make_shared<Client>(o);
  EXPECT_EQ(run_on(one_thread().get_executor(), overlapping(client)), Failure::kNoClient);
  Request r;
  r.url = server().url("/status/200");
  EXPECT_EQ(async_exchange(client, std::move(r)).failure, Failure::kNone);
}

// A body sink takes the body in place of Response::body, piece by piece, with
// the declared length; a failure it returns ends the exchange with its text.
TEST(HttpsSink, TakesTheBodyAndItsFailureEndsTheExchange) {
  ClientOptions o = options();
  o.max_body = 4u << 20;
  for (const bool multi : {false, true}) {
    for (const char* path : {"/big", "/big-chunked"}) {
      std::string got;
      std::vector<std::int64_t> declared;
      Request r;
      r.url = server().url(path);
      r.body_sink = [&](std::string_view piece, std::int64_t length) -> Result<void> {
        got.append(piece);
        declared.push_back(length);
        return {};
      };
      auto client = std::make_shared<Client>(o);
      const Response answer = multi ? async_exchange(client, std::move(r)) : client->perform(r);
      EXPECT_EQ(answer.failure, Failure::kNone) << path << ": " << answer.error;
      EXPECT_TRUE(answer.body.empty()) << path;
      EXPECT_EQ(got.size(), 2u << 20) << path;
      ASSERT_FALSE(declared.empty());
      const std::int64_t want = std::string(path) == "/big" ? (2 << 20) : -1;
      EXPECT_EQ(declared.front(), want) << path;
      EXPECT_GT(declared.size(), 1u) << path << ": the body came in pieces";
    }
    // A refusal after some bytes: the exchange ends with the sink's text.
    std::size_t seen = 0;
    Request r;
    r.url = server().url("/big");
    r.body_sink = [&](std::string_view piece, std::int64_t) -> Result<void> {
      seen += piece.size();
      if (seen > (64u << 10)) return Error{"no room for the rest"};
      return {};
    };
    auto client = std::make_shared<Client>(o);
    const Response answer = multi ? async_exchange(client, std::move(r)) : client->perform(r);
    EXPECT_EQ(answer.failure, Failure::kSink);
    EXPECT_EQ(answer.error, "no room for the rest");
    EXPECT_LT(seen, 1u << 20) << "nothing more was handed over";
  }
}

TEST(HttpsSink, NeverSeesMoreThanTheCap) {
  ClientOptions o = options();  // 1 MiB cap, 2 MiB answer without a length
  std::size_t seen = 0;
  Request r;
  r.url = server().url("/big-chunked");
  r.body_sink = [&](std::string_view piece, std::int64_t) -> Result<void> {
    seen += piece.size();
    return {};
  };
  const Response answer = Client(o).perform(r);
  EXPECT_EQ(answer.failure, Failure::kTooLarge);
  EXPECT_LE(seen, o.max_body);
}

TEST(HttpsMinSpeed, ATrickleEndsAndASteadyAnswerDoesNot) {
  ClientOptions o = options();
  o.min_speed = {1024, 2s};
  auto client = std::make_shared<Client>(o);
  for (const bool multi : {false, true}) {
    Request slow;
    slow.url = server().url("/trickle");
    const auto started = std::chrono::steady_clock::now();
    const Response trickled =
        multi ? async_exchange(client, std::move(slow)) : client->perform(slow);
    EXPECT_EQ(trickled.failure, Failure::kTooSlow) << trickled.error;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    Request steady;
    steady.url = server().url("/status/200");
    const Response ok = multi ? async_exchange(client, std::move(steady)) : client->perform(steady);
    EXPECT_EQ(ok.failure, Failure::kNone) << ok.error;
  }
}

}  // namespace
}  // namespace zelvik::https
