// The page bridge on the UI side: the web-process extension sends each page
// call as a "zelvik:invoke" message with its frame; the call is judged by the
// gate and routed, and its answer goes back as the message's reply.
#include "framework/native.h"

namespace fw {

namespace {

struct PageBridge {
  static gboolean user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto app = w->app();
    if (!app) return FALSE;
    if (g_strcmp0(webkit_user_message_get_name(message), "zelvik:invoke") != 0) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(tbsss)"))) return FALSE;
    guint64 frame_id = 0;
    gboolean is_main = FALSE;
    const char* uri = nullptr;
    const char* cmd = nullptr;
    const char* args = nullptr;
    g_variant_get(params, "(tb&s&s&s)", &frame_id, &is_main, &uri, &cmd, &args);
    (void)frame_id;
    (void)is_main;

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
    call.args = json::parse(args, nullptr, false);
    if (call.args.is_discarded()) call.args = json::object();
    call.app = app;
    call.window = w->shared_from_this();
    call.responder = responder;
    CallOrigin origin;
    std::string u = uri ? uri : "";
    origin.local = u.rfind(std::string(kLocalScheme) + ":", 0) == 0;
    origin.url = u;
    try {
      app->dispatch(std::move(call), origin, w->label());
    } catch (const std::exception& e) {
      responder->reject_text(e.what());
    } catch (...) {
      responder->reject_text("command failed");
    }
    return TRUE;
  }
};

}  // namespace

void connect_page_bridge(WebKitWebView* view, Window* window) {
  g_signal_connect(view, "user-message-received", G_CALLBACK(PageBridge::user_message), window);
}

}  // namespace fw
