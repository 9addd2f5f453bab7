/* Web-process side of the page bridge.
 *
 * For every document of every frame, when its window object is made, it
 * installs two native functions bound to that document:
 *   __zelvikPost(command, args, callback)      a page call to the shell (args:
 *                                              its JSON text, or that text as
 *                                              UTF-8 bytes for large calls);
 *   __zelvikOpen(url)                          a request for a new window.
 *
 * Each document's window also gets a random token as a read-only property.
 * A bound function works only while its frame still shows a document whose
 * window carries the same token: a function kept from an earlier document
 * (whatever replaced it: a script-less or sandboxed document, an error page,
 * an image, another origin) is dead, and an answer that arrives after its
 * frame moved on is dropped. This does not rely on a signal for each new
 * document (documents without script get none): the frame's current window is
 * looked at on every call and every answer. A document that keeps its window
 * (the initial empty document of a frame replaced by a same-origin one) keeps
 * its token, which is sound since both share one origin.
 *
 * Calls carry the frame's current address, read only after that check, so the
 * shell judges the document that owns the function, never a later one. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <jsc/jsc.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#define TOKEN_PROPERTY "__zelvikDocument"

/* Address prefixes of the origins that hold grants ("https://host:port/"),
 * given by the shell at start: frames of these origins open new windows
 * through the shell; every other frame goes through the web view's own
 * new-window path, which needs a user gesture. */
static gchar **granted_prefixes;

typedef struct {
  GWeakRef page;
  GWeakRef frame;
  guint64 frame_id;
  gchar token[33];
} Binding;

typedef struct {
  GWeakRef frame;
  gchar token[33];
  JSCValue *callback;
} Pending;

static void binding_free(gpointer data) {
  Binding *b = data;
  g_weak_ref_clear(&b->page);
  g_weak_ref_clear(&b->frame);
  g_free(b);
}

static void new_token(gchar out[33]) {
  for (int i = 0; i < 4; i++) g_snprintf(out + 8 * i, 9, "%08x", g_random_int());
}

/* True when `frame` currently shows a document whose window carries `token`. */
static gboolean frame_shows(WebKitFrame *frame, const gchar *token) {
  WebKitScriptWorld *world = webkit_script_world_get_default();
  JSCContext *ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!ctx) return FALSE;
  gboolean same = FALSE;
  JSCValue *global = jsc_context_get_global_object(ctx);
  if (global) {
    JSCValue *v = jsc_value_object_get_property(global, TOKEN_PROPERTY);
    if (v && jsc_value_is_string(v)) {
      gchar *text = jsc_value_to_string(v);
      same = text && strcmp(text, token) == 0;
      g_free(text);
    }
    if (v) g_object_unref(v);
    g_object_unref(global);
  }
  /* Reading the property may run no page code (it is a plain data property
   * made before any page script), but drop any exception all the same. */
  jsc_context_clear_exception(ctx);
  g_object_unref(ctx);
  return same;
}

/* The frame of a binding if it still shows the binding's document (a new
 * reference), else NULL. */
static WebKitFrame *live_frame(GWeakRef *ref, const gchar *token) {
  WebKitFrame *frame = g_weak_ref_get(ref);
  if (!frame) return NULL;
  if (!frame_shows(frame, token)) {
    g_object_unref(frame);
    return NULL;
  }
  return frame;
}

static void pending_free(Pending *p) {
  g_weak_ref_clear(&p->frame);
  g_object_unref(p->callback);
  g_free(p);
}

static void deliver(Pending *p, gboolean ok, const char *payload) {
  WebKitFrame *frame = live_frame(&p->frame, p->token);
  if (frame) {
    JSCValue *r = jsc_value_function_call(p->callback, G_TYPE_BOOLEAN, ok, G_TYPE_STRING, payload,
                                          G_TYPE_NONE);
    if (r) g_object_unref(r);
    g_object_unref(frame);
  }
  pending_free(p);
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

/* The arguments of a call as the message carries them. A text comes as a
 * string. Large texts (a print job: megabytes) come from the page as UTF-8
 * bytes in a typed array and go in a memory file attached to the message,
 * sealed so that nothing can change it once sent: WebKit's IPC would copy
 * message parameters that large several times over. NULL when the arguments
 * are neither. */
static WebKitUserMessage *invoke_message(guint64 frame_id, gboolean is_main, const char *uri,
                                         const char *command, JSCValue *args_value) {
  if (jsc_value_is_string(args_value)) {
    char *args = jsc_value_to_string(args_value);
    if (!args) return NULL;
    return webkit_user_message_new("zelvik:invoke",
                                   g_variant_new("(tbss@s)", frame_id, is_main, uri, command,
                                                 g_variant_new_take_string(args)));
  }
  if (!jsc_value_is_typed_array(args_value)) return NULL;
  gsize size = 0;
  const char *data = jsc_value_typed_array_get_data(args_value, &size);
  int fd = memfd_create("zelvik-call", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return NULL;
  for (gsize done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return NULL;
    }
    done += (gsize)n;
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    close(fd);
    return NULL;
  }
  GUnixFDList *fds = g_unix_fd_list_new_from_array(&fd, 1); /* takes the descriptor */
  WebKitUserMessage *msg = webkit_user_message_new_with_fd_list(
      "zelvik:invoke", g_variant_new("(tbsss)", frame_id, is_main, uri, command, ""), fds);
  g_object_unref(fds);
  return msg;
}

static void native_post(const char *command, JSCValue *args_value, JSCValue *callback,
                        gpointer data) {
  Binding *b = data;
  if (!command || !args_value || jsc_value_is_null(args_value) ||
      jsc_value_is_undefined(args_value) || !callback || !jsc_value_is_function(callback)) {
    return;
  }
  WebKitFrame *frame = live_frame(&b->frame, b->token);
  if (!frame) return; /* a function of a document that is gone */
  WebKitWebPage *page = g_weak_ref_get(&b->page);
  if (!page) {
    g_object_unref(frame);
    return;
  }
  const char *uri = webkit_frame_get_uri(frame);
  WebKitUserMessage *msg = invoke_message(b->frame_id, webkit_frame_is_main_frame(frame),
                                          uri ? uri : "", command, args_value);
  if (!msg) {
    g_object_unref(frame);
    g_object_unref(page);
    return;
  }
  Pending *p = g_new0(Pending, 1);
  g_weak_ref_init(&p->frame, frame);
  memcpy(p->token, b->token, sizeof p->token);
  p->callback = g_object_ref(callback);
  webkit_web_page_send_message_to_view(page, msg, NULL, on_reply, p);
  g_object_unref(frame);
  g_object_unref(page);
}

static gboolean granted_uri(const char *uri) {
  if (!uri || !granted_prefixes) return FALSE;
  for (gchar **p = granted_prefixes; *p; p++) {
    if (g_str_has_prefix(uri, *p)) return TRUE;
  }
  return FALSE;
}

/* A new-window request of a page. Frames of granted origins hand the address
 * to the shell, which applies its new-window rule (answer TRUE: the page gets
 * no window). Any other frame gets FALSE and uses the web view's own path. */
static gboolean native_open(const char *url, gpointer data) {
  Binding *b = data;
  WebKitFrame *frame = live_frame(&b->frame, b->token);
  if (!frame) return TRUE; /* a dead document opens nothing */
  const char *uri = webkit_frame_get_uri(frame);
  gboolean granted = granted_uri(uri);
  WebKitWebPage *page = granted ? g_weak_ref_get(&b->page) : NULL;
  if (page) {
    WebKitUserMessage *msg = webkit_user_message_new(
        "zelvik:open", g_variant_new("(tbss)", b->frame_id, webkit_frame_is_main_frame(frame),
                                     uri ? uri : "", url ? url : ""));
    webkit_web_page_send_message_to_view(page, msg, NULL, NULL, NULL);
    g_object_unref(page);
  }
  g_object_unref(frame);
  return granted;
}

static void define_function(JSCContext *ctx, JSCValue *global, const char *name, GCallback fn,
                            Binding *b, GType ret, guint n, GType a1, GType a2, GType a3) {
  JSCValue *f = n == 3 ? jsc_value_new_function(ctx, name, fn, b, binding_free, ret, 3, a1, a2, a3)
                       : jsc_value_new_function(ctx, name, fn, b, binding_free, ret, 1, a1);
  jsc_value_object_define_property_data(global, name, JSC_VALUE_PROPERTY_CONFIGURABLE, f);
  g_object_unref(f);
}

static Binding *binding_new(WebKitWebPage *page, WebKitFrame *frame, const gchar *token) {
  Binding *b = g_new0(Binding, 1);
  g_weak_ref_init(&b->page, page);
  g_weak_ref_init(&b->frame, frame);
  b->frame_id = webkit_frame_get_id(frame);
  memcpy(b->token, token, sizeof b->token);
  return b;
}

static void window_object_cleared(WebKitScriptWorld *world, WebKitWebPage *page, WebKitFrame *frame,
                                  gpointer user_data) {
  (void)user_data;
  JSCContext *ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue *global = jsc_context_get_global_object(ctx);

  /* A window that already carries a token (kept for a same-origin document)
   * keeps it; a new window gets a new one that nothing can change. */
  gchar token[33] = {0};
  JSCValue *old = jsc_value_object_get_property(global, TOKEN_PROPERTY);
  if (old && jsc_value_is_string(old)) {
    gchar *text = jsc_value_to_string(old);
    if (text && strlen(text) == 32) memcpy(token, text, 33);
    g_free(text);
  }
  if (old) g_object_unref(old);
  if (!token[0]) {
    new_token(token);
    JSCValue *v = jsc_value_new_string(ctx, token);
    /* Not writable, not configurable, not enumerable. */
    jsc_value_object_define_property_data(global, TOKEN_PROPERTY, (JSCValuePropertyFlags)0, v);
    g_object_unref(v);
  }
  jsc_context_clear_exception(ctx);

  define_function(ctx, global, "__zelvikPost", G_CALLBACK(native_post),
                  binding_new(page, frame, token), G_TYPE_NONE, 3, G_TYPE_STRING, JSC_TYPE_VALUE,
                  JSC_TYPE_VALUE);
  define_function(ctx, global, "__zelvikOpen", G_CALLBACK(native_open),
                  binding_new(page, frame, token), G_TYPE_BOOLEAN, 1, G_TYPE_STRING, G_TYPE_NONE,
                  G_TYPE_NONE);
  g_object_unref(global);
  g_object_unref(ctx);
}

G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension *extension,
                                                                    GVariant *user_data) {
  (void)extension;
  if (user_data && g_variant_is_of_type(user_data, G_VARIANT_TYPE_STRING_ARRAY)) {
    granted_prefixes = g_variant_dup_strv(user_data, NULL);
  }
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(window_object_cleared), NULL);
}
