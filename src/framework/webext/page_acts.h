/* What a document asks of the engine that the engine would hand the shell
 * (a window, a dialog, the pointer) or do by itself (the clipboard, a capture
 * of the screen or a device), judged in the web process where the document
 * that asks is known (see page_acts.c). */
#pragma once

#include <JavaScriptCore/JavaScript.h>
#include <glib.h>
#include <webkit2/webkit-web-extension.h>

#include "input_rule.h"

/* An input event (a trusted pointer press, release or key press) reached the
 * document `token` of `frame` (origin `origin`): the page's rule hears it and
 * the shell is told ("zelvik:input"). */
void zelvik_acts_input(WebKitWebPage *page, WebKitFrame *frame, guint64 frame_id, const char *token,
                       const char *origin, ZelvikInputKind kind);

/* A trusted message event reached the document `token` of `frame`: when it
 * is not the input's own document, the shell hears once per input event that
 * the input may be acted on elsewhere ("zelvik:lent"). */
void zelvik_acts_message(WebKitWebPage *page, WebKitFrame *frame, guint64 frame_id,
                         const char *token);

/* Puts the judged forms of the engine's functions (alert, confirm, prompt,
 * print, open, execCommand, requestPointerLock, the clipboard's writes and
 * reads, getDisplayMedia, getUserMedia) in place of the engine's own on the
 * window of `page_ctx`, the page's own world of the document `token` of
 * `frame`, before any script of the page runs. `own_ctx` is that window in
 * the extension's own world, where a mark keeps a window from getting them
 * twice. */
void zelvik_acts_install(WebKitWebPage *page, WebKitFrame *frame, const char *token,
                         JSGlobalContextRef own_ctx, JSGlobalContextRef page_ctx);

/* From bridge_extension.c: the origin of the document `frame` shows now as
 * the gate reads it (NULL when there is none), whether `frame` shows the
 * document `token`, and whether `origin` holds grants. */
gchar *zelvik_webext_document_origin(WebKitFrame *frame);
gboolean zelvik_webext_frame_shows(WebKitFrame *frame, const gchar *token);
gboolean zelvik_webext_granted(const char *origin);
