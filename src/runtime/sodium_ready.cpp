#include "runtime/sodium_ready.h"

#include <sodium.h>

#include <cstdlib>

namespace zelvik {

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

}  // namespace zelvik
