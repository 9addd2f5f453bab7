// Token requests against a loopback HTTPS endpoint with a test CA.
#include <gtest/gtest.h>

#include <thread>

#include "runtime/endpoints.h"
#include "runtime/log.h"
#include "signin/auth_commands.h"
#include "signin/token.h"
#include "test_support.h"
#include "tests/wait_until.h"

namespace zelvik::auth {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The exact text of this identifier is the key in kTable, so forms built for it get the table's
// secret appended, while any other identifier gets no client_secret pair.
constexpr std::string_view kId72 =
    "100000000001-7amkbv9txy7ysi5dl1zg2pf22ye714t0fmr25lbb8.apps.clients.test";
// Only kId72 finds this secret; the first test's logged pairs end with it, and its "other-client"
// refresh body has no secret.
const OAuthClient kTable[] = {{kId72, "TEST-secret-0000000000000000000000"}};

// Each test gets its own test CA and temp dir. serve() starts a TLS server that answers from
// responses.json in order and logs each request it receives as one JSON line in log.jsonl, which
// requests() reads back.
class TokenEndpoint : public ::testing::Test {
 protected:
  // Starts the endpoint answering the given responses in turn.
  void serve(const json& responses, bool rogue = false, int port = 0) {
    // The responses file is written before the server is made, because its path is passed to the
    // server's arguments.
    test::write_text(tmp_ / "responses.json", responses.dump());
    server_ = std::make_unique<test::TlsServer>(
        ca_,
        std::vector<std::string>{"--mode", "token", "--log", (tmp_ / "log.jsonl").string(),
                                 "--responses", (tmp_ / "responses.json").string()},
        rogue, port);
  }
  TokenRequestOptions options() const {
    TokenRequestOptions o;
    // With no server yet, the URL points at loopback port 1; tests that need a refused connection
    // set a free port instead.
    o.url = (server_ ? server_->base() : "https://127.0.0.1:1") + "/token";
    // The test CA is trusted through this file; clearing it makes even the properly signed server
    // fail, as the certificate test shows.
    o.extra_ca_file = ca_.ca_pem.string();
    return o;
  }
  std::vector<json> requests() const {
    std::vector<json> out;
    std::istringstream in(test::read_text(tmp_ / "log.jsonl"));
    // Each line is one logged request, in arrival order, so the vector's size is the number of
    // requests the server received.
    for (std::string l; std::getline(in, l);) out.push_back(json::parse(l));
    return out;
  }
  // Blocks on test::run_on_runtime until post_token_request finishes and returns its Result.
  Result<TokenResult> post(FormPairs form, TokenRequestOptions o) {
    return test::run_on_runtime(post_token_request(std::move(form), std::move(o)));
  }

  test::TestCa ca_;
  test::TempDir tmp_;
  std::unique_ptr<test::TlsServer> server_;
};

TEST_F(TokenEndpoint, FormsArriveInOrderWithAndWithoutTheSecret) {
  serve(json::array(
      {{{"status", 200},
        {"body", R"({"access_token":"ya29.x","expires_in":3599,"token_type":"Bearer"})"}}}));
  auto with_secret =
      post(exchange_form("4/0Ab", "v-1.2_3~", std::string(kId72), kTable), options());
  ASSERT_TRUE(with_secret.ok()) << with_secret.error_text();
  // Fields the body lacks serialize as null, token_type is dropped, and the six keys always come
  // in this order.
  EXPECT_EQ(
      serialize_token_result(*with_secret).dump(),
      R"({"access_token":"ya29.x","id_token":null,"refresh_token":null,"expires_in":3599,"error":null,"error_description":null})");
  // "other-client" is not in kTable, so this refresh form carries no client_secret pair.
  auto refresh = post(refresh_form("1//0g-r", "other-client", kTable), options());
  ASSERT_TRUE(refresh.ok()) << refresh.error_text();

  auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["path"], "/token");
  EXPECT_EQ(log[0]["content_type"], "application/x-www-form-urlencoded");
  // Exchange order is client_id, code, code_verifier, the fixed redirect_uri, grant_type, then
  // client_secret last.
  EXPECT_EQ(log[0]["pairs"], json::parse(R"([
      ["client_id", ")" + std::string(kId72) +
                                         R"("], ["code", "4/0Ab"], ["code_verifier", "v-1.2_3~"],
      ["redirect_uri", "http://127.0.0.1:47163/callback"], ["grant_type", "authorization_code"],
      ["client_secret", "TEST-secret-0000000000000000000000"]])"));
  // The raw body is URL-encoded: "1//0g-r" goes out as "1%2F%2F0g-r", while '-' and '_' pass
  // unchanged.
  EXPECT_EQ(log[1]["body"],
            "client_id=other-client&refresh_token=1%2F%2F0g-r&grant_type=refresh_token");
}

// The 400 with an OAuth error body resolves ok with error fields set; the HTML 502, the fractional
// expires_in and the empty body each reject with the token-response prefix.
TEST_F(TokenEndpoint, AnswerIsReadWhateverTheStatusAndBadBodiesReject) {
  serve(json::array({
      {{"status", 400},
       {"body", R"({"error":"invalid_grant","error_description":"Bad Request","extra":1})"}},
      {{"status", 502}, {"content_type", "text/html"}, {"body", "<html>Bad Gateway</html>"}},
      {{"status", 200}, {"body", R"({"expires_in":3599.5})"}},
      {{"status", 200}, {"body", ""}},
  }));
  auto oauth_error = post(refresh_form("r", "c", kTable), options());
  ASSERT_TRUE(oauth_error.ok()) << oauth_error.error_text();
  EXPECT_EQ(
      serialize_token_result(*oauth_error).dump(),
      R"({"access_token":null,"id_token":null,"refresh_token":null,"expires_in":null,"error":"invalid_grant","error_description":"Bad Request"})");
  // These three posts take the remaining queued answers in order; none of them parses as a token
  // result.
  for (int i = 0; i < 3; ++i) {
    auto bad = post(refresh_form("r", "c", kTable), options());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error_text().rfind("Phản hồi token không hợp lệ: ", 0), 0u) << bad.error_text();
  }
  // Four answers and four requests: no rejected answer caused a second request.
  EXPECT_EQ(requests().size(), 4u) << "an answer is never retried";
}

TEST_F(TokenEndpoint, RefusedConnectionIsRetriedUntilTheEndpointAnswers) {
  // The retry warning goes to a file log under tmp_/logs, which the wait below polls.
  ASSERT_TRUE(log::init_file_log(tmp_ / "logs").ok());
  // Nothing listens on this port yet, so the first attempt is refused and a retry is scheduled.
  int port = test::free_port();
  auto o = options();
  o.url = "https://127.0.0.1:" + std::to_string(port) + "/token";
  // A short pause, so the retry after the server comes up happens soon.
  o.retry_pause = 300ms;
  // start_on_runtime returns a future, so the request keeps retrying while the test brings the
  // endpoint up.
  auto pending = test::start_on_runtime(post_token_request(refresh_form("r", "c", kTable), o));
  // Wait for the first failed attempt to be logged, then bring the endpoint up.
  std::vector<std::string> lines;
  // Each poll appends the whole log; the wait ends at the first poll that reads any line, so
  // lines[0] is the first line logged.
  ASSERT_TRUE(test::wait_until([&] {
    std::istringstream in(test::read_text(tmp_ / "logs" / "zelvik.log"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return !lines.empty();
  }));
  // The first line carries the retry warning with the transport's text, the command module's path
  // and the warning level.
  EXPECT_NE(
      lines[0].find("[auth] Gửi yêu cầu token lỗi, thử lại sau 2 giây: Couldn't connect to server"),
      std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("zelvik_native_shell_lib::commands::auth"), std::string::npos);
  EXPECT_NE(lines[0].find(" warning "), std::string::npos);
  // Same port as the pending request, so its next retry connects and gets this answer.
  serve(json::array({{{"status", 200}, {"body", R"({"access_token":"late"})"}}}), false, port);
  // Bounds how long the retries may take once the endpoint answers.
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(r->access_token, "late");
}

// A response cut after its status line did not arrive: it is sent again, as
// when the connection fails, not rejected as a bad body.
TEST_F(TokenEndpoint, AResponseCutAfterItsStatusLineIsRetried) {
  // The first queued answer is cut short and the second answers normally.
  serve(json::array({{{"cut", true}}, {{"status", 200}, {"body", R"({"access_token":"again"})"}}}));
  auto o = options();
  o.retry_pause = 300ms;
  auto r = post(refresh_form("r", "c", kTable), o);
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(r->access_token, "again");
  // Two requests: the cut answer caused exactly one resend.
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(TokenEndpoint, FailureAfterTheRetryWindowRejectsWithTheChainText) {
  auto o = options();
  o.url = "https://127.0.0.1:" + std::to_string(test::free_port()) + "/token";
  // A zero window leaves no time to retry, so the first refused connection becomes the result.
  o.retry_window = 0ms;
  auto r = post(refresh_form("r", "c", kTable), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error_text().rfind("Couldn't connect to server → Failed to connect to 127.0.0.1 port ", 0),
      0u)
      << r.error_text();
}

TEST_F(TokenEndpoint, CertificateOutsideTheTrustedCasIsATransportFailure) {
  // The rogue certificate fails the handshake before any request reaches the server, so nothing is
  // logged.
  serve(json::array({{{"status", 200}, {"body", "{}"}}}), /*rogue=*/true);
  auto o = options();
  o.retry_window = 0ms;
  auto r = post(refresh_form("r", "c", kTable), o);
  ASSERT_FALSE(r.ok());
  // The " → " separator shows a transport failure with its cause attached, not a rejected body.
  EXPECT_NE(r.error_text().find(" → "), std::string::npos) << r.error_text();
  EXPECT_TRUE(requests().empty());

  // The test CA is not in the system store: without the extra CA even the
  // properly signed server is refused.
  serve(json::array({{{"status", 200}, {"body", "{}"}}}));
  o = options();
  o.extra_ca_file.clear();
  o.retry_window = 0ms;
  EXPECT_FALSE(post(refresh_form("r", "c", kTable), o).ok());
}

TEST_F(TokenEndpoint, ClientThatCannotBeBuiltRejectsAtOnce) {
  auto o = options();
  // A CA file that cannot be read stops the client from being built, and the request fails with
  // that chain text and no retry.
  o.extra_ca_file = (tmp_ / "missing.pem").string();
  auto r = post(refresh_form("r", "c", kTable), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "failed to build the HTTP client → cannot read the CA file " +
                                (tmp_ / "missing.pem").string());
}

TEST_F(TokenEndpoint, CommandsUseTheConfiguredEndpointAndTheBuiltInClients) {
  // Array form: the expected answer shows "at", null, "rt", 3600 landing in access_token,
  // id_token, refresh_token and expires_in.
  serve(json::array({{{"status", 200}, {"body", R"(["at",null,"rt",3600,null,null])"}}}));
  test::write_text(tmp_ / "endpoints.json", json{{"oauth_token_url", server_->base() + "/token"},
                                                 {"extra_ca_file", ca_.ca_pem.string()}}
                                                .dump());
  // The overrides point the sign-in commands at this server's token URL and trust the test CA.
  ASSERT_TRUE(load_endpoint_overrides((tmp_ / "endpoints.json").string()).ok());
  auto clients = builtin_clients();
  // With no built-in clients, an identifier that no table holds is used, so no secret is sent.
  std::string client = clients.empty() ? "unknown-client" : std::string(clients[0].id);

  auto exchanged = test::run_on_runtime(exchange_auth_code("c0de", "ver", client));
  ASSERT_TRUE(exchanged.ok()) << exchanged.error_text();
  EXPECT_EQ(
      exchanged->dump(),
      R"({"access_token":"at","id_token":null,"refresh_token":"rt","expires_in":3600,"error":null,"error_description":null})");
  auto refreshed = test::run_on_runtime(refresh_token("rt", client));
  ASSERT_TRUE(refreshed.ok()) << refreshed.error_text();

  auto log = requests();
  ASSERT_EQ(log.size(), 2u);
  // An exchange has five pairs plus the secret for a known client; a refresh has two fewer,
  // lacking code_verifier and redirect_uri.
  std::size_t expected_pairs = clients.empty() ? 5u : 6u;
  EXPECT_EQ(log[0]["pairs"].size(), expected_pairs);
  EXPECT_EQ(log[1]["pairs"].size(), expected_pairs - 2);
  if (!clients.empty()) {
    EXPECT_EQ(log[0]["pairs"].back(),
              json::array({"client_secret", std::string(clients[0].secret)}));
  }
}

}  // namespace
}  // namespace zelvik::auth
