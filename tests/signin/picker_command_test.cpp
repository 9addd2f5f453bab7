// request_drive_picker on its own port 47164, with the system browser played
// by a script registered as the desktop's https handler and a loopback HTTPS
// server playing the picker page (it sends the browser on to the callback).
#include <gtest/gtest.h>

#include "signin/drive_picker_commands.h"
#include "signin/form_url.h"
#include "signin/picker_flow.h"
#include "test_support.h"
#include "tests/port_lock.h"

namespace zelvik::drive_picker {
namespace {

// Another test run on this machine may be using the fixed port: wait for it.
[[maybe_unused]] const ::testing::Environment* const kPortLock =
    ::testing::AddGlobalTestEnvironment(new test::PortLockEnvironment("47164"));

using namespace std::chrono_literals;

class PickerCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    browser_.reset();
    browser_.trust(ca_.ca_pem);
    browser_.set_broken(false);
    options_.allowed_hosts = {"localhost", "127.0.0.1"};
  }
  // The picker page sends the browser to `location` ({picker_state} filled in).
  std::string page_at(const std::string& location) {
    server_ = std::make_unique<test::TlsServer>(
        ca_, std::vector<std::string>{"--mode", "redirect", "--location", location});
    return server_->base() + "/drive_picker.html?view=docs&picker_state=stale#f";
  }
  Result<nlohmann::ordered_json> request(std::string url) {
    return test::run_on_runtime(request_drive_picker_with(std::move(url), options_));
  }
  static bool port_free() {
    return std::holds_alternative<auth::LoopbackServer>(
        auth::LoopbackServer::bind(picker_bind_address()));
  }
  static std::string answer(std::string_view error, std::string_view code) {
    return nlohmann::ordered_json{
        {"selected_ids", nullptr}, {"cancelled", false}, {"error", error}, {"error_code", code}}
        .dump();
  }

  test::FakeBrowser& browser_ = test::FakeBrowser::get();
  test::TestCa ca_;
  std::unique_ptr<test::TlsServer> server_;
  PickerOptions options_;
  std::vector<std::string> nonces_;
};

TEST_F(PickerCommand, SelectionArrivesThroughTheBrowser) {
  std::string url = page_at(
      "http://127.0.0.1:47164/callback?picker_state={picker_state}&cancelled=false&selected_ids="
      "f1%2Cf2");
  auto r = request(url);
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(r->dump(),
            R"({"selected_ids":"f1,f2","cancelled":false,"error":null,"error_code":null})");
  ASSERT_TRUE(browser_.wait_done());
  EXPECT_EQ(test::read_text(browser_.status()), "200");
  EXPECT_EQ(test::read_text(browser_.page()), picker_callback_page());
  // The page got a fresh 64-hex picker_state in place of the stale one.
  auto opened = browser_.opened();
  ASSERT_EQ(opened.size(), 1u);
  const std::string prefix = server_->base() + "/drive_picker.html?view=docs&picker_state=";
  ASSERT_EQ(opened[0].rfind(prefix, 0), 0u) << opened[0];
  std::string rest = opened[0].substr(prefix.size());
  ASSERT_EQ(rest.size(), 64u + 2u) << opened[0];
  EXPECT_EQ(rest.substr(64), "#f");
  EXPECT_EQ(rest.substr(0, 64).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(auth::active_picker_cancel().empty());
  EXPECT_TRUE(port_free());
}

TEST_F(PickerCommand, PageAddressIsCheckedAndOpenedInItsNormalForm) {
  page_at("http://127.0.0.1:47164/callback?picker_state={picker_state}&cancelled=true");
  const std::string port = std::to_string(server_->port());
  struct Case {
    std::string written, opened;
  } cases[] = {
      {"HTTPS://LOCALHOST:" + port + "/drive_picker.html?v=1",
       "https://localhost:" + port + "/drive_picker.html?v=1&picker_state="},
      {"https://127.0.0.1:" + port + "/a/../drive_picker.html",
       "https://127.0.0.1:" + port + "/drive_picker.html?picker_state="},
      {"https://127.0.0.1:" + port + "/%2e%2e/x/./%2E%2E/drive_picker.html",
       "https://127.0.0.1:" + port + "/drive_picker.html?picker_state="},
  };
  for (const auto& c : cases) {
    browser_.reset();
    auto r = request(c.written);
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r->dump(), R"({"selected_ids":null,"cancelled":true,"error":null,"error_code":null})")
        << c.written;
    ASSERT_TRUE(browser_.wait_done());
    auto opened = browser_.opened();
    ASSERT_EQ(opened.size(), 1u) << c.written;
    EXPECT_EQ(opened[0].rfind(c.opened, 0), 0u) << opened[0];
    EXPECT_EQ(opened[0].size(), c.opened.size() + 64) << opened[0];
  }
}

TEST_F(PickerCommand, EveryCallGetsANewNonce) {
  std::string url =
      page_at("http://127.0.0.1:47164/callback?picker_state={picker_state}&cancelled=true");
  for (int i = 0; i < 2; ++i) {
    browser_.reset();
    auto r = request(url);
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r->dump(),
              R"({"selected_ids":null,"cancelled":true,"error":null,"error_code":null})");
    ASSERT_TRUE(browser_.wait_done());
    ASSERT_EQ(browser_.opened().size(), 1u);
    nonces_.push_back(browser_.opened()[0]);
  }
  EXPECT_NE(nonces_[0], nonces_[1]);
}

TEST_F(PickerCommand, CancelCommandEndsTheWait) {
  std::string url = page_at("http://127.0.0.1:47164/favicon.ico");
  auto pending = test::start_on_runtime(request_drive_picker_with(url, options_));
  ASSERT_TRUE(browser_.wait_done());
  EXPECT_EQ(test::read_text(browser_.status()), "400");

  // A second call in this process meets the held slot.
  auto second = request(url);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->dump(), answer(text::kSessionBusy, "picker_busy"));

  ASSERT_TRUE(cancel_drive_picker().ok());
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(r->dump(), R"({"selected_ids":null,"cancelled":true,"error":null,"error_code":null})");
  EXPECT_TRUE(auth::active_picker_cancel().empty());
  EXPECT_TRUE(port_free());
}

TEST_F(PickerCommand, FailuresToStartAreAnsweredWithTheirCodes) {
  const std::string url = "https://127.0.0.1:1/drive_picker.html";
  {
    test::Child holder({"/usr/bin/python3", "-c",
                        "import socket,time\n"
                        "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, "
                        "1); s.bind(('127.0.0.1',47164)); s.listen()\n"
                        "print('READY', flush=True); time.sleep(60)"});
    ASSERT_EQ(holder.read_line(), "READY");
    auto r = request(url);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->dump(), answer(text::kPortBusy, "picker_busy"));
    EXPECT_TRUE(auth::active_picker_cancel().empty()) << "the slot is freed again";
  }
  browser_.set_broken(true);
  auto r = request(url);
  browser_.set_broken(false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dump(), answer(text::kBrowserFailed, "picker_browser_failed"));
  EXPECT_TRUE(auth::active_picker_cancel().empty());
  EXPECT_TRUE(port_free());

  auto bad = request("https://127.0.0.1:1/other.html");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->dump(), answer(text::kUrlUnsupported, "picker_url_invalid"));
}

TEST_F(PickerCommand, WaitFailureIsAnsweredAsPickerWaitFailed) {
  options_.timeout = 1500ms;
  auto r = request(page_at("http://127.0.0.1:47164/callback?picker_state=not-it&cancelled=true"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dump(), answer(text::kTimedOut, "picker_wait_failed"));
  ASSERT_TRUE(browser_.wait_done());
  EXPECT_EQ(test::read_text(browser_.status()), "400");
  EXPECT_TRUE(port_free());
}

TEST_F(PickerCommand, PoisonedSlotIsPickerInternal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auth::active_picker_cancel().fail_while_locked();
        auto r = request("https://127.0.0.1:1/drive_picker.html");
        bool ok = r.ok() && r->dump() == answer(text::kInternal, "picker_internal") && port_free();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelvik::drive_picker
