// The dispatcher's table: which names it takes, and which run inline.
#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "shell/setup.h"

namespace {

TEST(Dispatcher, InlineAndTaskCommands) {
  std::map<std::string, bool> got;
  for (const auto& c : zelvik::shell::served_commands()) got[c.name] = c.inline_on_ui;
  const std::map<std::string, bool> want = {{"profile_info", true},
                                            {"log_from_webview", true},
                                            {"cancel_auth_code", true},
                                            {"cancel_drive_picker", true},
                                            {"clear_viettel_token", true},
                                            {"get_viettel_status", true},
                                            {"rotate_fcm_registration", true},
                                            {"open_new_profile", false},
                                            {"create_profile_shortcut", false},
                                            {"request_auth_code", false},
                                            {"exchange_auth_code", false},
                                            {"refresh_token", false},
                                            {"request_drive_picker", false},
                                            {"print_helper_request", false},
                                            {"viettel_request", false},
                                            {"viettel_device_identity", false}};
  EXPECT_EQ(got, want);
}

TEST(Dispatcher, UnknownNamesAreNotTaken) {
  for (const char* name :
       {"Profile_info", "profile_info ", "profile_inf", "", "rotate_fcm_registration "}) {
    fw::CommandCall call;
    call.name = name;
    bool answered = false;
    call.responder = std::make_shared<fw::Responder>([&](bool, std::string) { answered = true; });
    EXPECT_FALSE(zelvik::shell::dispatch_command(call)) << name;
    EXPECT_FALSE(answered) << name;
  }
}

// Before the push task has started (as here: no setup hook ran), the command
// answers at once with its fixed text.
TEST(Dispatcher, RotateBeforeThePushTaskStarted) {
  fw::CommandCall call;
  call.name = "rotate_fcm_registration";
  std::optional<std::pair<bool, std::string>> answer;
  call.responder = std::make_shared<fw::Responder>(
      [&](bool ok, std::string text) { answer = std::make_pair(ok, std::move(text)); });
  EXPECT_TRUE(zelvik::shell::dispatch_command(call));
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->first);
  EXPECT_EQ(answer->second, "\"FCM desktop chưa khởi động\"");
}

TEST(Menu, DataSubmenuIsFifthAndLast) {
  fw::AppContext ctx;
  ctx.product.name = "Zelvik App";
  ctx.product.version = {1, 3, 3};
  auto menu = zelvik::shell::shell_menu(ctx);
  ASSERT_EQ(menu.items.size(), 5u);
  const auto& data = menu.items[4];
  EXPECT_EQ(data.text, "Data");
  ASSERT_EQ(data.children.size(), 3u);
  EXPECT_EQ(data.children[0].id, "reload_page");
  EXPECT_EQ(data.children[0].text, "Reload");
  EXPECT_EQ(data.children[0].accelerator, "CmdOrCtrl+R");
  EXPECT_EQ(data.children[1].id, "clear_cache_reload");
  EXPECT_EQ(data.children[1].text, "Clear Cache && Reload");
  EXPECT_EQ(data.children[1].accelerator, "CmdOrCtrl+Shift+R");
  EXPECT_EQ(data.children[2].id, "check_app_update");
  EXPECT_EQ(data.children[2].text, "Kiểm tra cập nhật Zelvik\u2026");
  EXPECT_FALSE(data.children[2].accelerator.has_value());
}

}  // namespace
