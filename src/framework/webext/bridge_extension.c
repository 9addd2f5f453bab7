/* Web-process side of the page bridge.
 *
 * For every document of every frame, when its window object is made, it
 * installs native functions bound to that document:
 *   __zelvikPost(command, args, callback)     a page call to the shell (args:
 *                                             its JSON text, that text as
 *                                             UTF-8 bytes, or true for the
 *                                             large call written below); true
 *                                             when sent;
 *   __zelvikOpen(url)                         a request for a new window;
 *   __zelvikStartCall(size)                   a large call, written piece by
 *   __zelvikWriteCall(bytes, length, escape)  piece into a memory file.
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
 * Calls carry the security origin of that document, read in the same step as
 * the token check (see document_origin), so the shell judges the document
 * that owns the function, never a later one nor one its frame is loading. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <jsc/jsc.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#define TOKEN_PROPERTY "__zelvikDocument"

/* The most a large call may hold: what the shell reads at most. */
#define MAX_CALL_BYTES ((gsize)256 * 1024 * 1024)

/* The origins that hold grants ("https://host[:port]", serialized as the
 * engine writes origins), given by the shell at start: documents of these
 * origins open new windows through the shell; every other document goes
 * through the web view's own new-window path, which needs a user gesture. */
static gchar **granted_origins;

/* A script world of our own: page script cannot reach the objects it sees, so
 * the origin read there is the engine's own answer. */
static WebKitScriptWorld *origin_world;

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

/* The security origin of the document that `frame` shows now, serialized
 * ("https://host[:port]"; "null" when opaque: sandboxed, data:, ...), or NULL.
 *
 * It is read here, at the moment of the call and right after the token check,
 * from the document itself: never from webkit_frame_get_uri(), which follows a
 * navigation the frame has started but not committed (a page could start one
 * to the web app's address, stop it, and be judged as the web app), nor from
 * anything else a page can move. It is read in a world of our own, where the
 * page cannot replace `origin` (in the page's world `window.origin` is
 * replaceable). */
static gchar *document_origin(WebKitFrame *frame) {
  JSCContext *ctx = webkit_frame_get_js_context_for_script_world(frame, origin_world);
  if (!ctx) return NULL;
  gchar *text = NULL;
  JSCValue *global = jsc_context_get_global_object(ctx);
  if (global) {
    JSCValue *v = jsc_value_object_get_property(global, "origin");
    if (v && jsc_value_is_string(v)) text = jsc_value_to_string(v);
    if (v) g_object_unref(v);
    g_object_unref(global);
  }
  jsc_context_clear_exception(ctx);
  g_object_unref(ctx);
  return text;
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

/* The large call being written: at most one, since a page's script writes a
 * call and sends it within one turn, with no page code in between. It is a
 * memory file written with write(2), which lets the kernel fill its pages
 * (touching fresh pages through a mapping costs a fault each, several times
 * the copy); the document that started it (by its token) is the only one
 * that may add to it or send it. */
static struct {
  int fd;
  gsize limit;
  gsize size;
  gchar token[33];
} call = {.fd = -1};

static void call_drop(void) {
  if (call.fd >= 0) close(call.fd);
  call.fd = -1;
  call.limit = call.size = 0;
  call.token[0] = '\0';
}

/* Writes every byte of iov[0, n) to fd (the vector is used up). */
static gboolean writev_all(int fd, struct iovec *iov, int n) {
  while (n > 0) {
    ssize_t w = writev(fd, iov, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return FALSE;
    for (gsize left = (gsize)w; left > 0 && n > 0;) {
      if (left >= iov->iov_len) {
        left -= iov->iov_len;
        iov++;
        n--;
      } else {
        iov->iov_base = (char *)iov->iov_base + left;
        iov->iov_len -= left;
        left = 0;
      }
    }
    while (n > 0 && iov->iov_len == 0) {
      iov++;
      n--;
    }
  }
  return TRUE;
}

static gboolean needs_escape(guchar c) { return c < 0x20 || c == '"' || c == '\\'; }
static gsize escape_extra(guchar c) { return c < 0x20 ? 5 : 1; } /* \u00XX or \c */

#ifdef __SSE2__
/* A bit for each of 16 bytes that needs an escape in a JSON string. */
static unsigned escape_mask16(const guchar *p) {
  __m128i v = _mm_loadu_si128((const __m128i *)p);
  __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
  __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return (unsigned)_mm_movemask_epi8(_mm_or_si128(ctl, _mm_or_si128(quote, slash)));
}
#endif

/* The first byte at or after `from` in p[0, n) that needs an escape, or n. */
static gsize next_escape(const guchar *p, gsize from, gsize n) {
  gsize i = from;
#ifdef __SSE2__
  for (; i + 16 <= n; i += 16) {
    unsigned m = escape_mask16(p + i);
    if (m) return i + (gsize)__builtin_ctz(m);
  }
#endif
  for (; i < n; i++) {
    if (needs_escape(p[i])) return i;
  }
  return n;
}

/* Appends p[0, n) to the call, escaped for the inside of a JSON string when
 * `escape` is set. FALSE when the call would grow past its limit or the file
 * cannot be written. */
static gboolean call_append(const guchar *p, gsize n, gboolean escape) {
  gsize need = n;
  if (escape) {
    for (gsize i = next_escape(p, 0, n); i < n; i = next_escape(p, i + 1, n)) {
      need += escape_extra(p[i]);
    }
  }
  if (need > call.limit - call.size) return FALSE;
  enum { BATCH = 64 };
  static const char hex[] = "0123456789abcdef";
  struct iovec iov[2 * BATCH + 1];
  guchar escapes[BATCH][6];
  int k = 0;
  int e = 0;
  for (gsize from = 0; from < n;) {
    const gsize i = escape ? next_escape(p, from, n) : n;
    if (i > from) iov[k++] = (struct iovec){(void *)(p + from), i - from};
    if (i < n) {
      guchar *d = escapes[e++];
      d[0] = '\\';
      if (p[i] < 0x20) {
        memcpy(d + 1, "u00", 3);
        d[4] = (guchar)hex[p[i] >> 4];
        d[5] = (guchar)hex[p[i] & 15];
      } else {
        d[1] = p[i];
      }
      iov[k++] = (struct iovec){d, 1 + escape_extra(p[i])};
    }
    from = i < n ? i + 1 : n;
    if (e == BATCH || from == n) {
      if (!writev_all(call.fd, iov, k)) return FALSE;
      k = e = 0;
    }
  }
  call.size += need;
  return TRUE;
}

/* __zelvikStartCall(size): starts a large call of this document, of at most
 * `size` bytes (and never more than the shell reads). Drops any call that was
 * started and never sent; a size of 0 only drops it. */
static gboolean native_start_call(double size, gpointer data) {
  Binding *b = data;
  call_drop();
  if (!(size >= 1)) return FALSE;
  WebKitFrame *frame = live_frame(&b->frame, b->token);
  if (!frame) return FALSE;
  g_object_unref(frame);
  call.fd = memfd_create("zelvik-call", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (call.fd < 0) return FALSE;
  call.limit = size < (double)MAX_CALL_BYTES ? (gsize)size : MAX_CALL_BYTES;
  call.size = 0;
  memcpy(call.token, b->token, sizeof call.token);
  return TRUE;
}

/* __zelvikWriteCall(bytes, length, escape): appends the first `length` bytes of a
 * Uint8Array to this document's large call: JSON text as it is, or the UTF-8
 * of a string's contents, escaped here (`escape`). On any failure the call is
 * dropped. */
static gboolean native_write(JSCValue *bytes, double length, gboolean escape, gpointer data) {
  Binding *b = data;
  gsize size = 0;
  const guchar *p = NULL;
  if (call.fd >= 0 && strcmp(call.token, b->token) == 0 && bytes &&
      jsc_value_is_typed_array(bytes) &&
      jsc_value_typed_array_get_type(bytes) == JSC_TYPED_ARRAY_UINT8) {
    p = jsc_value_typed_array_get_data(bytes, &size);
  }
  if (!p || !(length >= 0 && length <= (double)size) || !call_append(p, (gsize)length, escape)) {
    call_drop();
    return FALSE;
  }
  return TRUE;
}

/* The finished large call of the document with `token`, cut to what was
 * written and sealed (the descriptor is the caller's), or -1. */
static int call_take(const gchar *token) {
  int fd = -1;
  if (call.fd >= 0 && strcmp(call.token, token) == 0 && call.size > 0 &&
      fcntl(call.fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) == 0) {
    fd = call.fd;
    call.fd = -1;
  }
  call_drop();
  return fd;
}

/* A call whose arguments are in the sealed memory file `fd` (taken). */
static WebKitUserMessage *file_message(guint64 frame_id, gboolean is_main, const char *origin,
                                       const char *command, int fd) {
  GUnixFDList *fds = g_unix_fd_list_new_from_array(&fd, 1); /* takes the descriptor */
  WebKitUserMessage *msg = webkit_user_message_new_with_fd_list(
      "zelvik:invoke", g_variant_new("(tbsss)", frame_id, is_main, origin, command, ""), fds);
  g_object_unref(fds);
  return msg;
}

/* The arguments of a call as the message carries them. A text comes as a
 * string. Large calls (a print job: megabytes) go in a memory file attached to
 * the message, sealed so that nothing can change it once sent: WebKit's IPC
 * would copy message parameters that large several times over. The page
 * either has written such a call piece by piece (args `true`: the large call
 * of its document) or hands its UTF-8 bytes in a typed array, which are
 * copied into a new file. NULL when
 * the arguments are none of these. */
static WebKitUserMessage *invoke_message(const Binding *b, gboolean is_main, const char *origin,
                                         const char *command, JSCValue *args_value) {
  const guint64 frame_id = b->frame_id;
  if (jsc_value_is_string(args_value)) {
    char *args = jsc_value_to_string(args_value);
    if (!args) return NULL;
    return webkit_user_message_new("zelvik:invoke",
                                   g_variant_new("(tbss@s)", frame_id, is_main, origin, command,
                                                 g_variant_new_take_string(args)));
  }
  if (jsc_value_is_boolean(args_value) && jsc_value_to_boolean(args_value)) {
    int fd = call_take(b->token);
    return fd < 0 ? NULL : file_message(frame_id, is_main, origin, command, fd);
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
  return file_message(frame_id, is_main, origin, command, fd);
}

static gboolean native_post(const char *command, JSCValue *args_value, JSCValue *callback,
                            gpointer data) {
  Binding *b = data;
  if (!command || !args_value || jsc_value_is_null(args_value) ||
      jsc_value_is_undefined(args_value) || !callback || !jsc_value_is_function(callback)) {
    return FALSE;
  }
  WebKitFrame *frame = live_frame(&b->frame, b->token);
  if (!frame) return FALSE; /* a function of a document that is gone */
  WebKitWebPage *page = g_weak_ref_get(&b->page);
  if (!page) {
    g_object_unref(frame);
    return FALSE;
  }
  gchar *origin = document_origin(frame);
  WebKitUserMessage *msg = invoke_message(b, webkit_frame_is_main_frame(frame),
                                          origin ? origin : "null", command, args_value);
  g_free(origin);
  if (!msg) {
    g_object_unref(frame);
    g_object_unref(page);
    return FALSE;
  }
  Pending *p = g_new0(Pending, 1);
  g_weak_ref_init(&p->frame, frame);
  memcpy(p->token, b->token, sizeof p->token);
  p->callback = g_object_ref(callback);
  webkit_web_page_send_message_to_view(page, msg, NULL, on_reply, p);
  g_object_unref(frame);
  g_object_unref(page);
  return TRUE;
}

static gboolean granted_origin(const char *origin) {
  if (!origin || !granted_origins) return FALSE;
  for (gchar **o = granted_origins; *o; o++) {
    if (strcmp(origin, *o) == 0) return TRUE;
  }
  return FALSE;
}

/* A new-window request of a document. Documents of granted origins hand the
 * address to the shell, which applies its new-window rule (answer TRUE: the
 * page gets no window). Any other document gets FALSE and uses the web view's
 * own path, which needs a user gesture. */
static gboolean native_open(const char *url, gpointer data) {
  Binding *b = data;
  WebKitFrame *frame = live_frame(&b->frame, b->token);
  if (!frame) return TRUE; /* a dead document opens nothing */
  gchar *origin = document_origin(frame);
  gboolean granted = granted_origin(origin);
  WebKitWebPage *page = granted ? g_weak_ref_get(&b->page) : NULL;
  if (page) {
    WebKitUserMessage *msg = webkit_user_message_new(
        "zelvik:open", g_variant_new("(tbss)", b->frame_id, webkit_frame_is_main_frame(frame),
                                     origin, url ? url : ""));
    webkit_web_page_send_message_to_view(page, msg, NULL, NULL, NULL);
    g_object_unref(page);
  }
  g_free(origin);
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
                  binding_new(page, frame, token), G_TYPE_BOOLEAN, 3, G_TYPE_STRING, JSC_TYPE_VALUE,
                  JSC_TYPE_VALUE);
  define_function(ctx, global, "__zelvikStartCall", G_CALLBACK(native_start_call),
                  binding_new(page, frame, token), G_TYPE_BOOLEAN, 1, G_TYPE_DOUBLE, G_TYPE_NONE,
                  G_TYPE_NONE);
  define_function(ctx, global, "__zelvikWriteCall", G_CALLBACK(native_write),
                  binding_new(page, frame, token), G_TYPE_BOOLEAN, 3, JSC_TYPE_VALUE, G_TYPE_DOUBLE,
                  G_TYPE_BOOLEAN);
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
    granted_origins = g_variant_dup_strv(user_data, NULL);
  }
  origin_world = webkit_script_world_new();
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(window_object_cleared), NULL);
}
