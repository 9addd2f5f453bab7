// The page bridge on the UI side. The web-process extension sends each page
// call as a "zelvik:invoke" message with the frame and the security origin of
// the document that owns the function the page called (read in that
// document's own context at the moment of the call), and each new-window
// request of a document of a granted origin as "zelvik:open". Calls are
// judged by the gate against that origin before their arguments are read. As
// a second line, a main-frame caller's origin must also be the origin of the
// document the web view has committed, when the call arrives and again when
// its answer is sent back, so an answer never goes to a page of another
// origin. The view's URI is never used: it follows a navigation that a page
// has started but not committed.
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstring>

#include "framework/call_args.h"
#include "framework/call_hold.h"
#include "framework/native.h"

namespace fw {

namespace {

// The caller's origin is parsed once per call, the committed one once per
// document.
bool main_frame_still_there(const Window& w, bool is_main,
                            const std::optional<OriginParts>& origin) {
  return main_frame_caller_matches(w.committed_origin_parts(), is_main, origin);
}

constexpr const char* kPageChanged = "\"IPC failed: the page has changed\"";

// The caller's origin parsed, as the last call from the same origin left it:
// a page's calls come from one origin after another, and parsing it is a
// pure function of its text. UI thread only.
const ParsedCallOrigin& parsed_caller(std::string_view serialized) {
  static std::string last_text;
  static ParsedCallOrigin last = parse_call_origin("");
  if (serialized != last_text) {
    last = parse_call_origin(serialized);
    last_text.assign(serialized);
  }
  return last;
}

// A call's arguments: from the memory file attached to the message when the
// web process sent them that way (large calls), else from its text.
Result<json> call_args_of(WebKitUserMessage* message, const std::string& command,
                          const char* text) {
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (!fds || g_unix_fd_list_get_length(fds) == 0) return read_call_args(command, text);
  const int fd =
      g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;  // a copy
  auto args = read_call_args_file(command, fd);
  if (fd >= 0) ::close(fd);
  return args;
}

struct PageBridge {
  static gboolean user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    const char* name = webkit_user_message_get_name(message);
    if (g_strcmp0(name, "zelvik:invoke") == 0) {
      if (hold_call_for_test(message, static_cast<Window*>(data), &PageBridge::invoke)) return TRUE;
      return invoke(message, static_cast<Window*>(data));
    }
    if (g_strcmp0(name, "zelvik:open") == 0) return open(message, static_cast<Window*>(data));
    return FALSE;
  }

  static gboolean invoke(WebKitUserMessage* message, Window* w) {
    auto app = w->app();
    if (!app) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(tbssss)"))) return FALSE;
    guint64 frame_id = 0;
    gboolean is_main = FALSE;
    const char* document = nullptr;
    const char* caller = nullptr;
    const char* cmd = nullptr;
    const char* args = nullptr;
    g_variant_get(params, "(tb&s&s&s&s)", &frame_id, &is_main, &document, &caller, &cmd, &args);
    // The name is looked at before anything is copied: a page cannot make
    // this thread work in proportion to what it sends.
    const std::string_view name(cmd ? cmd : "", cmd ? ::strnlen(cmd, kMaxCommandName + 1) : 0);
    const ParsedCallOrigin origin = parsed_caller(caller ? caller : "");

    g_object_ref(message);
    std::weak_ptr<Window> weak = w->shared_from_this();
    const bool main = is_main;
    auto responder = std::make_shared<Responder>(
        [message, weak, main, u = origin.parts](bool ok, std::string text) {
          App::run_on_ui([message, weak, main, u, ok, text = std::move(text)] {
            // The answer is sent only while the caller's page can still be there.
            auto win = weak.lock();
            const bool there = win && !win->destroyed() && main_frame_still_there(*win, main, u);
            WebKitUserMessage* reply = webkit_user_message_new(
                "zelvik:reply", there ? g_variant_new("(bs)", ok, text.c_str())
                                      : g_variant_new("(bs)", FALSE, kPageChanged));
            webkit_user_message_send_reply(message, reply);
            g_object_unref(message);
          });
        });
    if (!main_frame_still_there(*w, is_main, origin.parts)) {
      responder->reject_text("IPC failed: the page has changed");
      return TRUE;
    }
    if (!is_command_name(name)) {
      responder->reject_text(not_allowed_text(name));
      return TRUE;
    }

    CommandCall call;
    call.name = std::string(name);
    call.frame_id = frame_id;
    call.document = document ? document : "";
    // The gate judges window, origin and command first: a refused call's
    // arguments (up to 256 MiB in a memory file) are never read.
    if (!is_call_allowed(app->context().authority, call.name, w->label(), w->label(), origin)) {
      responder->reject_text(not_allowed_text(call.name));
      return TRUE;
    }
    auto read = call_args_of(message, call.name, args);
    if (!read) {
      responder->reject_text(read.error_text());
      return TRUE;
    }
    call.args = std::move(*read);
    call.app = app;
    call.window = w->shared_from_this();
    call.responder = responder;
    try {
      app->route(std::move(call));
    } catch (const std::exception& e) {
      responder->reject_text(e.what());
    } catch (...) {
      responder->reject_text("command failed");
    }
    return TRUE;
  }

  // A new-window request of a document that the web process counts as
  // granted: the gate checks that the document's origin holds a grant in this
  // window before the window's new-window rule sees it; anything else is
  // ignored.
  static gboolean open(WebKitUserMessage* message, Window* w) {
    auto app = w->app();
    if (!app) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(tbss)"))) return FALSE;
    guint64 frame_id = 0;
    gboolean is_main = FALSE;
    const char* caller = nullptr;
    const char* url = nullptr;
    g_variant_get(params, "(tb&s&s)", &frame_id, &is_main, &caller, &url);
    (void)frame_id;
    const ParsedCallOrigin origin = parse_call_origin(caller ? caller : "");
    if (!main_frame_still_there(*w, is_main, origin.parts)) return TRUE;
    if (!has_any_grant(app->context().authority, w->label(), w->label(), origin)) return TRUE;
    NewWindowRequest request;
    request.url = url ? url : "";
    request.from_granted_page = true;
    w->request_new_window(request);
    return TRUE;
  }
};

}  // namespace

void connect_page_bridge(WebKitWebView* view, Window* window) {
  // A value of each message type of a call and its answer, kept for the life
  // of the process: GLib describes a tuple type when the first value of it is
  // made and drops the description with the last one, which would otherwise
  // be on every call and every answer.
  static GVariant* const kept_types[] = {
      g_variant_ref_sink(g_variant_new("(tbssss)", guint64{0}, FALSE, "", "", "", "")),
      g_variant_ref_sink(g_variant_new("(bs)", FALSE, "")),
  };
  (void)kept_types;
  g_signal_connect(view, "user-message-received", G_CALLBACK(PageBridge::user_message), window);
}

}  // namespace fw
