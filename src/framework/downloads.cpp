// Downloads: the web context reports every download; each is handed to the
// download rule of the window whose web view started it, which decides the
// destination (or cancels it) and hears when it finished, with the origin of
// the document that started it where the engine tells it.
#include <algorithm>

#include "framework/native.h"
#include "runtime/utf8.h"

namespace fw {

std::string download_initiator(WebKitURIRequest* req) {
  const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
  if (!uri) return "";
  if (g_str_has_prefix(uri, "blob:")) {
    // "blob:", the serialized origin of the document that made the blob
    // (only its documents can), a slash and an id; "blob:null/..." for an
    // opaque one. The engine takes no origin of a blob address itself.
    auto parts = parse_origin(origin_of_address(uri + 5));
    return parts ? serialize_origin(*parts) : "";
  }
  // The engine marks each request with how the document that started it
  // stands to the address (and to every address it was redirected through);
  // a page can neither set nor change it. "same-origin": that document is of
  // the address's own origin, and not an opaque one (a sandboxed frame, a
  // srcdoc or data: document counts as another site, whatever its Referer
  // says). Anything else leaves the document unknown.
  //
  // A request without that mark comes from a link's download attribute,
  // which the engine honours only for a document of the address's own origin
  // (for any other, an opaque one included, it navigates and marks the
  // request); the context menu's downloads, which carry no mark either, are
  // taken out of the menu (keep_downloads_to_pages).
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(req);
  const char* site = headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Site") : nullptr;
  if (site && g_ascii_strcasecmp(site, "same-origin") != 0) return "";
  auto parts = parse_origin(origin_of_address(uri));
  return parts ? serialize_origin(*parts) : "";
}

void keep_downloads_to_pages(WebKitWebView* view) {
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*,
                                  gpointer) -> gboolean {
                     // A download the user starts here would carry no mark of the
                     // document whose link or image it is, so it could pass for the
                     // document's own download of its own file: the menu offers none.
                     for (GList* it = webkit_context_menu_get_items(menu); it;) {
                       auto* item = static_cast<WebKitContextMenuItem*>(it->data);
                       it = it->next;
                       switch (webkit_context_menu_item_get_stock_action(item)) {
                         case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
                         case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
                         case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
                         case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
                           webkit_context_menu_remove(menu, item);
                           break;
                         default:
                           break;
                       }
                     }
                     return FALSE;
                   }),
                   nullptr);
}

namespace {

// Who started a download, read off its request as it is made, and the
// download's serial.
struct DownloadStart {
  std::string origin;
  bool granted = false;
  std::uint64_t id = 0;
};

void fill_start(WebKitDownload* d, DownloadEvent& ev) {
  if (auto* s = static_cast<DownloadStart*>(g_object_get_data(G_OBJECT(d), "zelvik-start"))) {
    ev.initiator_origin = s->origin;
    ev.from_granted_origin = s->granted;
    ev.id = s->id;
  }
}

// Serials of downloads (UI thread only).
std::uint64_t g_downloads = 0;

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
        auto* start = new DownloadStart{download_initiator(webkit_download_get_request(download))};
        start->id = ++g_downloads;
        if (!start->origin.empty()) {
          const auto& granted = self->granted_origins();
          start->granted =
              std::find(granted.begin(), granted.end(), start->origin) != granted.end();
        }
        g_object_set_data_full(G_OBJECT(download), "zelvik-start", start,
                               [](gpointer p) { delete static_cast<DownloadStart*>(p); });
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
                           // The destination is a file the rule made for this
                           // download: the engine writes over it. (Told not to
                           // overwrite, the engine would fail on it, and delete it.)
                           webkit_download_set_allow_overwrite(d, TRUE);
                           webkit_download_set_destination(d, ev.path->c_str());
                           return TRUE;
                         }),
                         nullptr);
        g_signal_connect(
            download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError* error, gpointer) {
              // The engine's reason, kept for the finish.
              auto* why = new std::string(
                  zelvik::utf8_lossy(error && error->message ? error->message : "failed"));
              g_object_set_data_full(G_OBJECT(d), "zelvik-failed", why,
                                     [](gpointer p) { delete static_cast<std::string*>(p); });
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
                           auto* why = static_cast<std::string*>(
                               g_object_get_data(G_OBJECT(d), "zelvik-failed"));
                           ev.success = why == nullptr;
                           if (why) ev.error = *why;
                           fill_start(d, ev);
                           (*w)->handle_download(ev);
                         }),
                         nullptr);
      }),
      app);
}

}  // namespace fw
