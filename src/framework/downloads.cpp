// Downloads: the web context reports every download; each is handed to the
// download rule of the window whose web view started it, which decides the
// destination (or cancels it) and hears when it finished.
#include "framework/native.h"

namespace fw {

void connect_downloads(WebKitWebContext* context, App* app) {
  // Downloads are reported on the context; route them to the window of their web view.
  g_signal_connect(
      context, "download-started",
      G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
        auto* self = static_cast<App*>(data);
        WebKitWebView* view = webkit_download_get_web_view(download);
        std::shared_ptr<Window> win;
        for (const auto& w : self->windows()) {
          if (w->webview() == view) win = w;
        }
        if (!win || !win->has_download_handler()) return;
        auto* holder = new std::shared_ptr<Window>(win);
        g_object_set_data_full(G_OBJECT(download), "zelvik-window", holder,
                               [](gpointer p) { delete static_cast<std::shared_ptr<Window>*>(p); });
        g_signal_connect(download, "decide-destination",
                         G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, gpointer) -> gboolean {
                           auto* w = static_cast<std::shared_ptr<Window>*>(
                               g_object_get_data(G_OBJECT(d), "zelvik-window"));
                           if (!w) return FALSE;
                           DownloadEvent ev;
                           ev.kind = DownloadEvent::Kind::Requested;
                           WebKitURIRequest* req = webkit_download_get_request(d);
                           ev.url = req ? webkit_uri_request_get_uri(req) : "";
                           if (suggested && *suggested) ev.path = std::filesystem::path(suggested);
                           bool go = false;
                           try {
                             go = (*w)->handle_download(ev);
                           } catch (...) {
                             go = false;
                           }
                           if (!go || !ev.path) {
                             webkit_download_cancel(d);
                             return TRUE;
                           }
                           webkit_download_set_allow_overwrite(d, FALSE);
                           webkit_download_set_destination(d, ev.path->c_str());
                           return TRUE;
                         }),
                         nullptr);
        g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError*, gpointer) {
                           g_object_set_data(G_OBJECT(d), "zelvik-failed", GINT_TO_POINTER(1));
                         }),
                         nullptr);
        g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer) {
                           auto* w = static_cast<std::shared_ptr<Window>*>(
                               g_object_get_data(G_OBJECT(d), "zelvik-window"));
                           if (!w) return;
                           DownloadEvent ev;
                           ev.kind = DownloadEvent::Kind::Finished;
                           WebKitURIRequest* req = webkit_download_get_request(d);
                           ev.url = req ? webkit_uri_request_get_uri(req) : "";
                           const char* dest = webkit_download_get_destination(d);
                           if (dest && *dest) ev.path = std::filesystem::path(dest);
                           ev.success = g_object_get_data(G_OBJECT(d), "zelvik-failed") == nullptr;
                           (*w)->handle_download(ev);
                         }),
                         nullptr);
      }),
      app);
}

}  // namespace fw
