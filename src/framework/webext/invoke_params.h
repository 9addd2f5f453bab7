/* The parameters of a page call as the web process sends it to the shell
 * ("zelvik:invoke"). */
#pragma once

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* (tbssss): the frame id, whether it is the main frame, the document's token,
 * its origin, the command and the arguments' JSON text (all NUL-terminated
 * UTF-8), as a new floating GVariant. Laid out here in GVariant's serialized
 * form, byte for byte what g_variant_new would make: building the same value
 * through g_variant_new parses its format and makes and frees a value for
 * each member, on every call a page makes. */
GVariant *zelvik_invoke_params(guint64 frame_id, gboolean is_main, const char *token,
                               const char *origin, const char *command, const char *args);

#ifdef __cplusplus
}
#endif
