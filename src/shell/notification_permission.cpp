#include "shell/notification_permission.h"

#include <webkit2/webkit2.h>

#include "runtime/log.h"

namespace zelvik::windows_permissions {

namespace {

gboolean handle_permission_requested(WebKitWebView*, WebKitPermissionRequest* request,
                                     gpointer data) {
  if (!request) return FALSE;
  if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;  // default handling
  webkit_permission_request_allow(request);
  // Keep the decision for later sessions of this profile, for the origin of
  // the document the view shows (committed): the engine does not say which
  // document asked, and the view's address may already be that of a
  // navigation a page started and never committed.
  auto* window = static_cast<std::weak_ptr<fw::Window>*>(data);
  if (auto w = window->lock()) {
    if (auto app = w->app()) app->remember_notification_origin(w->committed_origin());
  }
  return TRUE;
}

void register_permission_handler(WebKitWebView* view, std::weak_ptr<fw::Window> window) {
  if (!view) {
    log::error(kTarget,
               "[WebView2] Failed to get CoreWebView2 for permission handling: no web view");
    return;
  }
  auto* holder = new std::weak_ptr<fw::Window>(std::move(window));
  gulong id = g_signal_connect_data(
      view, "permission-request", G_CALLBACK(handle_permission_requested), holder,
      [](gpointer p, GClosure*) { delete static_cast<std::weak_ptr<fw::Window>*>(p); },
      GConnectFlags(0));
  if (id == 0) {
    log::error(kTarget,
               "[WebView2] Failed to register PermissionRequested handler: signal not found");
  }
}

}  // namespace

void wire_permission_handling(const std::shared_ptr<fw::Window>& window) {
  std::weak_ptr<fw::Window> weak = window;
  auto r = window->with_webview(
      [weak](WebKitWebView* view) { register_permission_handler(view, weak); });
  if (!r) {
    log::error(kTarget, "[WebView2] with_webview failed while wiring permission handling: " +
                            r.error_text());
  }
}

void permission_wiring_thread(std::shared_ptr<fw::Window> window) {
  wire_permission_handling(window);
  window.reset();
}

}  // namespace zelvik::windows_permissions
