// libsodium made ready once per process before any of its calls that need
// it (sodium_init is safe to call again and from several threads).
#pragma once

namespace zelvik {

// Aborts when libsodium cannot start: no caller can go on without it.
void ensure_sodium();

}  // namespace zelvik
