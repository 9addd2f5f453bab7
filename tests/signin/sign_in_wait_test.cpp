// The sign-in wait against curl playing the browser, on a server bound to a
// free port (the flow's own port is covered by the command tests).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "signin/sign_in.h"
#include "test_support.h"

namespace zelvik::auth {
namespace {

using namespace std::chrono_literals;

const std::string kState = "st+ate/1";  // sent encoded as st%2Bate%2F1

const std::string kSuccessPage =
    "<html><body style=\"font-family:sans-serif;text-align:center;padding-top:80px\"><h2>Đăng "
    "nhập thành công</h2><p>Đang quay lại ứng dụng...</p><p><a href=\"zeduduzidizezavid://"
    "return\" style=\"display:inline-block;margin-top:16px;padding:12px "
    "24px;background:#00979E;color:white;border-radius:8px;text-decoration:none\">Quay lại ứng "
    "dụng</a></p><script>window.location.href=\"zeduduzidizezavid://return\";</script></body></"
    "html>";
const std::string kFailurePage =
    "<html><body style=\"font-family:sans-serif;text-align:center;padding-top:80px\"><h2>Đăng "
    "nhập thất bại hoặc đã huỷ</h2><p>Đang quay lại ứng dụng... Bạn có thể thử đăng nhập lại "
    "trong ứng dụng.</p><p><a href=\"zeduduzidizezavid://return\" "
    "style=\"display:inline-block;margin-top:16px;padding:12px "
    "24px;background:#00979E;color:white;border-radius:8px;text-decoration:none\">Quay lại ứng "
    "dụng</a></p><script>window.location.href=\"zeduduzidizezavid://return\";</script></body></"
    "html>";

class SignInWait : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = LoopbackServer::bind("127.0.0.1:0");
    ASSERT_TRUE(std::holds_alternative<LoopbackServer>(b));
    port_ = std::get<LoopbackServer>(b).port();
    server_.emplace(std::move(std::get<LoopbackServer>(b)));
  }
  std::future<AuthCodeResult> start(std::chrono::milliseconds timeout = 60s) {
    return std::async(std::launch::async, [this, timeout] {
      return wait_for_auth_callback(std::move(*server_), flag_, kState, timeout);
    });
  }
  std::string url(const std::string& target) const {
    return test::shell_quote("http://127.0.0.1:" + std::to_string(port_) + target);
  }
  static AuthCodeResult finish(std::future<AuthCodeResult>& f) {
    if (f.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the wait did not end";
      std::abort();
    }
    return f.get();
  }
  bool port_free() const {
    return std::holds_alternative<LoopbackServer>(
        LoopbackServer::bind("127.0.0.1:" + std::to_string(port_)));
  }

  std::optional<LoopbackServer> server_;
  int port_ = 0;
  CancelFlag flag_ = std::make_shared<std::atomic<bool>>(false);
  test::TempDir tmp_;
};

TEST_F(SignInWait, StrayRequestsGet400AndTheRightCallbackIsAccepted) {
  auto wait = start();
  // A browser's icon request, a wrong state, no state, another path with the
  // right state: each is answered 400 and the wait goes on.
  for (const char* target : {"/favicon.ico", "/callback?code=x&state=other", "/callback?code=x",
                             "/callbackx?code=x&state=st%2Bate%2F1",
                             "/callback?state=st%2Bate%2F1x&state=st%2Bate%2F1"}) {
    EXPECT_EQ(test::curl_status(url(target), tmp_ / "b", tmp_ / "h"), "400") << target;
    EXPECT_EQ(test::read_text(tmp_ / "b"), "Invalid or expired login link");
    EXPECT_NE(test::read_text(tmp_ / "h").find("Content-Type: text/plain; charset=UTF-8\r\n"),
              std::string::npos);
  }
  // POST is accepted like GET; values are form-decoded.
  EXPECT_EQ(test::curl_status("-X POST " + url("/callback?code=4%2F0Ab+c%3D&state=st%2Bate%2F1&"
                                               "state=ignored&scope=email"),
                              tmp_ / "b", tmp_ / "h"),
            "200");
  EXPECT_EQ(test::read_text(tmp_ / "b"), kSuccessPage);
  EXPECT_NE(test::read_text(tmp_ / "h").find("Content-Type: text/html; charset=utf-8\r\n"),
            std::string::npos);
  auto r = finish(wait);
  EXPECT_EQ(to_json(r).dump(), R"({"code":"4/0Ab c=","error":null})");
  EXPECT_TRUE(port_free()) << "the wait closes its port when it ends";
}

TEST_F(SignInWait, CallbackPathIsComparedInItsNormalForm) {
  auto wait = start();
  // curl sends these paths as written (--path-as-is).
  EXPECT_EQ(test::curl_status("--path-as-is " + url("/callback/..?code=x&state=st%2Bate%2F1")),
            "400");
  EXPECT_EQ(
      test::curl_status("--path-as-is " + url("/x/../%2E/callback?code=abc&state=st%2Bate%2F1"),
                        tmp_ / "b"),
      "200");
  EXPECT_EQ(test::read_text(tmp_ / "b"), kSuccessPage);
  EXPECT_EQ(to_json(finish(wait)).dump(), R"({"code":"abc","error":null})");
}

TEST_F(SignInWait, ErrorCallbackShowsTheFailurePageAndAnswersTheError) {
  auto wait = start();
  EXPECT_EQ(
      test::curl_status(url("/callback?error=access_denied&code=c&state=st%2Bate%2F1"), tmp_ / "b"),
      "200");
  EXPECT_EQ(test::read_text(tmp_ / "b"), kFailurePage);
  EXPECT_EQ(to_json(finish(wait)).dump(), R"({"code":null,"error":"access_denied"})");
}

TEST_F(SignInWait, CallbackWithoutCodeOrErrorAnswersBothNull) {
  auto wait = start();
  EXPECT_EQ(test::curl_status(url("/callback?state=st%2Bate%2F1"), tmp_ / "b"), "200");
  EXPECT_EQ(test::read_text(tmp_ / "b"), kFailurePage);
  EXPECT_EQ(to_json(finish(wait)).dump(), R"({"code":null,"error":null})");
}

TEST_F(SignInWait, IdlePreConnectionAndKeepAliveDoNotBlockTheCallback) {
  auto wait = start();
  // A browser opens a spare connection and leaves it idle.
  int idle = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // One connection: the icon first, then the callback.
  std::string out = test::run(
      "curl -s --noproxy '*' -o /dev/null -o /dev/null -w '%{http_code}:%{num_connects} ' " +
      url("/favicon.ico") + " " + url("/callback?code=abc&state=st%2Bate%2F1"));
  EXPECT_EQ(out, "400:1 200:0 ");
  EXPECT_EQ(to_json(finish(wait)).dump(), R"({"code":"abc","error":null})");
  close(idle);
}

TEST_F(SignInWait, CancelEndsTheWaitAndFreesThePort) {
  auto wait = start();
  EXPECT_EQ(test::curl_status(url("/favicon.ico")), "400");
  raise(flag_);
  EXPECT_EQ(to_json(finish(wait)).dump(), R"({"code":null,"error":"Đã hủy đăng nhập."})");
  EXPECT_TRUE(port_free());
}

TEST_F(SignInWait, TimeLimitCountsFromTheStartAcrossStrayRequests) {
  auto wait = start(700ms);
  EXPECT_EQ(test::curl_status(url("/callback?state=wrong")), "400");
  EXPECT_EQ(to_json(finish(wait)).dump(),
            R"({"code":null,"error":"Hết thời gian chờ đăng nhập (5 phút)."})");
  EXPECT_TRUE(port_free());
}

TEST_F(SignInWait, OddTargetsAreStrayRequestsToo) {
  auto wait = start();
  for (const char* args : {"--request-target '*' -X OPTIONS ", "--request-target '@x/y' ",
                           "--request-target '/callback?state=%zz{}' "}) {
    EXPECT_EQ(test::curl_status(args + url("")), "400") << args;
  }
  EXPECT_EQ(test::curl_status("--request-target '/callback?code=%E1%BA%B9|&state=st%2Bate%2F1' " +
                              url("")),
            "200");
  EXPECT_EQ(to_json(finish(wait)).dump(), R"({"code":"ẹ|","error":null})");
}

}  // namespace
}  // namespace zelvik::auth

namespace zelvik::auth {
namespace {

// A bind failure other than a port in use is not another profile's sign-in:
// it is reported with the system's own text, before the slot is touched.
TEST(SignInStart, BindFailureOtherThanPortInUseKeepsItsSystemText) {
  SignInOptions o;
  o.bind_address = "192.0.2.1:0";
  auto r = test::run_on_runtime(request_auth_code_with("https://127.0.0.1:1/a?state=s", o));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "Cannot assign requested address (os error 99)");
  EXPECT_TRUE(active_auth_cancel().empty());
}

}  // namespace
}  // namespace zelvik::auth
