/* Web-process side of the page bridge. For every frame, when its window
 * object is created, it installs the native function __zelvikPost(command,
 * argsJson, callback). A call is sent to the UI process with the identity of
 * the frame that really made it (its id, whether it is the main frame, and
 * its current URI), so the command gate judges the caller's own origin and
 * never an embedding page's. Each document of a frame gets a new generation:
 * a function kept from an earlier document, or an answer that arrives after
 * the frame moved on to another document, is dropped. */
#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

static GHashTable *frame_generations; /* frame id -> current generation */

typedef struct {
  GWeakRef page;
  GWeakRef frame;
  guint64 frame_id;
  guint generation;
} Binding;

typedef struct {
  guint64 frame_id;
  guint generation;
  JSCValue *callback;
} Pending;

static guint current_generation(guint64 frame_id) {
  gpointer v = g_hash_table_lookup(frame_generations, &frame_id);
  return v ? GPOINTER_TO_UINT(v) : 0;
}

static void binding_free(gpointer data) {
  Binding *b = data;
  g_weak_ref_clear(&b->page);
  g_weak_ref_clear(&b->frame);
  g_free(b);
}

static void deliver(Pending *p, gboolean ok, const char *payload) {
  if (current_generation(p->frame_id) == p->generation) {
    JSCValue *r = jsc_value_function_call(p->callback, G_TYPE_BOOLEAN, ok, G_TYPE_STRING, payload,
                                          G_TYPE_NONE);
    if (r) g_object_unref(r);
  }
  g_object_unref(p->callback);
  g_free(p);
}

static void on_reply(GObject *source, GAsyncResult *result, gpointer data) {
  Pending *p = data;
  GError *error = NULL;
  WebKitUserMessage *reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (!reply) {
    gchar *text = g_strdup_printf("\"IPC failed: %s\"", error ? error->message : "no reply");
    g_clear_error(&error);
    deliver(p, FALSE, text);
    g_free(text);
    return;
  }
  GVariant *params = webkit_user_message_get_parameters(reply);
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(bs)"))) {
    gboolean ok = FALSE;
    const char *payload = NULL;
    g_variant_get(params, "(b&s)", &ok, &payload);
    deliver(p, ok, payload);
  } else {
    deliver(p, FALSE, "\"IPC failed: malformed reply\"");
  }
  g_object_unref(reply);
}

static void native_post(const char *command, const char *args, JSCValue *callback, gpointer data) {
  Binding *b = data;
  if (!command || !args || !callback || !jsc_value_is_function(callback)) return;
  if (current_generation(b->frame_id) != b->generation) return; /* stale document */
  WebKitWebPage *page = g_weak_ref_get(&b->page);
  WebKitFrame *frame = g_weak_ref_get(&b->frame);
  if (!page || !frame) {
    if (page) g_object_unref(page);
    if (frame) g_object_unref(frame);
    return;
  }
  const char *uri = webkit_frame_get_uri(frame);
  WebKitUserMessage *msg = webkit_user_message_new(
      "zelvik:invoke", g_variant_new("(tbsss)", b->frame_id, webkit_frame_is_main_frame(frame),
                                     uri ? uri : "", command, args));
  Pending *p = g_new0(Pending, 1);
  p->frame_id = b->frame_id;
  p->generation = b->generation;
  p->callback = g_object_ref(callback);
  webkit_web_page_send_message_to_view(page, msg, NULL, on_reply, p);
  g_object_unref(frame);
  g_object_unref(page);
}

static void window_object_cleared(WebKitScriptWorld *world, WebKitWebPage *page, WebKitFrame *frame,
                                  gpointer user_data) {
  (void)user_data;
  guint64 id = webkit_frame_get_id(frame);
  guint generation = current_generation(id) + 1;
  guint64 *key = g_new(guint64, 1);
  *key = id;
  g_hash_table_replace(frame_generations, key, GUINT_TO_POINTER(generation));

  Binding *b = g_new0(Binding, 1);
  g_weak_ref_init(&b->page, page);
  g_weak_ref_init(&b->frame, frame);
  b->frame_id = id;
  b->generation = generation;

  JSCContext *ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue *fn =
      jsc_value_new_function(ctx, "__zelvikPost", G_CALLBACK(native_post), b, binding_free,
                             G_TYPE_NONE, 3, G_TYPE_STRING, G_TYPE_STRING, JSC_TYPE_VALUE);
  JSCValue *global = jsc_context_get_global_object(ctx);
  jsc_value_object_define_property_data(global, "__zelvikPost", JSC_VALUE_PROPERTY_CONFIGURABLE,
                                        fn);
  g_object_unref(global);
  g_object_unref(fn);
  g_object_unref(ctx);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension *extension) {
  (void)extension;
  frame_generations = g_hash_table_new_full(g_int64_hash, g_int64_equal, g_free, NULL);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(window_object_cleared), NULL);
}
