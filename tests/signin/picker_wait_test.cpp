// The picker's address rules and its callback wait against curl playing the
// browser, on free ports.
#include <gtest/gtest.h>

#include <future>

#include "build_config.h"
#include "signin/form_url.h"
#include "signin/picker_flow.h"
#include "test_support.h"

namespace zelvik::drive_picker {
namespace {

using namespace std::chrono_literals;

const std::string kPage =
    "<!DOCTYPE html><html><meta charset=\"UTF-8\"><body><h2>Đã nhận kết quả chọn "
    "file.</h2><p>Bạn có thể quay lại Zelvik và đóng tab này.</p><a "
    "href=\"zeduduzidizezavid://return\">Quay lại "
    "Zelvik</a><script>window.location.href='zeduduzidizezavid://return';</script></body></html>";

TEST(PickerUrl, PickerStateIsReplacedAndOtherPairsKeptInOrder) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"https://h/drive_picker.html", "https://h/drive_picker.html?picker_state=N"},
      {"https://h/drive_picker.html?", "https://h/drive_picker.html?picker_state=N"},
      {"https://h:8443/drive_picker.html?a=1&picker_state=old&b=x%20y&picker_state=2#top",
       "https://h:8443/drive_picker.html?a=1&b=x+y&picker_state=N#top"},
      {"https://h/drive_picker.html?q=%E1%BA%B9~*&&flag",
       "https://h/drive_picker.html?q=%E1%BA%B9%7E*&flag=&picker_state=N"},
  };
  for (const auto& c : cases) {
    auto u = auth::parse_url(c.in);
    ASSERT_TRUE(u.ok()) << c.in;
    EXPECT_EQ(with_picker_state(*u, "N"), c.out) << c.in;
  }
}

TEST(PickerUrl, AllowedHostsComeFromTheBuildWithoutPorts) {
  auto hosts = PickerOptions::default_picker_hosts();
  ASSERT_EQ(hosts.size(), 2u);
  std::string webapp = ZELVIK_WEBAPP_HOST, picker = ZELVIK_PICKER_HOST;
  EXPECT_EQ(hosts[0], webapp.substr(0, webapp.rfind(':') == std::string::npos ? webapp.size()
                                                                              : webapp.rfind(':')));
  EXPECT_EQ(hosts[1], picker.substr(0, picker.rfind(':') == std::string::npos ? picker.size()
                                                                              : picker.rfind(':')));
}

// Only addresses that pass the checks reach the slot, the port and the
// browser; these all stop before.
TEST(PickerUrl, AddressesOutsideThePickerPageAreRefused) {
  PickerOptions o;
  o.allowed_hosts = {"localhost", "127.0.0.1"};
  o.bind_address = "127.0.0.1:0";
  struct Case {
    std::string url;
    std::string_view message;
  };
  const Case cases[] = {
      {"not a url", text::kUrlInvalid},
      {"https://[::1/drive_picker.html", text::kUrlInvalid},
      {"https:///drive_picker.html", text::kUrlUnsupported},
      {"http://localhost/drive_picker.html", text::kUrlUnsupported},
      {"https://evil.localhost/drive_picker.html", text::kUrlUnsupported},
      {"https://localhost.evil/drive_picker.html", text::kUrlUnsupported},
      {"https://localhost/drive_picker.html/", text::kUrlUnsupported},
      {"https://localhost/Drive_picker.html", text::kUrlUnsupported},
      {"https://localhost/x/../drive_picker.htm", text::kUrlUnsupported},
      {"https://localhost/drive_picker.html/.", text::kUrlUnsupported},
      {"https://localhost/drive_picker.html/..", text::kUrlUnsupported},
      {"https://localhost//drive_picker.html", text::kUrlUnsupported},
      {"https://localhost/x/..%2Fdrive_picker.html", text::kUrlUnsupported},
      {"https://localhost/drive_picker%2Ehtml", text::kUrlUnsupported},
      {"HTTP://LOCALHOST/drive_picker.html", text::kUrlUnsupported},
      {"https://localhost@evil/drive_picker.html", text::kUrlUnsupported},
      {"mailto:localhost", text::kUrlUnsupported},
  };
  for (const auto& c : cases) {
    auto r = start_drive_picker(c.url, o);
    ASSERT_TRUE(std::holds_alternative<PickerError>(r)) << c.url;
    EXPECT_EQ(std::get<PickerError>(r).message, c.message) << c.url;
    EXPECT_EQ(std::get<PickerError>(r).code, "picker_url_invalid") << c.url;
  }
  EXPECT_TRUE(auth::active_picker_cancel().empty());
}

class PickerWait : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = auth::LoopbackServer::bind("127.0.0.1:0");
    ASSERT_TRUE(std::holds_alternative<auth::LoopbackServer>(b));
    port_ = std::get<auth::LoopbackServer>(b).port();
    server_.emplace(std::move(std::get<auth::LoopbackServer>(b)));
  }
  std::future<std::variant<PickerResult, std::string>> start(std::chrono::milliseconds t = 60s) {
    return std::async(std::launch::async, [this, t] {
      return wait_for_picker_callback(std::move(*server_), nonce_, flag_, t);
    });
  }
  std::string url(const std::string& query) const {
    return test::shell_quote("http://127.0.0.1:" + std::to_string(port_) + "/callback?" + query);
  }
  static nlohmann::ordered_json finish(std::future<std::variant<PickerResult, std::string>>& f) {
    if (f.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the wait did not end";
      std::abort();
    }
    auto r = f.get();
    if (auto* text = std::get_if<std::string>(&r))
      return nlohmann::ordered_json{{"wait_error", *text}};
    return to_json(std::get<PickerResult>(r));
  }

  std::optional<auth::LoopbackServer> server_;
  int port_ = 0;
  std::string nonce_ = std::string(64, 'a');
  auth::CancelFlag flag_ = std::make_shared<std::atomic<bool>>(false);
  test::TempDir tmp_;
};

TEST_F(PickerWait, InvalidCallbacksGet400AndTheValidOneIsTheAnswer) {
  auto wait = start();
  const std::string ps = "picker_state=" + nonce_;
  const std::string invalid[] = {
      "cancelled=false&selected_ids=a",                            // no state
      "picker_state=" + std::string(64, 'b') + "&cancelled=true",  // an earlier call's nonce
      ps + "&" + ps + "&cancelled=true",                           // two states
      ps + "&cancelled=false",                                     // no selection
      ps + "&cancelled=false&selected_ids=",                       // empty selection
      ps + "&cancelled=false&selected_ids=a&selected_ids=b",       // two selections
      ps + "&cancelled=TRUE",                                      // not exactly true
      ps + "&cancelled=true&cancelled=true",                       // two cancelled pairs
      ps + "&selected_ids=a",                                      // no cancelled pair
  };
  for (const auto& q : invalid) {
    EXPECT_EQ(test::curl_status(url(q), tmp_ / "b", tmp_ / "h"), "400") << q;
    EXPECT_EQ(test::read_text(tmp_ / "b"), "Phiên chọn file không hợp lệ hoặc đã hết hạn.");
    EXPECT_NE(test::read_text(tmp_ / "h").find("Content-Type: text/plain; charset=UTF-8\r\n"),
              std::string::npos);
  }
  EXPECT_EQ(test::curl_status("-X POST " + url(ps + "&cancelled=true")), "400");
  EXPECT_EQ(test::curl_status("-I " + url(ps + "&cancelled=true")), "400");
  EXPECT_EQ(test::curl_status(
                test::shell_quote("http://127.0.0.1:" + std::to_string(port_) + "/favicon.ico")),
            "400");

  EXPECT_EQ(test::curl_status(url("selected_ids=1AbC%2C2xY+z&" + ps + "&cancelled=false"),
                              tmp_ / "b", tmp_ / "h"),
            "200");
  EXPECT_EQ(test::read_text(tmp_ / "b"), kPage);
  EXPECT_NE(test::read_text(tmp_ / "h").find("Content-Type: text/html; charset=utf-8\r\n"),
            std::string::npos);
  EXPECT_EQ(finish(wait).dump(),
            R"({"selected_ids":"1AbC,2xY z","cancelled":false,"error":null,"error_code":null})");
}

TEST_F(PickerWait, CallbackPathIsComparedInItsNormalForm) {
  auto wait = start();
  const std::string ps = "picker_state=" + nonce_;
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  // curl sends these paths as written (--path-as-is).
  EXPECT_EQ(test::curl_status("--path-as-is " +
                              test::shell_quote(base + "/callback/..?" + ps + "&cancelled=true")),
            "400");
  EXPECT_EQ(test::curl_status("--path-as-is " + test::shell_quote(base + "/x/./%2e%2e/callback?" +
                                                                  ps + "&cancelled=true")),
            "200");
  EXPECT_EQ(finish(wait).dump(),
            R"({"selected_ids":null,"cancelled":true,"error":null,"error_code":null})");
}

TEST_F(PickerWait, CancellationInThePageIgnoresAnySelection) {
  auto wait = start();
  EXPECT_EQ(test::curl_status(
                url("picker_state=" + nonce_ + "&cancelled=true&selected_ids=a&selected_ids=b"),
                tmp_ / "b"),
            "200");
  EXPECT_EQ(test::read_text(tmp_ / "b"), kPage);
  EXPECT_EQ(finish(wait).dump(),
            R"({"selected_ids":null,"cancelled":true,"error":null,"error_code":null})");
}

TEST_F(PickerWait, CancelFlagAndTimeLimitEndTheWait) {
  auto cancelled = start();
  auth::raise(flag_);
  EXPECT_EQ(finish(cancelled).dump(),
            R"({"selected_ids":null,"cancelled":true,"error":null,"error_code":null})");

  // A callback of the wrong session is answered within the time limit (long
  // enough for a slow, loaded machine to run curl) and does not end the wait;
  // the limit does.
  SetUp();
  flag_ = std::make_shared<std::atomic<bool>>(false);
  auto timed = start(5s);
  EXPECT_EQ(test::curl_status(url("picker_state=wrong&cancelled=true")), "400");
  EXPECT_EQ(finish(timed).dump(), R"({"wait_error":"Hết thời gian chờ chọn file (5 phút)."})");
}

}  // namespace
}  // namespace zelvik::drive_picker

namespace zelvik::drive_picker {
namespace {

// A bind failure other than a port in use is not another profile's session:
// it is reported with the system's own text.
TEST(PickerStart, BindFailureOtherThanPortInUseKeepsItsSystemText) {
  PickerOptions o;
  o.allowed_hosts = {"127.0.0.1"};
  o.bind_address = "192.0.2.1:0";
  auto r = start_drive_picker("https://127.0.0.1:1/drive_picker.html", o);
  ASSERT_TRUE(std::holds_alternative<PickerError>(r));
  EXPECT_EQ(std::get<PickerError>(r).code, "picker_internal");
  EXPECT_EQ(std::get<PickerError>(r).message, "Cannot assign requested address (os error 99)");
  EXPECT_TRUE(auth::active_picker_cancel().empty());
}

}  // namespace
}  // namespace zelvik::drive_picker
