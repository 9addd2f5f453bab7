/* Which input a document of a page may act on: the rule the web-process
 * extension applies to what a document outside the grants asks of the engine
 * (a window, a dialog, the pointer, the clipboard, a capture of the screen or
 * a device). A document whose origin holds grants needs no input; the caller
 * never asks for one.
 *
 * Input events are the engine's trusted pointer presses and key presses as
 * they reach a document (a held key's repeats are no new input). A pointer
 * press is input into the document it reached, and makes that document the
 * chosen one: the user pointed at it. A key press is input into its document
 * only while that document is the chosen one; a document that took the focus
 * by itself (a frame focusing a field of its own) does not make the user's
 * typing its input. A pointer's release ends its press, which then counts as
 * made at the release (a click's handler runs there).
 *
 * A document stands on its own input when the last input event went into it,
 * or into a document of its own origin (an opaque document only into itself),
 * and counted, no longer than ZELVIK_INPUT_LIMIT_US before. Each input event
 * allows one act of each kind. Plain data, no locks: the extension keeps one
 * per page and touches it on the web process's main thread only. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How long after the input a document may still act on it: the engine keeps
 * a click's gesture for its timers about as long. */
#define ZELVIK_INPUT_LIMIT_US ((int64_t)1000 * 1000)

/* The longest origin kept; a longer one is kept as "null" (it matches only
 * its own document, by its token). */
#define ZELVIK_ORIGIN_MAX 300

typedef enum {
  ZELVIK_INPUT_PRESS = 0,
  ZELVIK_INPUT_RELEASE = 1,
  ZELVIK_INPUT_KEY = 2,
} ZelvikInputKind;

/* What a document may do on its input, each kind with an allowance of its
 * own per input event. */
typedef enum {
  ZELVIK_ACT_WINDOW = 0,    /* a new window (its address to the desktop) */
  ZELVIK_ACT_DIALOG = 1,    /* alert, confirm, prompt, print */
  ZELVIK_ACT_POINTER = 2,   /* pointer lock */
  ZELVIK_ACT_CLIPBOARD = 3, /* writing the desktop's clipboard */
  ZELVIK_ACT_CAPTURE = 4,   /* the screen, a camera or a microphone */
  ZELVIK_ACT_KINDS = 5,
} ZelvikActKind;

/* A document: its token and its serialized origin ("null" when opaque). */
typedef struct {
  const char *token;
  const char *origin;
} ZelvikDocument;

typedef struct {
  /* The last input event: its serial (0 before any), its document, whether
   * it counts as input into that document, and when it came (or when its
   * press was released). */
  uint64_t serial;
  int counted;
  int is_press;
  char token[33];
  char origin[ZELVIK_ORIGIN_MAX + 1];
  int64_t at_us;
  /* The document of the last pointer press: the one the user chose. */
  char chosen[33];
  /* Per kind: the input event an act last used, and the one after which a
   * refusal was last told. */
  uint64_t spent[ZELVIK_ACT_KINDS];
  uint64_t told[ZELVIK_ACT_KINDS];
  /* The input event after which a document other than its own was last told
   * as reached by a message. */
  uint64_t lent_told;
} ZelvikInputRule;

/* An input event of `kind` reached `doc` at `now_us`. Returns its serial
 * (for a release, the serial of the press it ends, or 0 when it ends none)
 * and sets `*counted` to whether it is input into `doc`. */
uint64_t zelvik_input_seen(ZelvikInputRule *rule, ZelvikInputKind kind, const ZelvikDocument *doc,
                           int64_t now_us, int *counted);

/* Whether `doc` stands on its own input at `now_us` with the allowance of
 * `act` unused; if so the allowance is used and `*serial` (when given) is the
 * input event's serial. */
int zelvik_input_claim(ZelvikInputRule *rule, const ZelvikDocument *doc, ZelvikActKind act,
                       int64_t now_us, uint64_t *serial);

/* Whether a refusal of `act` is to be told: once per input event and kind. */
int zelvik_input_tell_refusal(ZelvikInputRule *rule, ZelvikActKind act);

/* A message (which may carry the gesture of the last input) reached `doc`.
 * True, once per input event, when `doc` is not a document of the input's
 * own: the input may then be acted on by a document it did not go into. */
int zelvik_input_lent(ZelvikInputRule *rule, const ZelvikDocument *doc);

#ifdef __cplusplus
}
#endif
