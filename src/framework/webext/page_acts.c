/* What a document asks of the engine, judged where the document is known.
 *
 * The engine hands the shell several requests with nothing that says which
 * document made them: a script dialog, printing, pointer lock, a file or
 * colour chooser, most permission requests; and it writes the clipboard or
 * asks the desktop's screen-sharing portal without asking the shell at all.
 * The web process knows which document calls, so the engine's functions that
 * make such requests are replaced, on every window before any script of its
 * page runs, by judged forms that call the engine's own (kept where page
 * script cannot reach them: in the closure that made the judged form):
 *
 *   alert, confirm, prompt, print         a dialog
 *   document.execCommand("print")         a dialog
 *   document.execCommand("copy"/"cut")    the clipboard
 *   navigator.clipboard.write/writeText/read/readText   the clipboard
 *   element.requestPointerLock            the pointer
 *   window.open                           a window
 *   navigator.mediaDevices.getDisplayMedia/getUserMedia  a capture
 *
 * A document whose origin holds grants is always let through. Any other
 * document is let through only when it stands on its own input (input_rule.h:
 * a pointer press into a document of its own origin, or a key press after
 * one, at most a second before, one act of each kind per input event);
 * otherwise the call is refused at once, as the engine refuses it without a
 * user's consent (undefined, false, null, a rejected promise), nothing reaches
 * the engine, and the shell hears of it once per input event and kind
 * ("zelvik:refused") for the records of documents outside the grants.
 *
 * A call that is let through and makes the engine ask the shell (a dialog,
 * printing, pointer lock, a window) is bracketed: "zelvik:act" opens before
 * the engine's function runs and closes after it returns, naming the document
 * and whether it holds grants. The engine sends these requests to the UI
 * process within the call and in order with the extension's messages, so the
 * shell finds the bracket of the document that asked open when the request
 * comes; a request with no bracket open came from no judged call, and the
 * shell refuses it (printing that the engine put off until its document has
 * loaded excepted, see framework/window.cpp). The web process is never made
 * to wait for a refusal. */
#include "page_acts.h"

#include <string.h>

/* The most of a refused request's detail (an address) sent to the shell. */
#define MAX_DETAIL_BYTES 2048

static ZelvikInputRule *page_rule(WebKitWebPage *page) {
  static GQuark key;
  if (!key) key = g_quark_from_static_string("zelvik-input-rule");
  ZelvikInputRule *rule = g_object_get_qdata(G_OBJECT(page), key);
  if (!rule) {
    rule = g_new0(ZelvikInputRule, 1);
    g_object_set_qdata_full(G_OBJECT(page), key, rule, g_free);
  }
  return rule;
}

void zelvik_acts_input(WebKitWebPage *page, WebKitFrame *frame, guint64 frame_id, const char *token,
                       const char *origin, ZelvikInputKind kind) {
  ZelvikInputRule *rule = page_rule(page);
  const ZelvikDocument doc = {token, origin};
  int counted = 0;
  const uint64_t serial = zelvik_input_seen(rule, kind, &doc, g_get_monotonic_time(), &counted);
  if (kind == ZELVIK_INPUT_RELEASE && !serial) return;
  WebKitUserMessage *msg = webkit_user_message_new(
      "zelvik:input", g_variant_new("(tbssutb)", frame_id, webkit_frame_is_main_frame(frame), token,
                                    origin, (guint32)kind, (guint64)serial, (gboolean)counted));
  webkit_web_page_send_message_to_view(page, msg, NULL, NULL, NULL);
}

void zelvik_acts_message(WebKitWebPage *page, WebKitFrame *frame, guint64 frame_id,
                         const char *token) {
  ZelvikInputRule *rule = page_rule(page);
  /* Cheap checks first: a page may post messages without end. */
  if (!rule->serial || rule->lent_told == rule->serial) return;
  gchar *origin = zelvik_webext_document_origin(frame);
  const char *o = origin ? origin : "null";
  const ZelvikDocument doc = {token, o};
  if (!zelvik_webext_granted(o) && zelvik_input_lent(rule, &doc)) {
    WebKitUserMessage *msg = webkit_user_message_new(
        "zelvik:lent", g_variant_new("(tsst)", frame_id, token, o, (guint64)rule->serial));
    webkit_web_page_send_message_to_view(page, msg, NULL, NULL, NULL);
  }
  g_free(origin);
}

/* The document a window's judged functions belong to, shared by its two
 * natives (the judge and the bracket's end). */
typedef struct {
  guint refs;
  GWeakRef page;
  GWeakRef frame;
  guint64 frame_id;
  gchar token[33];
} ActsBinding;

static void acts_binding_drop(ActsBinding *b) {
  if (--b->refs > 0) return;
  g_weak_ref_clear(&b->page);
  g_weak_ref_clear(&b->frame);
  g_free(b);
}

static const char *const act_names[ZELVIK_ACT_KINDS] = {"window", "dialog", "pointer", "clipboard",
                                                        "capture"};

/* Acts that make the engine ask the shell, and so are bracketed. */
static gboolean bracketed(ZelvikActKind act) {
  return act == ZELVIK_ACT_WINDOW || act == ZELVIK_ACT_DIALOG || act == ZELVIK_ACT_POINTER;
}

static void send_act(WebKitWebPage *page, gboolean open, ZelvikActKind act, const ActsBinding *b,
                     const char *origin, gboolean granted, guint64 serial) {
  WebKitUserMessage *msg = webkit_user_message_new(
      "zelvik:act", g_variant_new("(butssbt)", open, (guint32)act, b->frame_id, b->token, origin,
                                  granted, serial));
  webkit_web_page_send_message_to_view(page, msg, NULL, NULL, NULL);
}

/* A JS value's text as valid UTF-8 of at most MAX_DETAIL_BYTES, or "". */
static gchar *detail_text(JSContextRef ctx, JSValueRef value) {
  if (!value || !JSValueIsString(ctx, value)) return g_strdup("");
  JSStringRef text = JSValueToStringCopy(ctx, value, NULL);
  if (!text) return g_strdup("");
  gchar buf[MAX_DETAIL_BYTES + 1];
  JSStringGetUTF8CString(text, buf, sizeof buf);
  JSStringRelease(text);
  return g_utf8_make_valid(buf, -1);
}

/* judge(kind, detail): 0 refused, 1 let through, 2 let through with a bracket
 * opened (the caller ends it with done(kind) once the engine's function has
 * returned). */
static JSValueRef judge_call(JSContextRef ctx, JSObjectRef function, JSObjectRef self, size_t argc,
                             const JSValueRef argv[], JSValueRef *exception) {
  (void)self;
  (void)exception;
  ActsBinding *b = JSObjectGetPrivate(function);
  if (!b || argc < 1 || !JSValueIsNumber(ctx, argv[0])) return JSValueMakeNumber(ctx, 0);
  const double k = JSValueToNumber(ctx, argv[0], NULL);
  if (!(k >= 0 && k < ZELVIK_ACT_KINDS)) return JSValueMakeNumber(ctx, 0);
  const ZelvikActKind act = (ZelvikActKind)(int)k;
  WebKitFrame *frame = g_weak_ref_get(&b->frame);
  WebKitWebPage *page = g_weak_ref_get(&b->page);
  int verdict = 0;
  if (frame && page && zelvik_webext_frame_shows(frame, b->token)) {
    gchar *origin = zelvik_webext_document_origin(frame);
    const char *o = origin ? origin : "null";
    const gboolean granted = zelvik_webext_granted(o);
    ZelvikInputRule *rule = page_rule(page);
    const ZelvikDocument doc = {b->token, o};
    uint64_t serial = rule->serial;
    if (granted || zelvik_input_claim(rule, &doc, act, g_get_monotonic_time(), &serial)) {
      verdict = 1;
      if (bracketed(act)) {
        send_act(page, TRUE, act, b, o, granted, serial);
        verdict = 2;
      }
    } else if (zelvik_input_tell_refusal(rule, act)) {
      gchar *detail = detail_text(ctx, argc >= 2 ? argv[1] : NULL);
      WebKitUserMessage *msg = webkit_user_message_new(
          "zelvik:refused", g_variant_new("(uss)", (guint32)act, o, detail));
      webkit_web_page_send_message_to_view(page, msg, NULL, NULL, NULL);
      g_free(detail);
    }
    g_free(origin);
  }
  if (frame) g_object_unref(frame);
  if (page) g_object_unref(page);
  return JSValueMakeNumber(ctx, verdict);
}

/* done(kind): the engine's function of a bracketed act has returned. */
static JSValueRef done_call(JSContextRef ctx, JSObjectRef function, JSObjectRef self, size_t argc,
                            const JSValueRef argv[], JSValueRef *exception) {
  (void)self;
  (void)exception;
  ActsBinding *b = JSObjectGetPrivate(function);
  if (!b || argc < 1 || !JSValueIsNumber(ctx, argv[0])) return JSValueMakeUndefined(ctx);
  const double k = JSValueToNumber(ctx, argv[0], NULL);
  if (!(k >= 0 && k < ZELVIK_ACT_KINDS)) return JSValueMakeUndefined(ctx);
  WebKitWebPage *page = g_weak_ref_get(&b->page);
  if (page) {
    send_act(page, FALSE, (ZelvikActKind)(int)k, b, "", FALSE, 0);
    g_object_unref(page);
  }
  return JSValueMakeUndefined(ctx);
}

static void acts_finalize(JSObjectRef function) {
  ActsBinding *b = JSObjectGetPrivate(function);
  if (b) acts_binding_drop(b);
}

static JSClassRef acts_class(const char *name, JSObjectCallAsFunctionCallback call) {
  JSClassDefinition def = kJSClassDefinitionEmpty;
  def.className = name;
  def.callAsFunction = call;
  def.finalize = acts_finalize;
  return JSClassCreate(&def);
}

/* Makes the judged forms; run in the page's own world before any of its
 * script, so every built-in it keeps is the engine's own. Each judged form
 * turns its arguments into what the engine would (strings) before judging, so
 * no page code runs between the judgement and the engine's function. */
static const char installer_source[] =
    "(function (g, judge, done) {\n"
    "  'use strict';\n"
    "  var apply = Reflect.apply, getDesc = Object.getOwnPropertyDescriptor;\n"
    "  var define = Object.defineProperty, S = String, lower = String.prototype.toLowerCase;\n"
    "  var P = Promise, reject = Promise.reject, DE = g.DOMException;\n"
    "  var WINDOW = 0, DIALOG = 1, POINTER = 2, CLIPBOARD = 3, CAPTURE = 4;\n"
    "  function denied() {\n"
    "    return apply(reject, P, [new DE('The request was refused', 'NotAllowedError')]);\n"
    "  }\n"
    "  function strings(args, n) {\n"
    "    var out = [];\n"
    "    for (var i = 0; i < args.length; i++) {\n"
    "      out[i] = i < n && args[i] !== undefined ? S(args[i]) : args[i];\n"
    "    }\n"
    "    return out;\n"
    "  }\n"
    "  function run(orig, self, args, kind, verdict) {\n"
    "    if (verdict === 1) { return apply(orig, self, args); }\n"
    "    try { return apply(orig, self, args); } finally { done(kind); }\n"
    "  }\n"
    "  function wrap(obj, name, make) {\n"
    "    if (!obj) { return; }\n"
    "    var d = getDesc(obj, name);\n"
    "    if (!d || typeof d.value !== 'function' || (!d.configurable && !d.writable)) { return; }\n"
    "    var f = make(d.value);\n"
    "    define(f, 'name', {value: name});\n"
    "    define(obj, name, {value: f, writable: d.writable, enumerable: d.enumerable,\n"
    "                       configurable: d.configurable});\n"
    "  }\n"
    "  function judged(obj, name, kind, n, refused, detail) {\n"
    "    wrap(obj, name, function (orig) {\n"
    "      return function () {\n"
    "        var args = strings(arguments, n);\n"
    "        var self = this === undefined || this === null ? g : this;\n"
    "        var v = judge(kind, detail ? args[0] : undefined);\n"
    "        if (!v) { return refused(); }\n"
    "        return run(orig, self, args, kind, v);\n"
    "      };\n"
    "    });\n"
    "  }\n"
    "  function none() { return undefined; }\n"
    "  function no() { return false; }\n"
    "  function nothing() { return null; }\n"
    "  judged(g, 'alert', DIALOG, 1, none);\n"
    "  judged(g, 'confirm', DIALOG, 1, no);\n"
    "  judged(g, 'prompt', DIALOG, 2, nothing);\n"
    "  judged(g, 'print', DIALOG, 0, none);\n"
    "  judged(g, 'open', WINDOW, 3, nothing, true);\n"
    "  var proto = function (name) { var c = g[name]; return c && c.prototype; };\n"
    "  judged(proto('Element'), 'requestPointerLock', POINTER, 0, denied);\n"
    "  var clip = proto('Clipboard');\n"
    "  judged(clip, 'writeText', CLIPBOARD, 1, denied);\n"
    "  judged(clip, 'write', CLIPBOARD, 0, denied);\n"
    "  judged(clip, 'readText', CLIPBOARD, 0, denied);\n"
    "  judged(clip, 'read', CLIPBOARD, 0, denied);\n"
    "  var media = proto('MediaDevices');\n"
    "  judged(media, 'getDisplayMedia', CAPTURE, 0, denied);\n"
    "  judged(media, 'getUserMedia', CAPTURE, 0, denied);\n"
    "  wrap(proto('Document'), 'execCommand', function (orig) {\n"
    "    return function () {\n"
    "      var args = strings(arguments, 3);\n"
    "      var command = args.length ? apply(lower, S(args[0]), []) : '';\n"
    "      var kind = command === 'print' ? DIALOG\n"
    "               : command === 'copy' || command === 'cut' ? CLIPBOARD : -1;\n"
    "      if (kind < 0) { return apply(orig, this, args); }\n"
    "      var v = judge(kind);\n"
    "      if (!v) { return false; }\n"
    "      return run(orig, this, args, kind, v);\n"
    "    };\n"
    "  });\n"
    "})";

void zelvik_acts_install(WebKitWebPage *page, WebKitFrame *frame, const char *token,
                         JSGlobalContextRef own_ctx, JSGlobalContextRef page_ctx) {
  static JSStringRef mark_name;
  static JSStringRef source;
  static JSClassRef judge_cls;
  static JSClassRef done_cls;
  if (!mark_name) {
    mark_name = JSStringCreateWithUTF8CString("__zelvikActs");
    source = JSStringCreateWithUTF8CString(installer_source);
    judge_cls = acts_class("ZelvikJudge", judge_call);
    done_cls = acts_class("ZelvikDone", done_call);
  }
  if (!own_ctx || !page_ctx) return;
  /* A window kept for a same-origin document keeps its judged forms. */
  JSObjectRef own_global = JSContextGetGlobalObject(own_ctx);
  if (JSObjectHasProperty(own_ctx, own_global, mark_name)) return;
  JSObjectSetProperty(
      own_ctx, own_global, mark_name, JSValueMakeBoolean(own_ctx, TRUE),
      kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontEnum | kJSPropertyAttributeDontDelete,
      NULL);

  ActsBinding *b = g_new0(ActsBinding, 1);
  b->refs = 2;
  g_weak_ref_init(&b->page, page);
  g_weak_ref_init(&b->frame, frame);
  b->frame_id = webkit_frame_get_id(frame);
  g_strlcpy(b->token, token, sizeof b->token);
  JSObjectRef judge = JSObjectMake(page_ctx, judge_cls, b);
  JSObjectRef done = JSObjectMake(page_ctx, done_cls, b);

  JSValueRef exception = NULL;
  JSValueRef installer = JSEvaluateScript(page_ctx, source, NULL, NULL, 1, &exception);
  if (exception || !installer || !JSValueIsObject(page_ctx, installer)) {
    g_warning("zelvik: the judged functions could not be made");
    return;
  }
  JSObjectRef global = JSContextGetGlobalObject(page_ctx);
  JSValueRef args[3] = {global, judge, done};
  JSObjectCallAsFunction(page_ctx, (JSObjectRef)installer, NULL, 3, args, &exception);
  if (exception) g_warning("zelvik: the judged functions could not be put in place");
}
