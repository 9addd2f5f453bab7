// Downloads: the web context reports every download; each is handed to the
// download rule of the window whose web view started it, which decides the
// destination (or cancels it) and hears when it finished, with how it started
// (user gesture, and the origin of the document that started it).
#include "framework/native.h"

namespace fw {

namespace {

// How a download started, kept on the download object.
struct Start {
  bool user_gesture = false;
  std::string initiator_origin;
};

void fill_start(WebKitDownload* d, DownloadEvent& ev) {
  if (auto* s = static_cast<Start*>(g_object_get_data(G_OBJECT(d), "zelvik-start"))) {
    ev.user_gesture = s->user_gesture;
    ev.initiator_origin = s->initiator_origin;
  }
}

}  // namespace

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
        // The navigation that became this download, when the view asked
        // about one; else only what the download's own request tells.
        auto* start = new Start;
        WebKitURIRequest* request = webkit_download_get_request(download);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        if (auto nav = uri ? win->navigation_start(uri) : std::nullopt) {
          start->user_gesture = nav->user_gesture;
          start->initiator_origin = nav->initiator_origin;
        } else {
          start->initiator_origin = blob_origin(uri);
        }
        g_object_set_data_full(G_OBJECT(download), "zelvik-start", start,
                               [](gpointer p) { delete static_cast<Start*>(p); });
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
                           fill_start(d, ev);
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
                           fill_start(d, ev);
                           (*w)->handle_download(ev);
                         }),
                         nullptr);
      }),
      app);
}

}  // namespace fw
