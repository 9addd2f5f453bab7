/*
 * Keeps one record of the last input event per page and judges documents against it.
 * zelvik_input_seen stamps each press, release or key with a rising serial, and claim,
 * tell_refusal and lent compare that record and per-kind serial marks with a document.
 */
#include "input_rule.h"

#include <string.h>

static void copy_bounded(char *out, size_t size, const char *text) {
  const size_t n = text ? strlen(text) : 0;
  if (!text || n >= size) {
    /* Too long to keep whole: kept as opaque, so it matches no origin. */
    strcpy(out, "null");
    return;
  }
  /* Here n < size, so the NUL fits as well. */
  memcpy(out, text, n + 1);
}

static int is_opaque(const char *origin) { return !origin || !*origin || !strcmp(origin, "null"); }

/* `doc` is the input's own document or one of its origin. */
static int own_input(const ZelvikInputRule *rule, const ZelvikDocument *doc) {
  /* A document without a token owns no input, so an empty token never matches the empty token kept
     before any input. */
  if (!doc->token || !doc->token[0]) return 0;
  if (!strcmp(rule->token, doc->token)) return 1;
  return !is_opaque(rule->origin) && !is_opaque(doc->origin) && !strcmp(rule->origin, doc->origin);
}

uint64_t zelvik_input_seen(ZelvikInputRule *rule, ZelvikInputKind kind, const ZelvikDocument *doc,
                           int64_t now_us, int *counted) {
  const char *token = doc->token ? doc->token : "";
  if (kind == ZELVIK_INPUT_RELEASE) {
    /* A release only moves its press's time when it ends a press into the same document; otherwise
       it returns 0. */
    if (rule->serial && rule->is_press && !strcmp(rule->token, token)) {
      rule->at_us = now_us;
      *counted = rule->counted;
      return rule->serial;
    }
    *counted = 0;
    return 0;
  }
  rule->serial++;
  rule->is_press = kind == ZELVIK_INPUT_PRESS;
  /* Only a pointer press sets the chosen document. After a press into A, a key into A counts and a
     key into B does not. */
  if (rule->is_press) copy_bounded(rule->chosen, sizeof rule->chosen, token);
  rule->counted = token[0] && !strcmp(rule->chosen, token);
  copy_bounded(rule->token, sizeof rule->token, token);
  copy_bounded(rule->origin, sizeof rule->origin, doc->origin);
  rule->at_us = now_us;
  *counted = rule->counted;
  return rule->serial;
}

int zelvik_input_claim(ZelvikInputRule *rule, const ZelvikDocument *doc, ZelvikActKind act,
                       int64_t now_us, uint64_t *serial) {
  if (act < 0 || act >= ZELVIK_ACT_KINDS) return 0;
  if (!rule->serial || !rule->counted || !own_input(rule, doc)) return 0;
  if (now_us - rule->at_us > ZELVIK_INPUT_LIMIT_US) return 0;
  /* spent holds the serial an act last used, so each serial allows one act per kind until new
     input raises the serial. */
  if (rule->spent[act] >= rule->serial) return 0;
  rule->spent[act] = rule->serial;
  if (serial) *serial = rule->serial;
  return 1;
}

int zelvik_input_tell_refusal(ZelvikInputRule *rule, ZelvikActKind act) {
  if (act < 0 || act >= ZELVIK_ACT_KINDS) return 0;
  /* Kept as the serial plus one: a refusal before any input is told once too. */
  if (rule->told[act] == rule->serial + 1) return 0;
  rule->told[act] = rule->serial + 1;
  return 1;
}

int zelvik_input_lent(ZelvikInputRule *rule, const ZelvikDocument *doc) {
  if (!rule->serial || own_input(rule, doc) || rule->lent_told == rule->serial) return 0;
  rule->lent_told = rule->serial;
  return 1;
}
