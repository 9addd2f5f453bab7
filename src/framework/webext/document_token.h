/* A document's token: what binds the bridge functions of one document to it,
 * and what the shell names to reach that document only. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Writes 128 bits from the kernel's random source as 32 lowercase hex
 * characters and a NUL. A page learns nothing from one token about the next
 * (a counter or GLib's generator would let it foretell them). Aborts when the
 * kernel has no random source: nothing sound can go on without one. */
void zelvik_document_token(char out[33]);

#ifdef __cplusplus
}
#endif
