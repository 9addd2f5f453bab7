#include "shell/page_load.h"

#include "runtime/log.h"
#include "shell/page_scripts.h"
#include "shell/services.h"
#include "update/trial.h"

namespace zelvik::shell {

void handle_page_load(fw::Window& webview, fw::PageLoadKind kind, const std::string&) {
  if (webview.label() == "main" && kind == fw::PageLoadKind::Started) clear_viettel_session();
  if (auto r = webview.eval(std::string(kPrintHelperScript)); !r) {
    log::error(kLibTarget, "Failed to inject print helper shim: " + r.error_text());
  }
  if (auto r = webview.eval(std::string(kFirstGestureScript)); !r) {
    log::error(kLibTarget, "Failed to inject FCM first-gesture shim: " + r.error_text());
  }
  if (webview.label() == "main" && kind == fw::PageLoadKind::Finished) reinject_fcm_token(webview);
}

void handle_window_event(fw::Window& window, fw::WindowEventKind event) {
  if (window.label() != "main" || event != fw::WindowEventKind::Destroyed) return;
  if (auto app = window.app()) {
    // A clean exit before the trial's time proves nothing of an update on
    // trial: the try is given back, and the trial goes on at the next start.
    update::give_back_trial_try();
    log::flush();
    app->exit(0);
  }
}

void handle_menu_event(const fw::AppHandle& app, const std::string& id) {
  if (id == "reload_page") {
    clear_viettel_session();
    auto main = app->get_window("main");
    if (!main) return;
    if (auto r = main->reload(); !r) {
      log::error(kLibTarget, "Reload menu: reload() thất bại: " + r.error_text());
    }
  } else if (id == "clear_cache_reload") {
    auto main = app->get_window("main");
    if (!main) return;
    if (auto r = main->eval(std::string(kClearCacheOverlayScript)); !r) {
      log::error(kLibTarget, "Clear Cache menu: eval() thất bại: " + r.error_text());
    }
  } else if (id == "check_app_update") {
    spawn_manual_update_check(app);
  }
}

}  // namespace zelvik::shell
