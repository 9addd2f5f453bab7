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
 * Each document's window also gets a random token, a read-only property of
 * the window as a script world of the extension's own sees it: page script
 * can neither read it nor define one (a window whose document never ran
 * script has none).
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
 * that owns the function, never a later one nor one its frame is loading.
 *
 * Both reads run on every call and the token read again on every answer, so
 * they, __zelvikPost and the answers go through the engine's own interface:
 * the GLib wrappers would make and free an object for every context, global
 * object and value they touch.
 *
 * A call is refused here, before anything is sent, when its command name is
 * not a short text (at most MAX_NAME_BYTES of UTF-8, no NUL, no lone
 * surrogate) or its document's origin holds no grant at all: the shell would
 * refuse it too, and a frame that floods such calls then costs the shell
 * nothing. The refusal echoes a bounded part of the name.
 *
 * The other way, everything the shell puts into a page comes as a
 * "zelvik:eval" message: the scripts, the frame (the main frame, or a frame by
 * id with the token of the document meant) and the origins that may receive
 * them. Each script is evaluated in the page's own world only after the
 * frame's current document has been read and found to be that document and
 * of one of those origins, in the same turn, so no commit can come between
 * the check and the evaluation. The answer tells, per script, whether it was
 * evaluated, refused (another document) or failed (its exception's text). */
#define _GNU_SOURCE
#include <JavaScriptCore/JavaScript.h>
#include <errno.h>
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <jsc/jsc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include "document_token.h"
#include "page_acts.h"
#ifdef __SSE2__
#include <emmintrin.h>
#endif

/* The name of a document's token on its window in our own world. */
#define TOKEN_PROPERTY "__zelvikDocument"

/* The most a large call may hold: what the shell reads at most. */
#define MAX_CALL_BYTES ((gsize)256 * 1024 * 1024)

/* The longest command name, in bytes of UTF-8 (the shell's own limit). */
#define MAX_NAME_BYTES 256

/* How much of a refused name a refusal shows, in characters. */
#define SHOWN_NAME_UNITS 64

/* The most of an exception's text an evaluation answers with, in characters. */
#define MAX_ERROR_CHARS 256

/* The origins that hold grants ("https://host[:port]", serialized as the
 * engine writes origins), given by the shell at start: documents of these
 * origins open new windows through the shell; every other document goes
 * through the web view's own new-window path, which needs a user gesture. */
static gchar **granted_origins;

/* A script world of our own: page script cannot reach the objects it sees, so
 * the origin read there is the engine's own answer, and the document tokens
 * kept there are the ones this extension gave. */
static WebKitScriptWorld *own_world;

/* A weak reference to a frame, shared by a document's functions and by every
 * call and refusal of that document still waiting for its answer. GLib keeps
 * the weak references of an object in a list and walks it to clear one, so a
 * reference of its own for each waiting call would make a flood of calls cost
 * the square of its size. Only this thread (the web process's main thread)
 * touches it. */
typedef struct {
  guint refs;
  GWeakRef frame;
} FrameRef;

static FrameRef *frame_ref_new(WebKitFrame *frame) {
  FrameRef *r = g_new0(FrameRef, 1);
  r->refs = 1;
  g_weak_ref_init(&r->frame, frame);
  return r;
}

static FrameRef *frame_ref_take(FrameRef *r) {
  r->refs++;
  return r;
}

static void frame_ref_drop(FrameRef *r) {
  if (--r->refs > 0) return;
  g_weak_ref_clear(&r->frame);
  g_free(r);
}

typedef struct {
  GWeakRef page;
  FrameRef *frame;
  guint64 frame_id;
  gchar token[33];
} Binding;

/* A call waiting for its answer: the page's callback, kept alive (with the
 * context it came from) until the answer is delivered or dropped. */
typedef struct {
  FrameRef *frame;
  gchar token[33];
  JSGlobalContextRef ctx;
  JSObjectRef callback;
} Pending;

static void binding_free(gpointer data) {
  Binding *b = data;
  g_weak_ref_clear(&b->page);
  frame_ref_drop(b->frame);
  g_free(b);
}

/* The script context of the document that `frame` shows now, in `world`, as
 * the engine's own handle: no wrapper object is made for it (this runs on
 * every call and every answer). */
static JSGlobalContextRef frame_context(WebKitFrame *frame, WebKitScriptWorld *world) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  return webkit_frame_get_javascript_context_for_script_world(frame, world);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

/* `text` as a new UTF-8 string; `text` is released. */
static gchar *take_utf8(JSStringRef text) {
  gsize size = JSStringGetMaximumUTF8CStringSize(text);
  gchar *out = g_malloc(size);
  JSStringGetUTF8CString(text, out, size);
  JSStringRelease(text);
  return out;
}

/* Appends the UTF-8 of the UTF-16 text p[0, n) to `out`, each lone surrogate
 * and each NUL as U+FFFD, and stops before `out` would grow past `max_bytes`.
 * TRUE when all of it fit. The engine's own conversion stops at a lone
 * surrogate, so a text cut there could pass for another. */
static gboolean append_utf16(GString *out, const JSChar *p, gsize n, gsize max_bytes) {
  for (gsize i = 0; i < n; i++) {
    gunichar c = p[i];
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < n && p[i + 1] >= 0xdc00 && p[i + 1] <= 0xdfff) {
      c = 0x10000 + ((c - 0xd800) << 10) + (gunichar)(p[i + 1] - 0xdc00);
      i++;
    } else if ((c >= 0xd800 && c <= 0xdfff) || c == 0) {
      c = 0xfffd;
    }
    gchar buf[6];
    const gint len = g_unichar_to_utf8(c, buf);
    if (out->len + (gsize)len > max_bytes) return FALSE;
    g_string_append_len(out, buf, len);
  }
  return TRUE;
}

/* Strings up to this many units are read whole; of a longer one only a
 * prefix is converted (reading its units would copy the whole string into
 * UTF-16 first when the engine holds it as Latin-1). */
#define WHOLE_STRING_UNITS 4096

/* The first `max_chars` characters of a JS string as valid UTF-8 (lone
 * surrogates and NUL made U+FFFD), with "…" when there was more. A long
 * string costs no more than a short one. */
static gchar *string_head(JSStringRef text, gsize max_chars) {
  const gsize n = JSStringGetLength(text);
  GString *out = g_string_new(NULL);
  if (n <= WHOLE_STRING_UNITS) {
    append_utf16(out, JSStringGetCharactersPtr(text), n, G_MAXSIZE);
  } else {
    /* The engine converts only what fits; it stops at a lone surrogate. */
    gchar buf[4 * 64 * 4 + 1];
    const gsize want = MIN(sizeof buf, 4 * max_chars + 1);
    JSStringGetUTF8CString(text, buf, want);
    gchar *valid = g_utf8_make_valid(buf, -1);
    g_string_append(out, valid);
    g_free(valid);
  }
  const glong chars = g_utf8_strlen(out->str, -1);
  if ((gsize)chars > max_chars) {
    g_string_truncate(out,
                      (gsize)(g_utf8_offset_to_pointer(out->str, (glong)max_chars) - out->str));
  }
  if ((gsize)chars > max_chars || n > WHOLE_STRING_UNITS) g_string_append(out, "\u2026");
  return g_string_free(out, FALSE);
}

/* `text` (valid UTF-8) as a JSON string. */
static gchar *json_quote(const gchar *text) {
  GString *out = g_string_new("\"");
  for (const guchar *p = (const guchar *)text; *p; p++) {
    if (*p == '"' || *p == '\\') {
      g_string_append_c(out, '\\');
      g_string_append_c(out, (gchar)*p);
    } else if (*p < 0x20) {
      g_string_append_printf(out, "\\u%04x", *p);
    } else {
      g_string_append_c(out, (gchar)*p);
    }
  }
  g_string_append_c(out, '"');
  return g_string_free(out, FALSE);
}

/* The command name of a call as UTF-8 when it is one the shell takes: at most
 * MAX_NAME_BYTES bytes of UTF-8, without NUL and without lone surrogates.
 * NULL otherwise; a long name is refused without reading it. */
static gchar *command_name(JSStringRef name) {
  const gsize n = JSStringGetLength(name);
  if (n > MAX_NAME_BYTES) return NULL; /* every unit takes a byte at least */
  const JSChar *p = JSStringGetCharactersPtr(name);
  gsize bytes = 0;
  for (gsize i = 0; i < n; i++) {
    const JSChar c = p[i];
    if (c == 0) return NULL;
    if (c >= 0xd800 && c <= 0xdbff) {
      if (i + 1 >= n || p[i + 1] < 0xdc00 || p[i + 1] > 0xdfff) return NULL;
      bytes += 4;
      i++;
    } else if (c >= 0xdc00 && c <= 0xdfff) {
      return NULL;
    } else {
      bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    }
  }
  if (bytes > MAX_NAME_BYTES) return NULL;
  GString *out = g_string_sized_new(bytes);
  append_utf16(out, p, n, bytes);
  return g_string_free(out, FALSE);
}

/* The refusal of a call, as the shell words it ("Command NAME not allowed by
 * ACL"), as a JSON string; of a name that is not one (command_name), only its
 * first SHOWN_NAME_UNITS units are shown, made valid. */
static gchar *refusal_text(JSStringRef name, const gchar *valid_name) {
  gchar *shown = NULL;
  if (valid_name) {
    shown = g_strdup(valid_name);
  } else {
    shown = string_head(name, SHOWN_NAME_UNITS);
  }
  gchar *text = g_strdup_printf("Command %s not allowed by ACL", shown);
  gchar *quoted = json_quote(text);
  g_free(shown);
  g_free(text);
  return quoted;
}

/* A property of the global object of `ctx` read as a string, or NULL when it is
 * missing or not a string. Getting it may run no page code in the worlds read
 * here (a plain data property made before any page script, or the engine's
 * own getter in our own world); an exception would be returned here, never
 * left pending. */
static JSStringRef global_string(JSGlobalContextRef ctx, JSStringRef name) {
  JSValueRef exception = NULL;
  JSValueRef v = JSObjectGetProperty(ctx, JSContextGetGlobalObject(ctx), name, &exception);
  if (exception || !v || !JSValueIsString(ctx, v)) return NULL;
  return JSValueToStringCopy(ctx, v, NULL);
}

static JSStringRef token_name(void) {
  static JSStringRef name;
  if (!name) name = JSStringCreateWithUTF8CString(TOKEN_PROPERTY);
  return name;
}

/* The token of the document `frame` shows now, as our own world holds it, or
 * NULL when it has none (it never ran script). */
static JSStringRef shown_token(WebKitFrame *frame) {
  JSGlobalContextRef ctx = frame_context(frame, own_world);
  return ctx ? global_string(ctx, token_name()) : NULL;
}

/* True when `frame` currently shows a document whose window carries `token`. */
static gboolean frame_shows(WebKitFrame *frame, const gchar *token) {
  JSStringRef text = shown_token(frame);
  if (!text) return FALSE;
  gboolean same = JSStringIsEqualToUTF8CString(text, token);
  JSStringRelease(text);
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
  static JSStringRef name;
  if (!name) name = JSStringCreateWithUTF8CString("origin");
  JSGlobalContextRef ctx = frame_context(frame, own_world);
  if (!ctx) return NULL;
  JSStringRef text = global_string(ctx, name);
  return text ? take_utf8(text) : NULL;
}

/* A call of the document of `b` waiting for its answer to `callback`. */
static Pending *pending_new(JSContextRef ctx, const Binding *b, JSValueRef callback) {
  Pending *p = g_new0(Pending, 1);
  p->frame = frame_ref_take(b->frame);
  memcpy(p->token, b->token, sizeof p->token);
  p->ctx = JSGlobalContextRetain(JSContextGetGlobalContext(ctx));
  p->callback = (JSObjectRef)callback;
  JSValueProtect(p->ctx, p->callback);
  return p;
}

static void pending_free(Pending *p) {
  frame_ref_drop(p->frame);
  JSValueUnprotect(p->ctx, p->callback);
  JSGlobalContextRelease(p->ctx);
  g_free(p);
}

static void deliver(Pending *p, gboolean ok, const char *payload) {
  WebKitFrame *frame = live_frame(&p->frame->frame, p->token);
  if (frame) {
    JSStringRef text = JSStringCreateWithUTF8CString(payload);
    JSValueRef args[2] = {JSValueMakeBoolean(p->ctx, ok), JSValueMakeString(p->ctx, text)};
    JSStringRelease(text);
    JSValueRef exception = NULL; /* the page's own callback: its exceptions stay there */
    JSObjectCallAsFunction(p->ctx, p->callback, NULL, 2, args, &exception);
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
  WebKitFrame *frame = live_frame(&b->frame->frame, b->token);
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
static WebKitUserMessage *file_message(const Binding *b, gboolean is_main, const char *origin,
                                       const char *command, int fd) {
  GUnixFDList *fds = g_unix_fd_list_new_from_array(&fd, 1); /* takes the descriptor */
  WebKitUserMessage *msg = webkit_user_message_new_with_fd_list(
      "zelvik:invoke",
      g_variant_new("(tbssss)", b->frame_id, is_main, b->token, origin, command, ""), fds);
  g_object_unref(fds);
  return msg;
}

/* A JS value's text as UTF-8 (ToString), or NULL when it cannot be had. */
static gchar *value_text(JSContextRef ctx, JSValueRef value) {
  JSValueRef exception = NULL;
  JSStringRef text = JSValueToStringCopy(ctx, value, &exception);
  return text ? take_utf8(text) : NULL;
}

/* A memory file holding data[0, size), sealed, or -1. */
static int sealed_copy(const char *data, gsize size) {
  int fd = memfd_create("zelvik-call", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  for (gsize done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += (gsize)n;
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* The arguments of a call as the message carries them. A text comes as a
 * string. Large calls (a print job: megabytes) go in a memory file attached to
 * the message, sealed so that nothing can change it once sent: WebKit's IPC
 * would copy message parameters that large several times over. The page
 * either has written such a call piece by piece (args `true`: the large call
 * of its document) or hands its UTF-8 bytes in a typed array (as the page API
 * makes them: a view of a whole buffer), which are copied into a new file.
 * NULL when the arguments are none of these. */
static WebKitUserMessage *invoke_message(JSContextRef ctx, const Binding *b, gboolean is_main,
                                         const char *origin, const char *command,
                                         JSValueRef args_value) {
  if (JSValueIsString(ctx, args_value)) {
    gchar *args = value_text(ctx, args_value);
    if (!args) return NULL;
    return webkit_user_message_new(
        "zelvik:invoke", g_variant_new("(tbsss@s)", b->frame_id, is_main, b->token, origin, command,
                                       g_variant_new_take_string(args)));
  }
  if (JSValueIsBoolean(ctx, args_value) && JSValueToBoolean(ctx, args_value)) {
    int fd = call_take(b->token);
    return fd < 0 ? NULL : file_message(b, is_main, origin, command, fd);
  }
  const JSTypedArrayType type = JSValueGetTypedArrayType(ctx, args_value, NULL);
  if (type == kJSTypedArrayTypeNone || type == kJSTypedArrayTypeArrayBuffer) return NULL;
  JSObjectRef array = (JSObjectRef)args_value;
  if (JSObjectGetTypedArrayByteOffset(ctx, array, NULL) != 0) return NULL;
  const gsize size = JSObjectGetTypedArrayByteLength(ctx, array, NULL);
  const char *data = size ? JSObjectGetTypedArrayBytesPtr(ctx, array, NULL) : "";
  if (!data) return NULL;
  int fd = sealed_copy(data, size);
  return fd < 0 ? NULL : file_message(b, is_main, origin, command, fd);
}

static gboolean granted_origin(const char *origin);

/* A refusal on its way to the page's callback. */
typedef struct {
  Pending *pending;
  gchar *payload;
} Refusal;

/* Refusals waiting for their turn, oldest first, and the one idle source that
 * delivers them. */
static GQueue refusals = G_QUEUE_INIT;
static guint refusal_source;

/* How many refusals one turn delivers before the loop serves anything else. */
#define REFUSALS_PER_TURN 64

static gboolean refusals_due(gpointer data) {
  (void)data;
  for (int i = 0; i < REFUSALS_PER_TURN; i++) {
    Refusal *r = g_queue_pop_head(&refusals);
    if (!r) break;
    deliver(r->pending, FALSE, r->payload);
    g_free(r->payload);
    g_free(r);
  }
  if (!g_queue_is_empty(&refusals)) return G_SOURCE_CONTINUE;
  refusal_source = 0;
  return G_SOURCE_REMOVE;
}

/* Answers a call with a refusal (`payload`: JSON text, taken) from a later
 * turn of this thread, as an answer of the shell would come. Refusals wait
 * below everything else of the loop (the shell's answers, timers, input), a
 * few at a time: a frame that floods refused calls slows itself, not the
 * other frames of the page. */
static void refuse_later(JSContextRef ctx, const Binding *b, JSValueRef callback, gchar *payload) {
  Refusal *r = g_new0(Refusal, 1);
  r->pending = pending_new(ctx, b, callback);
  r->payload = payload;
  g_queue_push_tail(&refusals, r);
  if (!refusal_source) {
    refusal_source = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, refusals_due, NULL, NULL);
  }
}

/* __zelvikPost(command, args, callback). It is made with the engine's own
 * interface rather than as a wrapped function: each call and each answer
 * would otherwise make and free wrapper objects for every argument. A call
 * with a name the shell does not take, or from a document whose origin holds
 * no grant, is refused here (TRUE: answered) and its arguments are never
 * read; a large call it wrote is dropped. */
static gboolean post(JSContextRef ctx, Binding *b, JSValueRef command_value, JSValueRef args_value,
                     JSValueRef callback_value) {
  if (!JSValueIsString(ctx, command_value) || JSValueIsNull(ctx, args_value) ||
      JSValueIsUndefined(ctx, args_value) || !JSValueIsObject(ctx, callback_value) ||
      !JSObjectIsFunction(ctx, (JSObjectRef)callback_value)) {
    return FALSE;
  }
  JSStringRef name = JSValueToStringCopy(ctx, command_value, NULL);
  if (!name) return FALSE;
  gchar *command = command_name(name);
  WebKitFrame *frame = live_frame(&b->frame->frame, b->token);
  WebKitWebPage *page = frame ? g_weak_ref_get(&b->page) : NULL;
  WebKitUserMessage *msg = NULL;
  gboolean answered = FALSE;
  if (page) { /* else a function of a document that is gone */
    gchar *origin = document_origin(frame);
    if (!command || !granted_origin(origin)) {
      if (JSValueIsBoolean(ctx, args_value)) call_drop();
      refuse_later(ctx, b, callback_value, refusal_text(name, command));
      answered = TRUE;
    } else {
      msg = invoke_message(ctx, b, webkit_frame_is_main_frame(frame), origin, command, args_value);
    }
    g_free(origin);
  }
  JSStringRelease(name);
  g_free(command);
  if (msg) {
    webkit_web_page_send_message_to_view(page, msg, NULL, on_reply,
                                         pending_new(ctx, b, callback_value));
  }
  if (frame) g_object_unref(frame);
  if (page) g_object_unref(page);
  return answered || msg != NULL;
}

static JSValueRef post_call(JSContextRef ctx, JSObjectRef function, JSObjectRef self, size_t argc,
                            const JSValueRef argv[], JSValueRef *exception) {
  (void)self;
  (void)exception;
  Binding *b = JSObjectGetPrivate(function);
  return JSValueMakeBoolean(ctx, b && argc >= 3 && post(ctx, b, argv[0], argv[1], argv[2]));
}

static void post_finalize(JSObjectRef function) {
  Binding *b = JSObjectGetPrivate(function);
  if (b) binding_free(b);
}

/* The class of the __zelvikPost functions: callable objects that hold their
 * binding. */
static JSClassRef post_class(void) {
  static JSClassRef cls;
  if (!cls) {
    JSClassDefinition def = kJSClassDefinitionEmpty;
    def.className = "ZelvikPost";
    def.callAsFunction = post_call;
    def.finalize = post_finalize;
    cls = JSClassCreate(&def);
  }
  return cls;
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
  WebKitFrame *frame = live_frame(&b->frame->frame, b->token);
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

/* Defines __zelvikPost on the window of `ctx` as define_function does:
 * configurable, not writable, not enumerable (a window kept for a same-origin
 * document may still carry the last one, which is replaced). */
static void define_post(JSGlobalContextRef ctx, Binding *b) {
  static JSStringRef name;
  if (!name) name = JSStringCreateWithUTF8CString("__zelvikPost");
  if (!ctx) {
    binding_free(b);
    return;
  }
  JSObjectRef global = JSContextGetGlobalObject(ctx);
  JSObjectRef f = JSObjectMake(ctx, post_class(), b);
  JSObjectDeleteProperty(ctx, global, name, NULL);
  JSObjectSetProperty(ctx, global, name, f,
                      kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontEnum, NULL);
}

/* Input that reaches a document: a press of a pointer (a mouse button, a
 * touch, a pen) and a key press, as the engine dispatches them to the
 * document that got them. Only these count as new input, once each: the
 * click that follows a press, pointer motion and a held key's repeats do
 * not. A pointer's release is told too, as the end of its press (a click's
 * handler runs at the release, however long the button was held), never as
 * new input. */
static const char *const input_events[] = {"pointerdown", "keydown"};
static const char *const release_event = "pointerup";
/* A message a document gets may carry the gesture of input that went into
 * another document (the engine hands a click's gesture on with the messages
 * posted while it lasts): the shell hears of it (page_acts.h). */
static const char *const message_event = "message";

/* A trusted input event reached the document of `b`: the page's input rule
 * and the shell hear which document got it ("zelvik:input": frame id, main
 * frame?, document token, origin, kind, serial, whether it counts as input
 * into that document; page_acts.h), before any of the page's own handlers
 * can act on it. The engine alone makes trusted events, so a page cannot make
 * one of these messages come; whose requests stand on a user's input is
 * decided with them. A trusted message event is told as one that may carry
 * another document's gesture. */
static JSValueRef input_seen(JSContextRef ctx, JSObjectRef function, JSObjectRef self, size_t argc,
                             const JSValueRef argv[], JSValueRef *exception) {
  (void)self;
  (void)exception;
  static JSStringRef trusted_name;
  static JSStringRef repeat_name;
  static JSStringRef type_name;
  if (!trusted_name) trusted_name = JSStringCreateWithUTF8CString("isTrusted");
  if (!repeat_name) repeat_name = JSStringCreateWithUTF8CString("repeat");
  if (!type_name) type_name = JSStringCreateWithUTF8CString("type");
  Binding *b = JSObjectGetPrivate(function);
  if (!b || argc < 1 || !JSValueIsObject(ctx, argv[0])) return JSValueMakeUndefined(ctx);
  JSObjectRef event = (JSObjectRef)argv[0];
  /* Read in our own world, where the page can neither define nor change
   * either property. */
  if (!JSValueToBoolean(ctx, JSObjectGetProperty(ctx, event, trusted_name, NULL)) ||
      JSValueToBoolean(ctx, JSObjectGetProperty(ctx, event, repeat_name, NULL))) {
    return JSValueMakeUndefined(ctx);
  }
  ZelvikInputKind kind = ZELVIK_INPUT_PRESS;
  gboolean message = FALSE;
  JSValueRef type = JSObjectGetProperty(ctx, event, type_name, NULL);
  if (type && JSValueIsString(ctx, type)) {
    JSStringRef text = JSValueToStringCopy(ctx, type, NULL);
    if (text) {
      if (JSStringIsEqualToUTF8CString(text, release_event)) kind = ZELVIK_INPUT_RELEASE;
      if (JSStringIsEqualToUTF8CString(text, "keydown")) kind = ZELVIK_INPUT_KEY;
      message = JSStringIsEqualToUTF8CString(text, message_event);
      JSStringRelease(text);
    }
  }
  WebKitFrame *frame = live_frame(&b->frame->frame, b->token);
  WebKitWebPage *page = frame ? g_weak_ref_get(&b->page) : NULL;
  if (page && message) {
    zelvik_acts_message(page, frame, b->frame_id, b->token);
  } else if (page) {
    gchar *origin = document_origin(frame);
    zelvik_acts_input(page, frame, b->frame_id, b->token, origin ? origin : "null", kind);
    g_free(origin);
  }
  if (page) g_object_unref(page);
  if (frame) g_object_unref(frame);
  return JSValueMakeUndefined(ctx);
}

static void input_finalize(JSObjectRef function) {
  Binding *b = JSObjectGetPrivate(function);
  if (b) binding_free(b);
}

static JSClassRef input_class(void) {
  static JSClassRef cls;
  if (!cls) {
    JSClassDefinition def = kJSClassDefinitionEmpty;
    def.className = "ZelvikInput";
    def.callAsFunction = input_seen;
    def.finalize = input_finalize;
    cls = JSClassCreate(&def);
  }
  return cls;
}

/* Listens, in our own world, for the input events that reach the window of
 * `own`: a frame's input goes to the frame's own document and window. Made
 * before any script of the page runs, in the capture phase of the window, so
 * that no listener of the page comes first and stops it. A window kept for a
 * same-origin document keeps its listener (kept on its window in our world,
 * as its token is): adding the same listener again adds nothing, so each
 * input is told once. `b` is taken. */
static void listen_for_input(JSGlobalContextRef own, Binding *b) {
  static JSStringRef add_name;
  static JSStringRef listener_name;
  if (!add_name) add_name = JSStringCreateWithUTF8CString("addEventListener");
  if (!listener_name) listener_name = JSStringCreateWithUTF8CString("__zelvikInput");
  JSObjectRef global = JSContextGetGlobalObject(own);
  JSValueRef kept = JSObjectGetProperty(own, global, listener_name, NULL);
  JSObjectRef listener = NULL;
  if (kept && JSValueIsObjectOfClass(own, kept, input_class())) {
    listener = (JSObjectRef)kept;
    binding_free(b);
  } else {
    listener = JSObjectMake(own, input_class(), b);
    JSObjectSetProperty(own, global, listener_name, listener,
                        kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontEnum |
                            kJSPropertyAttributeDontDelete,
                        NULL);
  }
  JSValueRef add = JSObjectGetProperty(own, global, add_name, NULL);
  if (!add || !JSValueIsObject(own, add) || !JSObjectIsFunction(own, (JSObjectRef)add)) return;
  for (gsize i = 0; i < G_N_ELEMENTS(input_events) + 2; i++) {
    const gsize n = G_N_ELEMENTS(input_events);
    JSStringRef type = JSStringCreateWithUTF8CString(i < n    ? input_events[i]
                                                     : i == n ? release_event
                                                              : message_event);
    JSValueRef args[3] = {JSValueMakeString(own, type), listener, JSValueMakeBoolean(own, TRUE)};
    JSStringRelease(type);
    JSObjectCallAsFunction(own, (JSObjectRef)add, global, 3, args, NULL);
  }
}

static Binding *binding_new(WebKitWebPage *page, WebKitFrame *frame, FrameRef *ref,
                            const gchar *token) {
  Binding *b = g_new0(Binding, 1);
  g_weak_ref_init(&b->page, page);
  b->frame = frame_ref_take(ref);
  b->frame_id = webkit_frame_get_id(frame);
  memcpy(b->token, token, sizeof b->token);
  return b;
}

/* The frames of this process by id, for the shell's messages aimed at one
 * frame. Entries of frames that are gone are dropped as the table grows. */
typedef struct {
  GWeakRef page;
  GWeakRef frame;
} FrameEntry;

static GHashTable *frames;
static guint frames_pruned_at = 64;

static void frame_entry_free(gpointer data) {
  FrameEntry *e = data;
  g_weak_ref_clear(&e->page);
  g_weak_ref_clear(&e->frame);
  g_free(e);
}

static gboolean frame_entry_dead(gpointer key, gpointer value, gpointer data) {
  (void)key;
  (void)data;
  GObject *frame = g_weak_ref_get(&((FrameEntry *)value)->frame);
  if (frame) g_object_unref(frame);
  return frame == NULL;
}

static void remember_frame(WebKitWebPage *page, WebKitFrame *frame) {
  if (!frames)
    frames = g_hash_table_new_full(g_int64_hash, g_int64_equal, g_free, frame_entry_free);
  const guint64 id = webkit_frame_get_id(frame);
  if (g_hash_table_contains(frames, &id)) return;
  if (g_hash_table_size(frames) >= frames_pruned_at) {
    g_hash_table_foreach_remove(frames, frame_entry_dead, NULL);
    frames_pruned_at = MAX(64, 2 * g_hash_table_size(frames));
  }
  FrameEntry *e = g_new0(FrameEntry, 1);
  g_weak_ref_init(&e->page, page);
  g_weak_ref_init(&e->frame, frame);
  g_hash_table_insert(frames, g_memdup2(&id, sizeof id), e);
}

/* The frame with `id` of `page` (a new reference), or NULL. */
static WebKitFrame *frame_of_page(WebKitWebPage *page, guint64 id) {
  FrameEntry *e = frames ? g_hash_table_lookup(frames, &id) : NULL;
  if (!e) return NULL;
  WebKitWebPage *owner = g_weak_ref_get(&e->page);
  WebKitFrame *frame = owner == page ? g_weak_ref_get(&e->frame) : NULL;
  if (owner) g_object_unref(owner);
  return frame;
}

enum { SCRIPT_EVALUATED = 0, SCRIPT_REFUSED = 1, SCRIPT_FAILED = 2 };

static gboolean origin_listed(const char *origin, GVariant *origins) {
  if (!origin) return FALSE;
  GVariantIter it;
  const char *o = NULL;
  g_variant_iter_init(&it, origins);
  while (g_variant_iter_next(&it, "&s", &o)) {
    if (strcmp(o, origin) == 0) return TRUE;
  }
  return FALSE;
}

/* Evaluates `script` in the page's own world of the document `frame` shows
 * now, when that document is the one meant: the one whose window carries
 * `token` (any, when empty) and of one of `origins` (any, when none). The
 * reads and the evaluation are one step of this thread: no other document can
 * come in between (reading the origin runs no page code). `*error` gets the exception's text when
 * it fails. */
static int evaluate_guarded(WebKitFrame *frame, const char *token, GVariant *origins,
                            const char *script, gchar **error) {
  if (!frame) return SCRIPT_REFUSED;
  /* A document carries a token once its window was made for script: one
   * without (script disabled by a sandbox) gets nothing either. */
  JSStringRef shown = shown_token(frame);
  if (!shown) return SCRIPT_REFUSED;
  const gboolean same = !token[0] || JSStringIsEqualToUTF8CString(shown, token);
  JSStringRelease(shown);
  if (!same) return SCRIPT_REFUSED;
  if (g_variant_n_children(origins) > 0) {
    gchar *origin = document_origin(frame);
    const gboolean listed = origin_listed(origin, origins);
    g_free(origin);
    if (!listed) return SCRIPT_REFUSED;
  }
  JSGlobalContextRef ctx = frame_context(frame, webkit_script_world_get_default());
  if (!ctx) return SCRIPT_REFUSED;
  JSStringRef source = JSStringCreateWithUTF8CString(script);
  JSValueRef exception = NULL;
  JSEvaluateScript(ctx, source, NULL, NULL, 1, &exception);
  JSStringRelease(source);
  if (!exception) return SCRIPT_EVALUATED;
  JSStringRef text = JSValueToStringCopy(ctx, exception, NULL);
  *error = text ? string_head(text, MAX_ERROR_CHARS) : g_strdup("the script threw an exception");
  if (text) JSStringRelease(text);
  return SCRIPT_FAILED;
}

/* "zelvik:eval" (main frame?, frame id, document token, origins, scripts):
 * the answer holds one (outcome, error text) per script, in order. */
static gboolean on_page_message(WebKitWebPage *page, WebKitUserMessage *message, gpointer data) {
  (void)data;
  if (g_strcmp0(webkit_user_message_get_name(message), "zelvik:eval") != 0) return FALSE;
  GVariant *params = webkit_user_message_get_parameters(message);
  GVariantBuilder out;
  g_variant_builder_init(&out, G_VARIANT_TYPE("a(is)"));
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(btsasas)"))) {
    gboolean main = FALSE;
    guint64 frame_id = 0;
    const char *token = NULL;
    GVariant *origins = NULL;
    GVariant *scripts = NULL;
    g_variant_get(params, "(bt&s@as@as)", &main, &frame_id, &token, &origins, &scripts);
    WebKitFrame *frame = NULL;
    if (main) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      frame = webkit_web_page_get_main_frame(page);
      G_GNUC_END_IGNORE_DEPRECATIONS
      if (frame) g_object_ref(frame);
    } else {
      frame = frame_of_page(page, frame_id);
    }
    GVariantIter it;
    const char *script = NULL;
    g_variant_iter_init(&it, scripts);
    while (g_variant_iter_next(&it, "&s", &script)) {
      gchar *error = NULL;
      const int outcome = evaluate_guarded(frame, token, origins, script, &error);
      g_variant_builder_add(&out, "(is)", outcome, error ? error : "");
      g_free(error);
    }
    if (frame) g_object_unref(frame);
    g_variant_unref(origins);
    g_variant_unref(scripts);
  }
  webkit_user_message_send_reply(
      message, webkit_user_message_new("zelvik:evaluated", g_variant_builder_end(&out)));
  return TRUE;
}

static void page_created(WebKitWebExtension *extension, WebKitWebPage *page, gpointer data) {
  (void)extension;
  (void)data;
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), NULL);
}

static void window_object_cleared(WebKitScriptWorld *world, WebKitWebPage *page, WebKitFrame *frame,
                                  gpointer user_data) {
  (void)user_data;
  JSCContext *ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue *global = jsc_context_get_global_object(ctx);

  /* A window that already carries a token (kept for a same-origin document)
   * keeps it; a new window gets a new one. The token lives on the window as
   * our own world sees it, where no page script can define or change it. */
  gchar token[33] = {0};
  JSGlobalContextRef own = frame_context(frame, own_world);
  JSStringRef kept = own ? global_string(own, token_name()) : NULL;
  if (kept) {
    if (JSStringGetLength(kept) == 32) JSStringGetUTF8CString(kept, token, sizeof token);
    JSStringRelease(kept);
  }
  if (!token[0] && own) {
    zelvik_document_token(token);
    JSStringRef text = JSStringCreateWithUTF8CString(token);
    JSObjectSetProperty(own, JSContextGetGlobalObject(own), token_name(),
                        JSValueMakeString(own, text),
                        kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontEnum |
                            kJSPropertyAttributeDontDelete,
                        NULL);
    JSStringRelease(text);
  }
  if (!token[0]) {
    /* No world of our own for this document: it gets no functions. */
    g_object_unref(global);
    g_object_unref(ctx);
    return;
  }

  remember_frame(page, frame);
  FrameRef *ref = frame_ref_new(frame);
  listen_for_input(own, binding_new(page, frame, ref, token));
  zelvik_acts_install(page, frame, token, own, frame_context(frame, world));
  define_post(frame_context(frame, world), binding_new(page, frame, ref, token));
  define_function(ctx, global, "__zelvikStartCall", G_CALLBACK(native_start_call),
                  binding_new(page, frame, ref, token), G_TYPE_BOOLEAN, 1, G_TYPE_DOUBLE,
                  G_TYPE_NONE, G_TYPE_NONE);
  define_function(ctx, global, "__zelvikWriteCall", G_CALLBACK(native_write),
                  binding_new(page, frame, ref, token), G_TYPE_BOOLEAN, 3, JSC_TYPE_VALUE,
                  G_TYPE_DOUBLE, G_TYPE_BOOLEAN);
  define_function(ctx, global, "__zelvikOpen", G_CALLBACK(native_open),
                  binding_new(page, frame, ref, token), G_TYPE_BOOLEAN, 1, G_TYPE_STRING,
                  G_TYPE_NONE, G_TYPE_NONE);
  frame_ref_drop(ref);
  g_object_unref(global);
  g_object_unref(ctx);
}

G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension *extension,
                                                                    GVariant *user_data) {
  if (user_data && g_variant_is_of_type(user_data, G_VARIANT_TYPE_STRING_ARRAY)) {
    granted_origins = g_variant_dup_strv(user_data, NULL);
  }
  own_world = webkit_script_world_new();
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(window_object_cleared), NULL);
  g_signal_connect(extension, "page-created", G_CALLBACK(page_created), NULL);
}

gchar *zelvik_webext_document_origin(WebKitFrame *frame) { return document_origin(frame); }

gboolean zelvik_webext_frame_shows(WebKitFrame *frame, const gchar *token) {
  return frame_shows(frame, token);
}

gboolean zelvik_webext_granted(const char *origin) { return granted_origin(origin); }
