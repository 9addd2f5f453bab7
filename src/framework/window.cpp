// Windows and their web views: creation from the window settings (page
// scripts, settings, signals, menu bar), page-load and window events, the
// new-window rule, and the window operations that any thread may call.
#include <gtk/gtk.h>

#include <cstring>

#include "framework/call_hold.h"
#include "framework/failure_page.h"
#include "framework/native.h"
#include "framework/scripts.h"
#include "runtime/utf8.h"

namespace fw {

std::string origin_of_address(const char* uri) {
  if (!uri || !*uri) return "";
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
  if (!origin) return "";
  gchar* text = webkit_security_origin_to_string(origin);
  webkit_security_origin_unref(origin);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

Window::~Window() = default;

struct WindowSignals {
  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto app = w->app_.lock();
    if (event == WEBKIT_LOAD_COMMITTED) {
      // The main frame shows a new document from now on: what the second
      // line of the gate and the local-scheme rule compare against.
      w->committed_origin_ = origin_of_address(webkit_web_view_get_uri(view));
      w->committed_parts_ = parse_origin(w->committed_origin_);
      w->committed_documents_.fetch_add(1);
      // Every document of the window's frames is gone with it, and so are
      // their event listeners. (A load that never commits, a download or a
      // 204, leaves the document and its listeners in place.)
      if (app) {
        std::lock_guard lock(app->listeners_mu_);
        std::erase_if(app->listeners_, [&](const auto& l) { return l.window == w->label(); });
      }
    }
    if (!app || !app->page_load_) return;
    std::optional<PageLoadKind> kind;
    if (event == WEBKIT_LOAD_STARTED) kind = PageLoadKind::Started;
    if (event == WEBKIT_LOAD_FINISHED) kind = PageLoadKind::Finished;
    if (!kind) return;
    const char* uri = webkit_web_view_get_uri(view);
    try {
      app->page_load_(*w, *kind, uri ? uri : "");
    } catch (...) {
    }
  }

  // A new-window request that the web view makes itself: only a page without
  // grants can get here (granted pages go through the bridge), and the web
  // view lets page script open windows only with a user gesture.
  static void new_window(Window* w, WebKitNavigationAction* action) {
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    NewWindowRequest request;
    request.url = uri ? uri : "";
    request.user_gesture = webkit_navigation_action_is_user_gesture(action);
    request.last_input = w->last_input_;
    request.at = std::chrono::steady_clock::now();
    // The engine sets the referrer from the requesting document's address; a
    // page can only drop it or cut it to its origin, never name another.
    SoupMessageHeaders* headers = req ? webkit_uri_request_get_http_headers(req) : nullptr;
    const char* referrer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
    if (referrer) request.requester_origin = origin_of_address(referrer);
    w->request_new_window(request);
  }

  // "zelvik:input" (frame id, main frame?, document token, origin, release?):
  // the web process saw the engine dispatch a trusted input event (a press of
  // a pointer, a key press) to a document of this view. Each is what a user
  // gesture of that document can stand on. A pointer's release ends the press
  // of the same document: it is no new input, but a click's handler runs at
  // the release, so the press counts as made then.
  static gboolean input_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    if (g_strcmp0(webkit_user_message_get_name(message), "zelvik:input") != 0) return FALSE;
    auto* w = static_cast<Window*>(data);
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(tbssb)"))) return TRUE;
    guint64 frame_id = 0;
    gboolean is_main = FALSE;
    const char* document = nullptr;
    const char* origin = nullptr;
    gboolean release = FALSE;
    g_variant_get(params, "(tb&s&sb)", &frame_id, &is_main, &document, &origin, &release);
    const auto now = std::chrono::steady_clock::now();
    if (release) {
      if (w->last_input_ && w->last_input_->frame_id == frame_id &&
          w->last_input_->document == document) {
        w->last_input_->at = now;
      }
      return TRUE;
    }
    auto app = w->app_.lock();
    InputEvent input;
    input.serial = (w->last_input_ ? w->last_input_->serial : 0) + 1;
    input.origin = origin ? origin : "null";
    input.granted = app && has_any_grant(app->context().authority, w->label(), w->label(),
                                         parse_call_origin(input.origin));
    input.at = now;
    input.frame_id = frame_id;
    input.document = document ? document : "";
    w->last_input_ = std::move(input);
    return TRUE;
  }

  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    new_window(static_cast<Window*>(data), action);
    // The shell never creates a second web view: popups would inherit the
    // opener's bridge and grants.
    return nullptr;
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      new_window(w, webkit_navigation_policy_decision_get_navigation_action(nav));
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      // Only the shell and its own pages may open the shell's pages: a web
      // page may not navigate the view or any of its frames to the local
      // scheme. The page judged is the one the view shows (committed), not
      // one it is loading.
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* req = webkit_navigation_action_get_request(action);
      const char* target = req ? webkit_uri_request_get_uri(req) : nullptr;
      if (target && g_str_has_prefix(target, kLocalScheme) &&
          target[std::strlen(kLocalScheme)] == ':') {
        const bool shell_load = w->shell_load_ == target;
        w->shell_load_.clear();
        if (!shell_load && !is_local_origin(w->committed_origin_)) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
      }
    }
    return FALSE;
  }

  // Failed loads show the shell's own page, which holds no text from the
  // address or the error (the web view's default page would show both).
  static gboolean load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri,
                              GError* error, gpointer) {
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
        g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD)) {
      return TRUE;
    }
    // The page is one string literal, so its text ends with a NUL. The failed
    // address is its base too, so that its Reload link loads that address
    // (without a base it would lead to about:blank).
    webkit_web_view_load_alternate_html(view, kLoadFailedPage.data(), failing_uri, failing_uri);
    return TRUE;
  }

  static void destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->destroyed_.exchange(true)) return;
    auto app = w->app_.lock();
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
  // The icon is the default of every window (set_default_window_icon).

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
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
  // The framework's own scripts, beside the application's bundles: the
  // window's label for the page API, the notification permission answers
  // that WebKit gets wrong once a permission is granted, and the seal of the
  // page API (last: every module is in place by then).
  for (const std::string& src :
       {label_script(s.label), std::string(scripts::notifications), std::string(scripts::seal)}) {
    WebKitUserScript* us =
        webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", native()->context,
                                            "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  w->view_ = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view_);
  // Without the back/forward cache a page that is left is torn down at once,
  // so it can neither call commands nor receive answers any more.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // Page script opens new windows only with a user gesture (granted pages
  // hand their requests to the shell through the bridge instead).
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);

  g_signal_connect(view, "load-changed", G_CALLBACK(WindowSignals::load_changed), w.get());
  connect_page_bridge(w->view_, w.get());
  keep_downloads_to_pages(w->view_);
  connect_web_process_death(w->view_, w.get(), native()->limits.web_process_mib);
  g_signal_connect(view, "user-message-received", G_CALLBACK(WindowSignals::input_message),
                   w.get());
  g_signal_connect(view, "create", G_CALLBACK(WindowSignals::create), w.get());
  g_signal_connect(view, "decide-policy", G_CALLBACK(WindowSignals::decide_policy), w.get());
  g_signal_connect(view, "load-failed", G_CALLBACK(WindowSignals::load_failed), w.get());
  g_signal_connect(window, "destroy", G_CALLBACK(WindowSignals::destroy), w.get());
  g_signal_connect(window, "delete-event", G_CALLBACK(WindowSignals::delete_event), w.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(WindowSignals::focus_in), w.get());
  g_signal_connect(
      window, "window-state-event",
      G_CALLBACK(+[](GtkWidget* widget, GdkEventWindowState* ev, gpointer) -> gboolean {
        g_object_set_data(G_OBJECT(widget), "zelvik-state", GUINT_TO_POINTER(ev->new_window_state));
        return FALSE;
      }),
      nullptr);

  gtk_box_pack_end(GTK_BOX(box), view, TRUE, TRUE, 0);
  {
    std::lock_guard lock(windows_mu_);
    windows_.push_back(w);
  }
  apply_menu_to(*w);
  if (s.maximized) gtk_window_maximize(w->window_);
  if (s.fullscreen) gtk_window_fullscreen(w->window_);
  if (s.visible) {
    gtk_widget_show_all(window);
  } else {
    gtk_widget_show_all(box);
  }
  if (!s.url.empty()) {
    w->shell_load_ = s.url;
    webkit_web_view_load_uri(w->view_, s.url.c_str());
  }
  return w;
}

// --- Window operations ------------------------------------------------------

NewWindowAnswer Window::request_new_window(const NewWindowRequest& request) {
  if (!new_window_) return NewWindowAnswer::Deny;
  try {
    return new_window_(request);
  } catch (...) {
    return NewWindowAnswer::Deny;
  }
}

bool Window::handle_download(DownloadEvent& ev) {
  if (!download_) return false;
  try {
    return download_(*this, ev);
  } catch (...) {
    return false;
  }
}

std::string Window::title() const {
  std::lock_guard lock(title_mu_);
  return title_;
}

Result<void> Window::with_webview(std::function<void(WebKitWebView*)> fn) {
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
  return with_gtk_window([](GtkWindow* w) { gtk_window_present_with_time(w, GDK_CURRENT_TIME); });
}

Result<void> Window::reload() {
  return with_webview([](WebKitWebView* v) { webkit_web_view_reload(v); });
}

namespace {

// A "zelvik:eval" message on its way: who hears the outcome, and of how many
// scripts.
struct PendingScripts {
  ScriptsDone done;
  std::size_t count = 0;
};

std::vector<ScriptResult> all_failed(std::size_t n, const std::string& why) {
  return std::vector<ScriptResult>(n, ScriptResult{ScriptOutcome::Failed, why});
}

void scripts_answered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingScripts> pending(static_cast<PendingScripts*>(data));
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::vector<ScriptResult> out;
  if (!reply) {
    out = all_failed(pending->count,
                     std::string("the page did not answer: ") +
                         zelvik::utf8_lossy(error && error->message ? error->message : "no reply"));
    g_clear_error(&error);
  } else {
    GVariant* params = webkit_user_message_get_parameters(reply);
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("a(is)"))) {
      GVariantIter it;
      gint32 outcome = 0;
      const char* text = nullptr;
      g_variant_iter_init(&it, params);
      while (out.size() < pending->count && g_variant_iter_next(&it, "(i&s)", &outcome, &text)) {
        ScriptResult r;
        r.outcome = outcome == 0   ? ScriptOutcome::Evaluated
                    : outcome == 1 ? ScriptOutcome::Refused
                                   : ScriptOutcome::Failed;
        if (r.outcome == ScriptOutcome::Failed) r.error = zelvik::utf8_lossy(text ? text : "");
        out.push_back(std::move(r));
      }
    }
    g_object_unref(reply);
    if (out.size() < pending->count) {
      auto rest = all_failed(pending->count - out.size(), "the page gave no answer for the script");
      out.insert(out.end(), rest.begin(), rest.end());
    }
  }
  if (pending->done) {
    try {
      pending->done(std::move(out));
    } catch (...) {
    }
  }
}

}  // namespace

Result<void> Window::run_scripts(ScriptTarget target, std::vector<zelvik::SecretString> scripts,
                                 ScriptsDone done) {
  if (destroyed_) return Error{"the window has been destroyed"};
  auto self = shared_from_this();
  App::run_on_ui([self, target = std::move(target), scripts = std::move(scripts),
                  done = std::move(done)] {
    if (!self->view_) {
      if (done) done(all_failed(scripts.size(), "the window has been destroyed"));
      return;
    }
    GVariantBuilder origins;
    g_variant_builder_init(&origins, G_VARIANT_TYPE("as"));
    for (const auto& o : target.origins) g_variant_builder_add(&origins, "s", o.c_str());
    GVariantBuilder texts;
    g_variant_builder_init(&texts, G_VARIANT_TYPE("as"));
    for (const auto& s : scripts) g_variant_builder_add(&texts, "s", s.str().c_str());
    WebKitUserMessage* message = webkit_user_message_new(
        "zelvik:eval",
        g_variant_new("(bts@as@as)", target.main_frame, target.frame_id, target.document.c_str(),
                      g_variant_builder_end(&origins), g_variant_builder_end(&texts)));
    auto* pending = new PendingScripts{done, scripts.size()};
    std::function<void()> send = [self, message, pending] {
      if (!self->view_) {
        g_object_ref_sink(message);
        g_object_unref(message);
        std::unique_ptr<PendingScripts> gone(pending);
        if (gone->done) gone->done(all_failed(gone->count, "the window has been destroyed"));
        return;
      }
      webkit_web_view_send_message_to_page(self->view_, message, nullptr, scripts_answered,
                                           pending);
    };
    if (!hold_eval_for_test(*self, send)) send();
  });
  return {};
}

Result<void> Window::eval(const std::string& script) {
  std::vector<zelvik::SecretString> scripts;
  scripts.emplace_back(script);
  return run_scripts(ScriptTarget{}, std::move(scripts));
}

}  // namespace fw
