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

namespace {
// Bounds of what a window keeps of its documents' judged calls
// (Window::acts_, prints_owed_, navigations_).
constexpr std::size_t kMaxActs = 64;
constexpr unsigned kMaxPrintsOwed = 8;
constexpr std::size_t kMaxNavigations = 32;
constexpr std::chrono::seconds kNavigationKept{120};
}  // namespace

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
      // A print owed belonged to a document of the page that is gone.
      w->prints_owed_ = 0;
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

  // The innermost judged call open now, marked as used by the request that
  // comes within it (a copy as it was before).
  static std::optional<DocumentAct> take_act(Window* w) {
    if (w->acts_.empty()) return std::nullopt;
    DocumentAct act = w->acts_.back();
    w->acts_.back().used = true;
    return act;
  }

  // A request of the engine's, with what the window knows of who made it.
  static EngineDecision judge(Window* w, EngineRequest request) {
    request.act = take_act(w);
    request.last_input = w->last_input_;
    request.last_lent = w->last_lent_;
    request.at = std::chrono::steady_clock::now();
    return w->judge_engine_request(request);
  }

  // A new-window request that the web view makes itself: a page without
  // grants, or a link or form of a granted page (their window.open goes
  // through the bridge), and the web view lets page script open windows only
  // with a user gesture.
  static void new_window(Window* w, WebKitNavigationAction* action) {
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    NewWindowRequest request;
    request.url = uri ? uri : "";
    request.user_gesture = webkit_navigation_action_is_user_gesture(action);
    request.act = take_act(w);
    request.last_input = w->last_input_;
    request.last_lent = w->last_lent_;
    request.at = std::chrono::steady_clock::now();
    w->request_new_window(request);
  }

  // The web process's messages about documents and input (webext/page_acts.c):
  //  "zelvik:input" (frame id, main frame?, document token, origin, kind:
  //    0 a pointer's press, 1 its release, 2 a key press; serial; counted):
  //    the engine dispatched a trusted input event to a document of this view.
  //    A release ends the press of the same document: no new input, but a
  //    click's handler runs at the release, so the press counts as made then.
  //  "zelvik:lent" (frame id, document token, origin, serial): a message
  //    reached a document outside the grants that is not of the input's own.
  //  "zelvik:act" (open?, kind, frame id, document token, origin, granted?,
  //    serial): a judged call that makes the engine ask the shell begins or
  //    ends.
  //  "zelvik:refused" (kind, origin, address): the web process refused a call
  //    of a document outside the grants (told once per input event and kind).
  static gboolean input_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    const char* name = webkit_user_message_get_name(message);
    auto* w = static_cast<Window*>(data);
    GVariant* params = webkit_user_message_get_parameters(message);
    if (g_strcmp0(name, "zelvik:input") == 0) {
      if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(tbssutb)"))) return TRUE;
      guint64 frame_id = 0;
      gboolean is_main = FALSE;
      const char* document = nullptr;
      const char* origin = nullptr;
      guint32 kind = 0;
      guint64 serial = 0;
      gboolean counted = FALSE;
      g_variant_get(params, "(tb&s&sutb)", &frame_id, &is_main, &document, &origin, &kind, &serial,
                    &counted);
      const auto now = std::chrono::steady_clock::now();
      if (kind == 1) {
        if (w->last_input_ && w->last_input_->serial == serial &&
            w->last_input_->document == document) {
          w->last_input_->at = now;
        }
        return TRUE;
      }
      auto app = w->app_.lock();
      InputEvent input;
      input.serial = serial;
      input.origin = origin ? origin : "null";
      input.granted = app && has_any_grant(app->context().authority, w->label(), w->label(),
                                           parse_call_origin(input.origin));
      input.counted = counted;
      input.at = now;
      input.frame_id = frame_id;
      input.document = document ? document : "";
      w->last_input_ = std::move(input);
      return TRUE;
    }
    if (g_strcmp0(name, "zelvik:lent") == 0) {
      if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(tsst)"))) return TRUE;
      guint64 frame_id = 0;
      const char* document = nullptr;
      const char* origin = nullptr;
      guint64 serial = 0;
      g_variant_get(params, "(t&s&st)", &frame_id, &document, &origin, &serial);
      w->last_lent_ = std::chrono::steady_clock::now();
      if (w->last_input_ && w->last_input_->serial == serial) w->last_input_->lent = true;
      return TRUE;
    }
    if (g_strcmp0(name, "zelvik:act") == 0) {
      if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(butssbt)"))) return TRUE;
      gboolean open = FALSE;
      guint32 kind = 0;
      DocumentAct act;
      const char* document = nullptr;
      const char* origin = nullptr;
      gboolean granted = FALSE;
      guint64 serial = 0;
      g_variant_get(params, "(but&s&sbt)", &open, &kind, &act.frame_id, &document, &origin,
                    &granted, &serial);
      if (kind > 2) return TRUE;
      act.kind = static_cast<DocumentAct::Kind>(kind);
      act.document = document ? document : "";
      if (open) {
        // Bounded: the web process opens and ends them in pairs, nested as
        // its calls; a deeper nest than this is none of a real page's.
        if (w->acts_.size() >= kMaxActs) w->acts_.erase(w->acts_.begin());
        act.origin = origin ? origin : "null";
        act.granted = granted;
        act.serial = serial;
        w->acts_.push_back(std::move(act));
        return TRUE;
      }
      // The innermost open call of that document and kind ends (and any
      // opened within it that never ended).
      for (auto i = w->acts_.size(); i-- > 0;) {
        const auto& a = w->acts_[i];
        if (a.document != act.document || a.kind != act.kind) continue;
        // A judged print that asked nothing was put off by the engine until
        // its document has loaded: it is owed.
        if (a.kind == DocumentAct::Kind::Dialog && !a.used && w->prints_owed_ < kMaxPrintsOwed) {
          ++w->prints_owed_;
        }
        w->acts_.resize(i);
        break;
      }
      return TRUE;
    }
    if (g_strcmp0(name, "zelvik:refused") == 0) {
      if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(uss)"))) return TRUE;
      guint32 kind = 0;
      const char* origin = nullptr;
      const char* detail = nullptr;
      g_variant_get(params, "(u&s&s)", &kind, &origin, &detail);
      static const char* const kinds[] = {"window", "dialog", "pointer", "clipboard", "capture"};
      EngineRequest request;
      request.kind = EngineRequest::Kind::Refused;
      request.what = kind < G_N_ELEMENTS(kinds) ? kinds[kind] : "?";
      request.origin = zelvik::utf8_lossy(origin ? origin : "");
      request.url = zelvik::utf8_lossy(detail ? detail : "");
      request.at = std::chrono::steady_clock::now();
      w->judge_engine_request(request);
      return TRUE;
    }
    return FALSE;
  }

  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    new_window(static_cast<Window*>(data), action);
    // The shell never creates a second web view: popups would inherit the
    // opener's bridge and grants.
    return nullptr;
  }

  // alert, confirm and prompt. A page's beforeunload question stays the
  // engine's (it asks only the main frame's document, and only after the
  // user's input in it).
  static gboolean script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    if (webkit_script_dialog_get_dialog_type(dialog) ==
        WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
      return FALSE;
    }
    EngineRequest request;
    request.kind = EngineRequest::Kind::Dialog;
    // Refused: closed at once as if dismissed (the web process goes on).
    return !judge(static_cast<Window*>(data), std::move(request)).allow;
  }

  static gboolean print(WebKitWebView*, WebKitPrintOperation*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    EngineRequest request;
    request.kind = EngineRequest::Kind::Print;
    request.print_owed = w->prints_owed_ > 0;
    const EngineDecision d = judge(w, std::move(request));
    if (d.allow && w->acts_.empty() && w->prints_owed_ > 0) --w->prints_owed_;
    return !d.allow;
  }

  static gboolean file_chooser(WebKitWebView*, WebKitFileChooserRequest* chooser, gpointer data) {
    EngineRequest request;
    request.kind = EngineRequest::Kind::Chooser;
    if (judge(static_cast<Window*>(data), std::move(request)).allow) return FALSE;
    webkit_file_chooser_request_cancel(chooser);
    return TRUE;
  }

  static gboolean color_chooser(WebKitWebView*, WebKitColorChooserRequest* chooser, gpointer data) {
    EngineRequest request;
    request.kind = EngineRequest::Kind::Chooser;
    if (judge(static_cast<Window*>(data), std::move(request)).allow) return FALSE;
    webkit_color_chooser_request_cancel(chooser);
    return TRUE;
  }

  // Every permission the engine would grant by itself is the shell's answer:
  // of those, only pointer lock (the engine denies the others unless a
  // handler allows them; notifications have the shell's own handler).
  static gboolean permission(WebKitWebView*, WebKitPermissionRequest* permission, gpointer data) {
    if (!WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(permission)) return FALSE;
    EngineRequest request;
    request.kind = EngineRequest::Kind::PointerLock;
    if (judge(static_cast<Window*>(data), std::move(request)).allow) {
      webkit_permission_request_allow(permission);
    } else {
      webkit_permission_request_deny(permission);
    }
    return TRUE;
  }

  // A server asking for credentials: the engine's prompt only for an origin
  // that holds grants. Another one's request goes on without credentials, so
  // the load ends as the server's refusal does (its 401 answer); a proxy's
  // stays the engine's.
  static gboolean authenticate(WebKitWebView*, WebKitAuthenticationRequest* auth, gpointer data) {
    if (webkit_authentication_request_is_for_proxy(auth)) return FALSE;
    auto* w = static_cast<Window*>(data);
    EngineRequest request;
    request.kind = EngineRequest::Kind::Credentials;
    if (WebKitSecurityOrigin* origin = webkit_authentication_request_get_security_origin(auth)) {
      gchar* text = webkit_security_origin_to_string(origin);
      request.origin = text ? zelvik::utf8_lossy(text) : "";
      g_free(text);
      webkit_security_origin_unref(origin);
    }
    if (request.origin.empty()) request.origin = "null";
    const char* host = webkit_authentication_request_get_host(auth);
    request.url = zelvik::utf8_lossy(host ? host : "");
    auto app = w->app_.lock();
    request.granted = app && has_any_grant(app->context().authority, w->label(), w->label(),
                                           parse_call_origin(request.origin));
    if (judge(w, std::move(request)).allow) return FALSE;
    webkit_authentication_request_authenticate(auth, nullptr);
    return TRUE;
  }

  static void web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    // Whatever was open in the process that died is over.
    auto* w = static_cast<Window*>(data);
    w->acts_.clear();
    w->prints_owed_ = 0;
  }

  // A navigation with a user gesture: the engine does not say which frame it
  // is for, nor which document started it. Were it the main frame's, and
  // started by a document outside the grants, it is refused; the main frame's
  // response says which frame it is for (the navigation is refused there,
  // before anything is shown). A blank document gets no response: it is
  // refused here, whichever frame it is for.
  static bool navigation(Window* w, WebKitNavigationAction* action, WebKitURIRequest* req,
                         const char* target) {
    const auto type = webkit_navigation_action_get_navigation_type(action);
    if (!webkit_navigation_action_is_user_gesture(action) ||
        type == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD || type == WEBKIT_NAVIGATION_TYPE_RELOAD) {
      // The latest navigation to an address decides for its response: an
      // earlier one of another frame's to the same address no longer does.
      const std::string address = zelvik::utf8_lossy(target);
      std::erase_if(w->navigations_, [&](const auto& n) { return n.first == address; });
      return true;
    }
    EngineRequest request;
    request.kind = EngineRequest::Kind::TopNavigation;
    request.url = zelvik::utf8_lossy(target);
    // A page can drop its Referer or cut it to its origin, never name
    // another: an origin named is the requester's (a form's Origin too).
    SoupMessageHeaders* headers = req ? webkit_uri_request_get_http_headers(req) : nullptr;
    const char* named = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    if (!named && headers) named = soup_message_headers_get_one(headers, "Referer");
    if (named) request.origin = origin_of_address(named);
    if (auto app = w->app_.lock(); app && !request.origin.empty()) {
      request.granted = has_any_grant(app->context().authority, w->label(), w->label(),
                                      parse_call_origin(request.origin));
    }
    if (g_str_has_prefix(target, "about:")) return judge(w, std::move(request)).allow;
    request.act = w->acts_.empty() ? std::nullopt : std::optional(w->acts_.back());
    request.last_input = w->last_input_;
    request.last_lent = w->last_lent_;
    request.at = std::chrono::steady_clock::now();
    if (w->navigations_.size() >= kMaxNavigations) w->navigations_.pop_front();
    w->navigations_.emplace_back(request.url, std::move(request));
    return true;
  }

  // The main frame's response to a navigation kept above: judged now, when it
  // would be shown. A response the engine saves (an attachment) or drops (a
  // type it cannot show) leaves the main frame as it is: the download rule
  // judges the first.
  static bool main_response(Window* w, WebKitResponsePolicyDecision* decision) {
    if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) return true;
    if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    SoupMessageHeaders* headers =
        response ? webkit_uri_response_get_http_headers(response) : nullptr;
    char* disposition = nullptr;
    if (headers && soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) {
      const bool attachment = g_ascii_strcasecmp(disposition, "attachment") == 0;
      g_free(disposition);
      if (attachment) return true;
    }
    WebKitURIRequest* req = webkit_response_policy_decision_get_request(decision);
    const char* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
    if (!uri) return true;
    const std::string address = zelvik::utf8_lossy(uri);
    // A response long after its navigation's verdict is another load's.
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(w->navigations_,
                  [&](const auto& n) { return now - n.second.at > kNavigationKept; });
    for (auto it = w->navigations_.rbegin(); it != w->navigations_.rend(); ++it) {
      if (it->first != address) continue;
      EngineRequest request = std::move(it->second);
      w->navigations_.erase(std::next(it).base());
      if (request.act && !request.act->used) {
        for (auto& a : w->acts_) {
          if (a.document == request.act->document && a.kind == request.act->kind) a.used = true;
        }
      }
      return w->judge_engine_request(request).allow;
    }
    return true;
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
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      if (main_response(w, WEBKIT_RESPONSE_POLICY_DECISION(decision))) return FALSE;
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
      if (target && !navigation(w, action, req, target)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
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
  w->engine_request_ = std::move(builder.engine_request_);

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
  g_signal_connect(view, "script-dialog", G_CALLBACK(WindowSignals::script_dialog), w.get());
  g_signal_connect(view, "print", G_CALLBACK(WindowSignals::print), w.get());
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(WindowSignals::file_chooser), w.get());
  g_signal_connect(view, "run-color-chooser", G_CALLBACK(WindowSignals::color_chooser), w.get());
  g_signal_connect(view, "permission-request", G_CALLBACK(WindowSignals::permission), w.get());
  g_signal_connect(view, "authenticate", G_CALLBACK(WindowSignals::authenticate), w.get());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(WindowSignals::web_process_gone),
                   w.get());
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

EngineDecision Window::judge_engine_request(const EngineRequest& request) {
  if (!engine_request_) return {};
  try {
    return engine_request_(request);
  } catch (...) {
    return {};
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
