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
  if (n <= s.capacity()) return;
  if (n < kLargeBuffer) {
    s.reserve(n);
    return;
  }
  // The advice must come before the first touch of the new room: a string
  // that holds bytes would copy them into it (one fault per 4 KiB page) within
  // reserve() itself, so the bytes move only after the advice.
  std::string grown;
  grown.reserve(n);
  prefer_huge_pages(grown.data(), grown.capacity());
  grown.append(s);
  s.swap(grown);
}

}  // namespace zelvik
