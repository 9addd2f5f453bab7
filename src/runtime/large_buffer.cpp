#include "runtime/large_buffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace zelvik {

void prefer_huge_pages(void* p, std::size_t n) {
  constexpr std::uintptr_t kHuge = 2 << 20;
  if (n < kLargeBuffer) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const auto first = (begin + kHuge - 1) & ~(kHuge - 1);
  const auto last = (begin + n) & ~(kHuge - 1);
  if (last > first) {
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
}

void reserve_large(std::string& s, std::size_t n) {
  s.reserve(n);
  if (s.capacity() >= kLargeBuffer) {
    prefer_huge_pages(s.data() + s.size(), s.capacity() - s.size());
  }
}

}  // namespace zelvik
