// Watches heap blocks as they are freed for a byte pattern: a test arms it
// with a secret's bytes, runs the code that must wipe that secret before
// releasing its memory, and reads how many freed blocks still held it.
//
// The watch sees every block released through the global operator delete,
// which tests/free_watch.cpp replaces: it looks at the bytes the block's
// owner had while they are still the program's, then frees it. That works in
// every build configuration, with or without a sanitizer. A test program
// that uses the watch links free_watch.cpp (a sanitizer then checks its
// blocks through malloc and free, and a mismatch of new and delete forms goes
// unreported there: the watch has test programs of its own).
#pragma once

#include <atomic>
#include <cstddef>
#include <string_view>

namespace zelvik::test {

class FreeWatch {
 public:
  static constexpr std::size_t kMaxPattern = 256;

  // Counts freed blocks holding `pattern` (at most kMaxPattern bytes) until
  // the watch goes. The pattern is kept outside the heap, so the watch never
  // sees its own copy; one watch at a time.
  explicit FreeWatch(std::string_view pattern);
  ~FreeWatch();
  FreeWatch(const FreeWatch&) = delete;
  FreeWatch& operator=(const FreeWatch&) = delete;

  // Freed blocks that held the pattern so far.
  int hits() const;

  // Called by the replaced operator delete with each block (and the size it
  // was asked for) before it is freed.
  static void freeing(const void* block, std::size_t size) noexcept;
};

}  // namespace zelvik::test
