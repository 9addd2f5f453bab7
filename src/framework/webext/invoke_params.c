#include "invoke_params.h"

#include <string.h>

/* Writes `value` as `size` bytes, least significant first (GVariant's framing
 * offsets). */
static void write_offset(guchar *at, gsize value, gsize size) {
  for (gsize i = 0; i < size; i++) {
    at[i] = (guchar)(value & 0xff);
    value >>= 8;
  }
}

GVariant *zelvik_invoke_params(guint64 frame_id, gboolean is_main, const char *token,
                               const char *origin, const char *command, const char *args) {
  const char *texts[4] = {token, origin, command, args};
  gsize lengths[4];
  /* The id (8 bytes, at the start: the tuple's alignment is the id's), the
   * flag (1 byte), then each string with its NUL. */
  gsize body = 8 + 1;
  for (int i = 0; i < 4; i++) {
    lengths[i] = strlen(texts[i]) + 1;
    body += lengths[i];
  }
  /* Every string but the last ends at an offset kept at the end, each in the
   * fewest bytes that can address the whole value. */
  enum { OFFSETS = 3 };
  gsize offset_size = 8;
  if (body + 1 * OFFSETS <= G_MAXUINT8) {
    offset_size = 1;
  } else if (body + 2 * OFFSETS <= G_MAXUINT16) {
    offset_size = 2;
  } else if (body + 4 * OFFSETS <= G_MAXUINT32) {
    offset_size = 4;
  }
  const gsize size = body + OFFSETS * offset_size;
  guchar *data = g_malloc(size);
  memcpy(data, &frame_id, sizeof frame_id); /* native byte order, as GVariant's */
  data[8] = is_main ? 1 : 0;
  gsize at = 9;
  gsize offsets_at = size;
  for (int i = 0; i < 4; i++) {
    memcpy(data + at, texts[i], lengths[i]);
    at += lengths[i];
    if (i < OFFSETS) {
      offsets_at -= offset_size;
      write_offset(data + offsets_at, at, offset_size);
    }
  }
  return g_variant_new_from_data(G_VARIANT_TYPE("(tbssss)"), data, size, TRUE, g_free, data);
}
