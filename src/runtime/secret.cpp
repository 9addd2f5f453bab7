#include "runtime/secret.h"

#include <string.h>

namespace zelvik {

void secure_zero(void* data, std::size_t n) {
  if (data && n) explicit_bzero(data, n);
}

void wipe(std::string& s) {
  secure_zero(s.data(), s.capacity());
  s.clear();
}

void wipe(std::vector<unsigned char>& v) {
  secure_zero(v.data(), v.capacity());
  v.clear();
}

}  // namespace zelvik
