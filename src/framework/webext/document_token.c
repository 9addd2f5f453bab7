/*
 * Fills `out` with 16 random bytes from getrandom, written as 32 lowercase hex digits followed by
 * a NUL.
 */
#include "document_token.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/random.h>

void zelvik_document_token(char out[33]) {
  static const char hex[] = "0123456789abcdef";
  unsigned char bits[16];
  size_t got = 0;
  while (got < sizeof bits) {
    /* getrandom may return fewer bytes than asked, or fail with EINTR; the loop retries until all
       16 are read, and any other error aborts. */
    const ssize_t n = getrandom(bits + got, sizeof bits - got, 0);
    if (n > 0) {
      got += (size_t)n;
    } else if (errno != EINTR) {
      abort();
    }
  }
  for (size_t i = 0; i < sizeof bits; i++) {
    out[2 * i] = hex[bits[i] >> 4];
    out[2 * i + 1] = hex[bits[i] & 15];
  }
  out[32] = '\0';
}
