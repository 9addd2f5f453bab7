#include "shell/setup.h"

#include <thread>

#include "profiles/instance.h"
#include "profiles/metadata.h"
#include "shell/notification_permission.h"
#include "shell/page_load.h"
#include "shell/services.h"
#include "shell/window_handlers.h"

namespace zelvik::shell {

fw::Menu shell_menu(const fw::AppContext& ctx) {
  fw::Menu menu = fw::default_menu(ctx.product.name, ctx.product.version.text());
  auto reload = fw::MenuItem::item("reload_page", "Reload", "CmdOrCtrl+R");
  auto clear =
      fw::MenuItem::item("clear_cache_reload", "Clear Cache && Reload", "CmdOrCtrl+Shift+R");
  auto update = fw::MenuItem::item("check_app_update", "Kiểm tra cập nhật Zelvik…");
  auto data = fw::MenuItem::submenu("Data", {reload, clear});
  data.children.push_back(update);
  menu.items.push_back(data);
  return menu;
}

void connect_focus_requests(const fw::AppHandle& app) {
  auto guard = app->state<desktop_instance::InstanceGuard>();
  if (!guard) return;
  std::weak_ptr<fw::App> weak = app;
  auto requested = guard->focus_requested();
  // Runs on the UI thread: takes the pending request and brings "main" to the
  // front; without "main" the request stays pending.
  auto carry_out = [weak, requested] {
    desktop_instance::take_focus_request(*requested, [weak]() -> bool {
      auto a = weak.lock();
      if (!a) return true;
      auto main = a->get_window("main");
      if (!main) return false;
      (void)main->unminimize();
      (void)main->show();
      (void)main->set_focus();
      return true;
    });
  };
  // From now on the listener posts each request to the main loop as it
  // arrives; no timer runs meanwhile. One that came before (during start-up,
  // or while the guard was being taken back) is carried out now.
  guard->on_focus_request([carry_out] { fw::App::run_on_ui(carry_out); });
  fw::App::run_on_ui(carry_out);
}

Result<void> setup_profile(const fw::AppHandle& app, const profile::ProfileSelection& selection) {
  auto dir = app->local_data_dir();
  if (!dir) return dir.error();
  auto metadata = profile::load_or_create_metadata(*dir, selection);
  if (!metadata) return metadata.error();
  if (auto main = app->get_window("main")) {
    if (auto r = main->set_title(metadata->name); !r) return r.error();
  }
  app->manage(std::make_shared<profile::ProfileState>(*dir, selection, *metadata));

  connect_focus_requests(app);
  return {};
}

Result<void> setup_app(const fw::AppHandle& app,
                       const std::vector<std::string>& deferred_window_labels,
                       const profile::ProfileSelection& selection) {
  // 1. The deferred windows, in configuration order, each with the window rules.
  for (const auto& ws : app->context().config.windows) {
    bool deferred = false;
    for (const auto& l : deferred_window_labels) deferred = deferred || l == ws.label;
    if (!deferred) continue;
    fw::WindowBuilder builder(ws);
    window_handlers::attach_window_handlers(builder, app);
    auto w = app->build_window(std::move(builder));
    if (!w) return w.error();
  }
  // 2. Profile.
  if (auto r = setup_profile(app, selection); !r) return r;
  // 3-5. Updater, update schedule, push task.
  if (auto r = register_updater(app); !r) return r;
  start_update_check(app);
  start_fcm_desktop(app);
  // 6. Notification permission of the main window, wired from its own thread.
  if (auto main = app->get_window("main")) {
    try {
      std::thread(windows_permissions::permission_wiring_thread, main).detach();
    } catch (const std::exception& e) {
      return Error{std::string("failed to start the permission wiring thread: ") + e.what()};
    }
  }
  // 7. Menu.
  if (auto r = app->set_menu(shell_menu(app->context())); !r) return r;
  app->on_menu_event(handle_menu_event);
  return {};
}

}  // namespace zelvik::shell
