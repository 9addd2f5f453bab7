// request_auth_code on its own port 47163, with the system browser played by
// a script registered as the desktop's https handler and a loopback HTTPS
// server playing the authorization server.
#include <gtest/gtest.h>

#include "signin/auth_commands.h"
#include "signin/sign_in.h"
#include "test_support.h"
#include "tests/port_lock.h"

namespace zelvik::auth {
namespace {

// Another test run on this machine may be using the fixed port: wait for it.
[[maybe_unused]] const ::testing::Environment* const kPortLock =
    ::testing::AddGlobalTestEnvironment(new test::PortLockEnvironment("47163"));

using namespace std::chrono_literals;

class SignInCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    browser_.reset();
    browser_.trust(ca_.ca_pem);
    browser_.set_broken(false);
  }
  // The authorization server sends the browser to `location` ({state} filled in).
  std::string authorize_at(const std::string& location) {
    server_ = std::make_unique<test::TlsServer>(
        ca_, std::vector<std::string>{"--mode", "redirect", "--location", location});
    return server_->base() +
           "/o/oauth2/v2/auth?client_id=abc&redirect_uri=http%3A%2F%2F127.0.0.1%3A47163%"
           "2Fcallback&response_type=code&state=Zx9%2B%2F_-&code_challenge=xyz";
  }
  Result<nlohmann::ordered_json> request(std::string url, SignInOptions o = {}) {
    return test::run_on_runtime(request_auth_code_with(std::move(url), std::move(o)));
  }
  static bool port_free() {
    return std::holds_alternative<LoopbackServer>(LoopbackServer::bind(sign_in_bind_address()));
  }

  test::FakeBrowser& browser_ = test::FakeBrowser::get();
  test::TestCa ca_;
  std::unique_ptr<test::TlsServer> server_;
};

TEST_F(SignInCommand, BrowserRedirectCompletesTheSignIn) {
  std::string url =
      authorize_at("http://127.0.0.1:47163/callback?state={state}&code=4%2F0Ab-x&scope=email");
  auto r = request(url);
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(r->dump(), R"({"code":"4/0Ab-x","error":null})");
  ASSERT_TRUE(browser_.wait_done());
  EXPECT_EQ(browser_.opened(), std::vector<std::string>{url}) << "opened exactly as given";
  EXPECT_EQ(test::read_text(browser_.status()), "200");
  EXPECT_EQ(test::read_text(browser_.page()), sign_in_callback_page(true));
  EXPECT_TRUE(active_auth_cancel().empty());
  EXPECT_TRUE(port_free());
}

TEST_F(SignInCommand, AddressesWithoutHttpsOrStateAreRefusedAndNothingOpens) {
  struct Case {
    std::string url;
    std::string error;  // the text, or the start of the text for an unreadable address
  };
  const std::string unreadable(text::kSignInUrlUnreadable);
  const Case cases[] = {
      {"http://127.0.0.1:1/auth?state=abc", std::string(text::kSignInUrlRefused)},
      {"https://127.0.0.1:1/auth?client_id=x", std::string(text::kSignInUrlRefused)},
      {"https://127.0.0.1:1/auth?state=&x=1", std::string(text::kSignInUrlRefused)},
      {"https://127.0.0.1:1/auth?stat=e&state", std::string(text::kSignInUrlRefused)},
      {"not a url at all", unreadable + "(mismatch; 16 ký tự)."},
      {std::string(100000, 'a'), unreadable + "(need more; 100000 ký tự)."},
      {"https://127.0.0.1:1/auth?state=" + std::string(100000, 'x') + " ", unreadable},
  };
  for (const auto& c : cases) {
    auto r = request(c.url);
    ASSERT_FALSE(r.ok()) << c.url.substr(0, 80);
    if (c.error == unreadable) {
      EXPECT_EQ(r.error_text().rfind(unreadable, 0), 0u) << r.error_text();
    } else {
      EXPECT_EQ(r.error_text(), c.error) << c.url.substr(0, 80);
    }
    EXPECT_TRUE(active_auth_cancel().empty());
    EXPECT_TRUE(port_free());
  }
  EXPECT_TRUE(browser_.opened().empty());
}

TEST_F(SignInCommand, PortHeldByAnotherProcessIsAuthBusy) {
  test::Child holder({"/usr/bin/python3", "-c",
                      "import socket,time\n"
                      "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); "
                      "s.bind(('127.0.0.1',47163)); s.listen()\n"
                      "print('READY', flush=True); time.sleep(60)"});
  ASSERT_EQ(holder.read_line(), "READY");
  auto r = request("https://127.0.0.1:1/auth?state=abc");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error_text(),
      "auth_busy: Cổng đăng nhập đang được sử dụng. Hãy hoàn tất hoặc huỷ đăng nhập ở profile "
      "khác rồi thử lại.");
  EXPECT_TRUE(active_auth_cancel().empty());
  EXPECT_TRUE(browser_.opened().empty());
}

TEST_F(SignInCommand, CancelEndsAWaitingSignInAndASecondCallMeetsTheBusyPort) {
  // The browser lands on a stray address; the sign-in keeps waiting.
  std::string url = authorize_at("http://127.0.0.1:47163/favicon.ico");
  auto pending = test::start_on_runtime(request_auth_code_with(url, {}));
  ASSERT_TRUE(browser_.wait_done());
  EXPECT_EQ(test::read_text(browser_.status()), "400");

  auto second = request("https://127.0.0.1:1/auth?state=abc");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error_text().rfind("auth_busy: ", 0), 0u) << second.error_text();
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "the first call still waits";

  auto cancelled = cancel_auth_code();
  ASSERT_TRUE(cancelled.ok());
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(r->dump(), R"({"code":null,"error":"Đã hủy đăng nhập."})");
  EXPECT_TRUE(active_auth_cancel().empty());
  EXPECT_TRUE(port_free());
}

TEST_F(SignInCommand, WaitEndsAtItsTimeLimit) {
  std::string url = authorize_at("http://127.0.0.1:47163/callback?state=not-this-one&code=c");
  SignInOptions o;
  o.timeout = 1500ms;
  auto r = request(url, o);
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(r->dump(), R"({"code":null,"error":"Hết thời gian chờ đăng nhập (5 phút)."})");
  ASSERT_TRUE(browser_.wait_done());
  EXPECT_EQ(test::read_text(browser_.status()), "400");
  EXPECT_TRUE(port_free());
}

TEST_F(SignInCommand, SlotHeldInThisProcessIsRefusedAndThePortFreed) {
  auto claim = active_auth_cancel().claim();
  ASSERT_TRUE(std::holds_alternative<Claimed>(claim));
  auto r = request("https://127.0.0.1:1/auth?state=abc");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "Đang có phiên đăng nhập chờ xử lý.");
  EXPECT_TRUE(port_free());
  EXPECT_TRUE(browser_.opened().empty());
}

TEST_F(SignInCommand, BrowserThatCannotStartIsReported) {
  browser_.set_broken(true);
  auto r = request("https://127.0.0.1:1/auth?state=abc");
  browser_.set_broken(false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text().rfind("Không mở được trình duyệt: ", 0), 0u) << r.error_text();
  EXPECT_GT(r.error_text().size(), std::string("Không mở được trình duyệt: ").size());
  EXPECT_TRUE(active_auth_cancel().empty());
  EXPECT_TRUE(port_free());
}

TEST_F(SignInCommand, PoisonedSlotIsReportedWithItsText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        active_auth_cancel().fail_while_locked();
        auto r =
            test::run_on_runtime(request_auth_code_with("https://127.0.0.1:1/auth?state=a", {}));
        bool ok =
            !r.ok() && r.error_text() == "poisoned lock: another task failed inside" && port_free();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelvik::auth
