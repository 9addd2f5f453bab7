// GTK 3 + WebKitGTK implementation of the application: building, windows and
// their web views, the page bridge, downloads, new-window requests, the
// application menu, the local asset scheme and the event loop.
#include <brotli/decode.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

#include "framework/app.h"

namespace fw {

namespace scripts_internal {
std::string label_script(const std::string& label);
}

// Local pages are served under this scheme; it is the "Local" origin of the gate.
constexpr const char* kLocalScheme = "zelvik";

// Holds the app's WebKit state. context and data_manager are made in Builder::build and stay null
// in a headless app. notification_origins is the set that notification_file stores as a JSON
// array.
struct App::Native {
  WebKitWebContext* context = nullptr;
  WebKitWebsiteDataManager* data_manager = nullptr;
  std::set<std::string> notification_origins;
  std::filesystem::path notification_file;
};

namespace {

// Heap box that carries a function through g_main_context_invoke_full. ui_free deletes it after
// the trampoline has run.
struct UiCall {
  std::function<void()> fn;
};

gboolean ui_trampoline(gpointer data) {
  auto* call = static_cast<UiCall*>(data);
  try {
    call->fn();
  } catch (...) {
    // No exception crosses into the event loop.
  }
  return G_SOURCE_REMOVE;
}

void ui_free(gpointer data) { delete static_cast<UiCall*>(data); }

// Uses the text after the last dot, compared case-sensitively. "app.JS", a name with no dot, or
// "/d.x/file" (extension "x/file") all get application/octet-stream.
std::string mime_for(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/x-icon";
  if (ext == "wasm") return "application/wasm";
  return "application/octet-stream";
}

// Decodes the whole buffer into 16 KiB chunks. The loop goes on only while the decoder wants more
// output room. Truncated or corrupt input ends in another result and gives nullopt.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> in) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  std::size_t avail_in = in.size();
  const std::uint8_t* next_in = in.data();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buf[16384];
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Appends what this round produced: sizeof buf - avail_out, which is 16384 when the chunk
    // filled.
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* app = static_cast<App*>(user_data);
  // A request with no path is taken as "/", and "" or "/" serve "/index.html".
  std::string path = webkit_uri_scheme_request_get_path(request)
                         ? webkit_uri_scheme_request_get_path(request)
                         : "/";
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedAsset* asset = app->context().assets.find(path);
  // A missing asset and one that fails to decode both end in the same NOT_FOUND error.
  std::optional<std::string> body = asset ? brotli_decode(asset->brotli) : std::nullopt;
  if (!body) {
    GError* err =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // g_bytes_new copies the body, so the local string may go when this returns; the stream owns its
  // own reference.
  GBytes* bytes = g_bytes_new(body->data(), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body->size()),
                                   mime_for(path).c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

// True on the thread that owns the default main context, which is the one running gtk_main.
bool App::on_ui_thread() { return g_main_context_is_owner(g_main_context_default()); }

// On the UI thread, fn runs at once and any exception is swallowed. From another thread it is
// queued to the default context, where ui_trampoline runs it and ui_free deletes the box.
void App::run_on_ui(std::function<void()> fn) {
  if (on_ui_thread()) {
    try {
      fn();
    } catch (...) {
    }
    return;
  }
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, ui_trampoline, new UiCall{std::move(fn)},
                             ui_free);
}

App::~App() = default;

Window::~Window() = default;

// The hooks move into the App first. Then every manage callback and component install hook runs on
// it in order, before GTK is touched. A headless build returns there, leaving the native context
// null.
Result<AppHandle> Builder::build(AppContext ctx, bool headless) {
  auto app = std::shared_ptr<App>(new App());
  app->ctx_ = std::move(ctx);
  app->headless_ = headless;
  app->setup_ = std::move(setup_);
  app->page_load_ = std::move(page_load_);
  app->command_ = std::move(command_);
  app->window_event_ = std::move(window_event_);
  app->native_ = std::make_unique<App::Native>();
  for (auto& m : manage_) m(*app);
  for (auto& c : components_) {
    if (c.install) c.install(*app);
  }
  if (headless) return app;

  // Fails with an error rather than aborting when no display can be opened.
  if (!gtk_init_check(nullptr, nullptr)) {
    return Error{"failed to initialize GTK: cannot open the display"};
  }
  auto data_dir = app->local_data_dir();
  if (!data_dir) return data_dir.error();
  const std::filesystem::path web_dir = *data_dir / "webview";

  char exe[4096];
  // The web extension is looked for next to the real executable, resolved through /proc/self/exe.
  // readlink writes no terminator, so one is put at n.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return Error{"cannot find the running executable"};
  exe[n] = 0;
  const std::filesystem::path ext_dir = std::filesystem::path(exe).parent_path() / "webext";
  if (!std::filesystem::exists(ext_dir / "libzelvik_webext.so")) {
    return Error{"web process extension not found in " + ext_dir.string()};
  }

  auto* native = app->native_.get();
  // Web data and cache live under <data dir>/webview/data and <data dir>/webview/cache, and every
  // view built later shares this one context.
  native->data_manager =
      webkit_website_data_manager_new("base-data-directory", (web_dir / "data").c_str(),
                                      "base-cache-directory", (web_dir / "cache").c_str(), nullptr);
  native->context = webkit_web_context_new_with_website_data_manager(native->data_manager);
  webkit_web_context_set_web_extensions_directory(native->context, ext_dir.c_str());
  webkit_web_context_set_cache_model(native->context, WEBKIT_CACHE_MODEL_WEB_BROWSER);

  // Remembered notification decisions of this profile.
  native->notification_file = web_dir / "notification-origins.json";
  {
    // Each of these leaves the set empty: a missing file, JSON that does not parse (exceptions are
    // off, so it comes back discarded), or a value that is not an array. Entries that are not
    // strings are skipped.
    std::ifstream in(native->notification_file);
    if (in) {
      auto j = json::parse(in, nullptr, false);
      if (j.is_array()) {
        for (const auto& o : j) {
          if (o.is_string()) native->notification_origins.insert(o.get<std::string>());
        }
      }
    }
    // Origins remembered in earlier runs are given to WebKit as already allowed. The list holds
    // one reference per origin, released after the call.
    GList* allowed = nullptr;
    for (const auto& o : native->notification_origins) {
      allowed = g_list_prepend(allowed, webkit_security_origin_new_for_uri(o.c_str()));
    }
    webkit_web_context_initialize_notification_permissions(native->context, allowed, nullptr);
    g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
  }

  // The handler gets the App as a raw pointer with no destroy notify, so the App must live as long
  // as the context serves the scheme.
  webkit_web_context_register_uri_scheme(native->context, kLocalScheme, serve_asset, app.get(),
                                         nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(native->context);
  // Secure lets pages on the local scheme count as a secure context. CORS-enabled lets them take
  // part in cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(sec, kLocalScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kLocalScheme);

  // Test-only TLS: the PEM from the context is accepted for each listed host. A PEM that does not
  // parse fails the whole build.
  if (!app->ctx_.test_tls_certificate.empty()) {
    GError* err = nullptr;
    GTlsCertificate* cert =
        g_tls_certificate_new_from_pem(app->ctx_.test_tls_certificate.c_str(), -1, &err);
    if (!cert) {
      std::string text = err ? err->message : "bad certificate";
      g_clear_error(&err);
      return Error{"invalid test certificate: " + text};
    }
    for (const auto& host : app->ctx_.test_tls_hosts) {
      webkit_web_context_allow_tls_certificate_for_host(native->context, cert, host.c_str());
    }
    g_object_unref(cert);
  }

  // Downloads are reported on the context; route them to the window of their web view.
  g_signal_connect(
      native->context, "download-started",
      G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
        // Finds the window whose web view started the download. Without such a window, or without
        // a download handler, no handlers are connected here.
        auto* self = static_cast<App*>(data);
        WebKitWebView* view = webkit_download_get_web_view(download);
        std::shared_ptr<Window> win;
        for (const auto& w : self->windows()) {
          if (w->webview() == view) win = w;
        }
        if (!win || !win->has_download_handler()) return;
        // A heap shared_ptr is attached to the download and deleted with it. The window therefore
        // outlives every callback below, even after it has been removed from windows().
        auto* holder = new std::shared_ptr<Window>(win);
        g_object_set_data_full(G_OBJECT(download), "zelvik-window", holder,
                               [](gpointer p) { delete static_cast<std::shared_ptr<Window>*>(p); });
        // The handler may set ev.path. A refusal, an exception or no path cancels the download.
        // TRUE tells WebKit the destination was decided here, and overwrite is off so an existing
        // file is kept.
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
        // WebKit emits finished after failed as well. This flag lets the finished handler report
        // success = false.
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
                           // The destination is the one chosen above; a download cancelled in
                           // decide-destination can still reach here, possibly with no
                           // destination.
                           const char* dest = webkit_download_get_destination(d);
                           if (dest && *dest) ev.path = std::filesystem::path(dest);
                           ev.success = g_object_get_data(G_OBJECT(d), "zelvik-failed") == nullptr;
                           (*w)->handle_download(ev);
                         }),
                         nullptr);
      }),
      app.get());
  return app;
}

// --- Windows ----------------------------------------------------------------

struct WindowSignals {
  // Only load start and finish are reported; committed and redirected events return early.
  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto app = w->app_.lock();
    if (!app || !app->page_load_) return;
    std::optional<PageLoadKind> kind;
    if (event == WEBKIT_LOAD_STARTED) kind = PageLoadKind::Started;
    if (event == WEBKIT_LOAD_FINISHED) kind = PageLoadKind::Finished;
    if (!kind) return;
    if (*kind == PageLoadKind::Started) {
      // Listeners belong to the document that registered them.
      std::lock_guard lock(app->listeners_mu_);
      // Every listener registered under this window's label is dropped when a new load starts,
      // whichever frame registered it, under listeners_mu_.
      std::erase_if(app->listeners_, [&](const auto& l) { return l.window == w->label(); });
    }
    const char* uri = webkit_web_view_get_uri(view);
    try {
      app->page_load_(*w, *kind, uri ? uri : "");
    } catch (...) {
    }
  }

  // Handles only the invoke message whose parameters have the shape (tbsss). Anything else returns
  // FALSE, so other handlers can still take it.
  static gboolean user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto app = w->app_.lock();
    if (!app) return FALSE;
    if (g_strcmp0(webkit_user_message_get_name(message), "zelvik:invoke") != 0) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(tbsss)"))) return FALSE;
    guint64 frame_id = 0;
    gboolean is_main = FALSE;
    const char* uri = nullptr;
    const char* cmd = nullptr;
    const char* args = nullptr;
    // The &s strings borrow from params and live as long as the message. call.name and the parsed
    // args take copies of them.
    g_variant_get(params, "(tb&s&s&s)", &frame_id, &is_main, &uri, &cmd, &args);
    (void)frame_id;
    (void)is_main;

    // The message is kept referenced so a reply can come later from any thread. The responder
    // posts to the UI thread, sends (ok, text) and drops the reference.
    g_object_ref(message);
    auto responder = std::make_shared<Responder>([message](bool ok, std::string text) {
      App::run_on_ui([message, ok, text = std::move(text)] {
        WebKitUserMessage* reply =
            webkit_user_message_new("zelvik:reply", g_variant_new("(bs)", ok, text.c_str()));
        webkit_user_message_send_reply(message, reply);
        g_object_unref(message);
      });
    });

    CommandCall call;
    call.name = cmd;
    // Arguments that do not parse become an empty object, not an error.
    call.args = json::parse(args, nullptr, false);
    if (call.args.is_discarded()) call.args = json::object();
    call.app = app;
    call.window = w->shared_from_this();
    call.responder = responder;
    CallOrigin origin;
    std::string u = uri ? uri : "";
    // Local here means the document URI starts with "<kLocalScheme>:"; the URI is also passed on
    // as origin.url.
    origin.local = u.rfind(std::string(kLocalScheme) + ":", 0) == 0;
    origin.url = u;
    try {
      // dispatch may answer at once or later through the responder. An exception it throws becomes
      // a rejection with its text, or "command failed".
      app->dispatch(std::move(call), origin, w->label());
    } catch (const std::exception& e) {
      responder->reject_text(e.what());
    } catch (...) {
      responder->reject_text("command failed");
    }
    // TRUE marks the message as handled even when the command was refused.
    return TRUE;
  }

  // The requested address goes to the new-window hook, if there is one. Returning null means
  // WebKit creates no view.
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* w = static_cast<Window*>(data);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    if (w->new_window_) {
      try {
        w->new_window_(uri ? uri : "");
      } catch (...) {
      }
    }
    // The shell never creates a second web view: popups would inherit the
    // opener's bridge and grants.
    return nullptr;
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer data) {
    // Only new-window actions are taken here. Navigation and response decisions return FALSE and
    // get WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    auto* w = static_cast<Window*>(data);
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    if (w->new_window_) {
      try {
        w->new_window_(uri ? uri : "");
      } catch (...) {
      }
    }
    // After the hook has seen the address, the request itself is ignored, so no web view is
    // opened.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // exchange makes a second destroy signal a no-op.
    if (w->destroyed_.exchange(true)) return;
    auto app = w->app_.lock();
    // keep holds the Window alive while on_window_destroyed erases it from windows_, which may
    // hold the last owning pointer. Nulling view_ and window_ makes later queued with_webview
    // calls skip it.
    auto keep = w->shared_from_this();
    w->view_ = nullptr;
    w->window_ = nullptr;
    if (app) app->on_window_destroyed(*w);
  }

  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto app = w->app_.lock();
    if (app && app->window_event_) {
      try {
        app->window_event_(*w, WindowEventKind::CloseRequested);
      } catch (...) {
      }
    }
    // FALSE lets GTK go on and destroy the window. The hook is told of the close request but
    // cannot stop it.
    return FALSE;
  }

  static gboolean focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto app = w->app_.lock();
    if (app && app->window_event_) {
      try {
        app->window_event_(*w, WindowEventKind::Focused);
      } catch (...) {
      }
    }
    return FALSE;
  }
};

// Destroyed is reported before the window leaves windows_, so the hook can still find it by label.
void App::on_window_destroyed(Window& w) {
  if (window_event_) {
    try {
      window_event_(w, WindowEventKind::Destroyed);
    } catch (...) {
    }
  }
  std::lock_guard lock(windows_mu_);
  std::erase_if(windows_, [&](const auto& p) { return p.get() == &w; });
}

namespace {

// Builds one predefined item. The kind gives its label unless item.text is set; custom text goes
// through gtk_menu_text. The Ctx is owned by the signal closure and deleted by its destroy notify.
void add_standard_item(GtkWidget* menu, const MenuItem& item, App& app, GtkWindow* owner) {
  using S = MenuItem::Standard;
  const char* label = "";
  switch (item.standard) {
    case S::CloseWindow:
      label = "_Close Window";
      break;
    case S::Quit:
      label = "_Quit";
      break;
    case S::Undo:
      label = "_Undo";
      break;
    case S::Redo:
      label = "_Redo";
      break;
    case S::Cut:
      label = "Cu_t";
      break;
    case S::Copy:
      label = "_Copy";
      break;
    case S::Paste:
      label = "_Paste";
      break;
    case S::SelectAll:
      label = "Select _All";
      break;
    case S::Minimize:
      label = "Mi_nimize";
      break;
    case S::Maximize:
      label = "Ma_ximize";
      break;
    case S::About:
      label = "_About";
      break;
    case S::None:
      break;
  }
  std::string text = item.text.empty() ? label : gtk_menu_text(item.text);
  GtkWidget* mi = gtk_menu_item_new_with_mnemonic(text.c_str());
  struct Ctx {
    App* app;
    S standard;
    GtkWindow* owner;  // the window whose menu bar holds the item; outlives it
  };
  auto* ctx = new Ctx{&app, item.standard, owner};
  g_signal_connect_data(
      mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        // The item's web view is found by matching its GTK window against the app's windows.
        // Editing commands do nothing if none matches.
        GtkWindow* win = c->owner;
        WebKitWebView* view = nullptr;
        for (const auto& w : c->app->windows()) {
          if (w->gtk_window() == win) view = w->webview();
        }
        auto edit = [&](const char* command) {
          if (view) webkit_web_view_execute_editing_command(view, command);
        };
        switch (c->standard) {
          case S::CloseWindow:
            if (win) gtk_window_close(win);
            break;
          case S::Quit:
            // Goes through App::exit, which ends the process with _exit on the UI thread.
            c->app->exit(0);
            break;
          case S::Undo:
            edit(WEBKIT_EDITING_COMMAND_UNDO);
            break;
          case S::Redo:
            edit(WEBKIT_EDITING_COMMAND_REDO);
            break;
          case S::Cut:
            edit(WEBKIT_EDITING_COMMAND_CUT);
            break;
          case S::Copy:
            edit(WEBKIT_EDITING_COMMAND_COPY);
            break;
          case S::Paste:
            edit(WEBKIT_EDITING_COMMAND_PASTE);
            break;
          case S::SelectAll:
            edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
            break;
          case S::Minimize:
            if (win) gtk_window_iconify(win);
            break;
          case S::Maximize:
            if (win) gtk_window_maximize(win);
            break;
          case S::About: {
            const auto& p = c->app->context().product;
            // The about dialog shows the product name and version text, with the owning window as
            // its parent.
            gtk_show_about_dialog(win, "program-name", p.name.c_str(), "version",
                                  p.version.text().c_str(), nullptr);
            break;
          }
          case S::None:
            break;
        }
      }),
      ctx, [](gpointer p, GClosure*) { delete static_cast<Ctx*>(p); }, GConnectFlags(0));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
}

// Gives no accelerator if the text does not parse or the key is unknown.
void add_accelerator(GtkWidget* mi, const std::string& text, GtkAccelGroup* accel) {
  auto acc = parse_accelerator(text);
  if (!acc) return;
  guint key = gdk_keyval_from_name(acc->key.c_str());
  // A one-character key is lowercased and mapped through Unicode: "S" becomes GDK_KEY_s, and Shift
  // only comes from the shift flag. Longer names such as "F5" use gdk_keyval_from_name.
  if (acc->key.size() == 1)
    key = gdk_unicode_to_keyval(static_cast<guint32>(g_ascii_tolower(acc->key[0])));
  if (key == GDK_KEY_VoidSymbol || key == 0) return;
  int mods = 0;
  if (acc->ctrl) mods |= GDK_CONTROL_MASK;
  if (acc->shift) mods |= GDK_SHIFT_MASK;
  if (acc->alt) mods |= GDK_MOD1_MASK;
  if (acc->super) mods |= GDK_SUPER_MASK;
  // GTK_ACCEL_VISIBLE shows the shortcut beside the label.
  gtk_widget_add_accelerator(mi, "activate", accel, key, static_cast<GdkModifierType>(mods),
                             GTK_ACCEL_VISIBLE);
}

void build_menu_items(GtkWidget* shell, const std::vector<MenuItem>& items, App& app,
                      GtkAccelGroup* accel, GtkWindow* owner) {
  for (const auto& item : items) {
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), gtk_separator_menu_item_new());
        break;
      case MenuItem::Kind::Predefined:
        add_standard_item(shell, item, app, owner);
        break;
      case MenuItem::Kind::Submenu: {
        GtkWidget* mi = gtk_menu_item_new_with_mnemonic(gtk_menu_text(item.text).c_str());
        GtkWidget* sub = gtk_menu_new();
        // Submenus share the window's accel group, so shortcuts of nested items work in the whole
        // window.
        gtk_menu_set_accel_group(GTK_MENU(sub), accel);
        build_menu_items(sub, item.children, app, accel, owner);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(mi), sub);
        // A disabled submenu header also keeps its children out of reach.
        gtk_widget_set_sensitive(mi, item.enabled);
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), mi);
        break;
      }
      case MenuItem::Kind::Item: {
        GtkWidget* mi = gtk_menu_item_new_with_mnemonic(gtk_menu_text(item.text).c_str());
        gtk_widget_set_sensitive(mi, item.enabled);
        if (item.accelerator) add_accelerator(mi, *item.accelerator, accel);
        struct Ctx {
          std::weak_ptr<App> app;
          std::string id;
        };
        // The item holds only a weak reference to the App, so a click after the App is gone does
        // nothing. The id is passed to fire_menu_event.
        auto* ctx = new Ctx{app.weak_from_this(), item.id};
        g_signal_connect_data(
            mi, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              auto* c = static_cast<Ctx*>(data);
              auto a = c->app.lock();
              if (a) a->fire_menu_event(c->id);
            }),
            ctx, [](gpointer p, GClosure*) { delete static_cast<Ctx*>(p); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(shell), mi);
        break;
      }
    }
  }
}

}  // namespace

// Replaces the menu bar and accel group stored on the GTK window under their data keys. With no
// menu_, it only takes the old ones away.
void App::apply_menu_to(Window& w) {
  if (!w.window_) return;
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(w.window_));
  if (!box) return;
  if (auto* old =
          static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(w.window_), "zelvik-menubar"))) {
    // The old bar is destroyed first, so the box never holds two bars.
    gtk_widget_destroy(old);
  }
  if (auto* old_accel =
          static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(w.window_), "zelvik-accel"))) {
    gtk_window_remove_accel_group(w.window_, old_accel);
  }
  if (!menu_) return;
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(w.window_, accel);
  // The window data owns the reference from gtk_accel_group_new. Setting the key again releases
  // the previous group.
  g_object_set_data_full(G_OBJECT(w.window_), "zelvik-accel", accel, g_object_unref);
  GtkWidget* bar = gtk_menu_bar_new();
  build_menu_items(bar, menu_->items, *this, accel, w.window_);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  // The bar is packed and then moved to position 0, above the web view that build_window packs at
  // the end.
  gtk_box_reorder_child(GTK_BOX(box), bar, 0);
  gtk_widget_show_all(bar);
  // Plain set_data: the box owns the bar, and the key only finds it again for the next
  // replacement.
  g_object_set_data(G_OBJECT(w.window_), "zelvik-menubar", bar);
}

// Reduces the page URL to its serialized security origin. A new origin rewrites the whole set to
// the file and hands the full list to WebKit again; an origin already known returns at once. A
// failed write is not reported.
void App::remember_notification_origin(const std::string& page_url) {
  if (headless_ || page_url.empty()) return;
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(page_url.c_str());
  if (!origin) return;
  gchar* text = webkit_security_origin_to_string(origin);
  webkit_security_origin_unref(origin);
  if (!text) return;
  std::string o = text;
  g_free(text);
  auto* native = native_.get();
  if (!native->notification_origins.insert(o).second) return;
  json list = json::array();
  for (const auto& x : native->notification_origins) list.push_back(x);
  std::error_code ec;
  std::filesystem::create_directories(native->notification_file.parent_path(), ec);
  std::ofstream(native->notification_file) << list.dump();
  GList* allowed = nullptr;
  for (const auto& x : native->notification_origins) {
    allowed = g_list_prepend(allowed, webkit_security_origin_new_for_uri(x.c_str()));
  }
  webkit_web_context_initialize_notification_permissions(native->context, allowed, nullptr);
  g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
}

// Stores the menu and applies it to every current window. build_window applies it to windows made
// later.
Result<void> App::set_menu(Menu menu) {
  if (headless_) return Error{"no display: the headless application has no menu"};
  menu_ = std::move(menu);
  for (const auto& w : windows()) apply_menu_to(*w);
  return {};
}

// Labels are unique: a second window with an existing label is refused before anything is built.
Result<std::shared_ptr<Window>> App::build_window(WindowBuilder builder) {
  if (headless_) return Error{"no display: the headless application has no windows"};
  const WindowSettings& s = builder.settings_;
  if (get_window(s.label)) return Error{"a window with the label `" + s.label + "` already exists"};

  auto w = std::shared_ptr<Window>(new Window());
  w->app_ = weak_from_this();
  w->label_ = s.label;
  w->title_ = s.title;
  w->new_window_ = std::move(builder.new_window_);
  w->download_ = std::move(builder.download_);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window_ = GTK_WINDOW(window);
  gtk_window_set_title(w->window_, s.title.c_str());
  gtk_window_set_default_size(w->window_, static_cast<int>(s.width), static_cast<int>(s.height));
  gtk_window_set_resizable(w->window_, s.resizable);
  gtk_window_set_decorated(w->window_, s.decorations);
  gtk_window_set_deletable(w->window_, s.closable);
  gtk_window_set_keep_above(w->window_, s.always_on_top);
  gtk_window_set_accept_focus(w->window_, TRUE);
  gtk_window_set_focus_on_map(w->window_, s.focus);
  if (s.center) gtk_window_set_position(w->window_, GTK_WIN_POS_CENTER);
  const Icon& icon = ctx_.default_icon;
  // The same RGBA wrapping as the default icon, set on this window only.
  if (!icon.rgba.empty()) {
    GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pix = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                               icon.height, icon.width * 4);
    gtk_window_set_icon(w->window_, pix);
    g_object_unref(pix);
    g_bytes_unref(bytes);
  }

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // With global scripts on, each bundle is injected into every frame at document start, before the
  // page's own scripts. The label script is added after them in every case.
  if (ctx_.config.global_scripts) {
    for (auto bundle : ctx_.script_bundles) {
      std::string src(bundle);
      WebKitUserScript* us =
          webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, us);
      webkit_user_script_unref(us);
    }
  }
  {
    std::string src = scripts_internal::label_script(s.label);
    WebKitUserScript* us =
        webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
  }
  // The view uses the app's context, and through it the shared data manager, the asset scheme and
  // the extension directory.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", native_->context,
                                            "user-content-manager", ucm, nullptr));
  // The view keeps its own reference to the content manager, so this one is dropped.
  g_object_unref(ucm);
  w->view_ = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view_);
  // Without the back/forward cache a page that is left is torn down at once,
  // so it can neither call commands nor receive answers any more.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // Let window.open reach the new-window rule (which never creates a web view).
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // No inspector is offered in the web view.
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  // The handlers get the raw Window pointer. The shared_ptr kept in windows_, and the keep in
  // destroy, hold it alive for as long as signals can arrive.
  g_signal_connect(view, "load-changed", G_CALLBACK(WindowSignals::load_changed), w.get());
  g_signal_connect(view, "user-message-received", G_CALLBACK(WindowSignals::user_message), w.get());
  g_signal_connect(view, "create", G_CALLBACK(WindowSignals::create), w.get());
  g_signal_connect(view, "decide-policy", G_CALLBACK(WindowSignals::decide_policy), w.get());
  g_signal_connect(window, "destroy", G_CALLBACK(WindowSignals::destroy), w.get());
  g_signal_connect(window, "delete-event", G_CALLBACK(WindowSignals::delete_event), w.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(WindowSignals::focus_in), w.get());
  g_signal_connect(
      window, "window-state-event",
      G_CALLBACK(+[](GtkWidget* widget, GdkEventWindowState* ev, gpointer) -> gboolean {
        // Stores the latest GdkWindowState flags on the widget under a data key, so they can be
        // read later.
        g_object_set_data(G_OBJECT(widget), "zelvik-state", GUINT_TO_POINTER(ev->new_window_state));
        return FALSE;
      }),
      nullptr);

  gtk_box_pack_end(GTK_BOX(box), view, TRUE, TRUE, 0);
  {
    std::lock_guard lock(windows_mu_);
    // The window joins windows_ before the menu, the show and the load, so any signal handler that
    // looks it up through windows() finds it.
    windows_.push_back(w);
  }
  apply_menu_to(*w);
  if (s.maximized) gtk_window_maximize(w->window_);
  if (s.fullscreen) gtk_window_fullscreen(w->window_);
  if (s.visible) {
    gtk_widget_show_all(window);
  } else {
    // A hidden window still has its box and view shown, so a later show() of the window displays
    // everything.
    gtk_widget_show_all(box);
  }
  // An empty url leaves the view blank.
  if (!s.url.empty()) webkit_web_view_load_uri(w->view_, s.url.c_str());
  return w;
}

// --- Window operations ------------------------------------------------------

bool Window::handle_download(DownloadEvent& ev) {
  // No handler, a refusal or an exception all give false, which cancels the download in
  // decide-destination.
  if (!download_) return false;
  try {
    return download_(*this, ev);
  } catch (...) {
    return false;
  }
}

void App::fire_menu_event(const std::string& id) {
  // Without a menu hook, clicks are dropped; an exception from the hook is swallowed.
  if (!menu_event_) return;
  try {
    menu_event_(shared_from_this(), id);
  } catch (...) {
  }
}

std::string Window::title() const {
  std::lock_guard lock(title_mu_);
  return title_;
}

std::string Window::current_url() const {
  if (!view_) return "";
  const char* u = webkit_web_view_get_uri(view_);
  return u ? u : "";
}

Result<void> Window::with_webview(std::function<void(WebKitWebView*)> fn) {
  // destroyed_ is checked when the call is posted, and view_ again when it runs, because the
  // window can be destroyed in between. fn runs on the UI thread, at once if already there.
  if (destroyed_) return Error{"the window has been destroyed"};
  auto self = shared_from_this();
  App::run_on_ui([self, fn = std::move(fn)] {
    if (self->view_) fn(self->view_);
  });
  return {};
}

Result<void> Window::with_gtk_window(std::function<void(GtkWindow*)> fn) {
  if (destroyed_) return Error{"the window has been destroyed"};
  auto self = shared_from_this();
  App::run_on_ui([self, fn = std::move(fn)] {
    if (self->window_) fn(self->window_);
  });
  return {};
}

Result<void> Window::set_title(const std::string& title) {
  if (destroyed_) return Error{"the window has been destroyed"};
  {
    // The title is stored under title_mu_ first, so title() from any thread sees it before GTK has
    // applied it.
    std::lock_guard lock(title_mu_);
    title_ = title;
  }
  return with_gtk_window([title](GtkWindow* w) { gtk_window_set_title(w, title.c_str()); });
}

Result<void> Window::unminimize() { return with_gtk_window(gtk_window_deiconify); }

Result<void> Window::show() {
  return with_gtk_window([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}

Result<void> Window::set_focus() {
  // Raises the window and asks for focus with the current event time.
  return with_gtk_window([](GtkWindow* w) { gtk_window_present_with_time(w, GDK_CURRENT_TIME); });
}

Result<void> Window::reload() {
  return with_webview([](WebKitWebView* v) { webkit_web_view_reload(v); });
}

Result<void> Window::eval(const std::string& script) {
  return with_webview([script](WebKitWebView* v) {
    // The result of the script is not collected: no callback is given.
    webkit_web_view_evaluate_javascript(v, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

// --- Event loop --------------------------------------------------------------

void App::exit(int code) {
  // On the UI thread the process ends at once, after stdout and stderr are flushed. Otherwise it
  // ends when the queued call runs, and no destructors run in either case.
  App::run_on_ui([code] {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
  });
}

void run(AppHandle app) {
  struct Start {
    AppHandle app;
  };
  // Windows from the configuration, then the setup hook, run from the first idle turn of gtk_main.
  // A failure prints the error and ends the process with status 101.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* start = static_cast<Start*>(data);
        auto& a = start->app;
        for (const auto& ws : a->ctx_.config.windows) {
          if (!ws.create) continue;
          auto r = a->build_window(WindowBuilder(ws));
          if (!r) {
            std::fprintf(stderr, "error while running the application: %s\n",
                         r.error_text().c_str());
            std::fflush(stderr);
            _exit(101);
          }
        }
        if (a->setup_) {
          // This text stands when the hook throws something that is not a std::exception.
          Result<void> r = Error{"setup hook failed"};
          try {
            r = a->setup_(a);
          } catch (const std::exception& e) {
            r = Error{e.what()};
          } catch (...) {
          }
          if (!r) {
            std::fprintf(stderr, "error while running the application: setup hook failed: %s\n",
                         r.error_text().c_str());
            std::fflush(stderr);
            _exit(101);
          }
        }
        return G_SOURCE_REMOVE;
      },
      new Start{app}, [](gpointer p) { delete static_cast<Start*>(p); });
  // Returns once the loop is quit. Both streams are then flushed and the process ends with
  // _exit(0), skipping destructors.
  gtk_main();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace fw
