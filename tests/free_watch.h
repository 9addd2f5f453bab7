// Watches heap blocks as they are freed for a byte pattern: a test arms it
// with a secret's bytes, runs the code that must wipe that secret before
// releasing its memory, and reads how many freed blocks still held it.
// AddressSanitizer calls its free hooks before a block is released, while
// its bytes are still readable; builds without it skip these tests.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
#define ZELVIK_FREE_WATCH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELVIK_FREE_WATCH 1
#endif
#endif

#ifdef ZELVIK_FREE_WATCH
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                  std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_get_ownership(const volatile void* p);
}
#endif

namespace zelvik::test {

class FreeWatch {
 public:
  static constexpr std::size_t kMaxPattern = 256;

  static bool available() {
#ifdef ZELVIK_FREE_WATCH
    return true;
#else
    return false;
#endif
  }
  // False when the sanitizer refused the hooks: the watch then sees nothing.
  bool watching() const { return installed_; }

  // Counts freed blocks holding `pattern` (at most kMaxPattern bytes) until
  // the watch goes. The pattern is kept outside the heap, so the watch never
  // sees its own copy; one watch at a time.
  explicit FreeWatch(std::string_view pattern) {
    const std::size_t n = pattern.size() < kMaxPattern ? pattern.size() : kMaxPattern;
    state().length.store(0);
    std::memcpy(state().pattern, pattern.data(), n);
    state().hits.store(0);
#ifdef ZELVIK_FREE_WATCH
    static const bool installed = [] {
      // Both hooks are needed: a missing one installs neither.
      return __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
    }();
    installed_ = installed;
#endif
    state().length.store(n);
  }
  ~FreeWatch() { state().length.store(0); }
  FreeWatch(const FreeWatch&) = delete;
  FreeWatch& operator=(const FreeWatch&) = delete;

  // Freed blocks that held the pattern so far.
  int hits() const { return state().hits.load(); }

 private:
  struct State {
    char pattern[kMaxPattern];
    std::atomic<std::size_t> length{0};
    std::atomic<int> hits{0};
  };
  bool installed_ = false;

  static State& state() {
    static State s;
    return s;
  }

#ifdef ZELVIK_FREE_WATCH
  static void on_malloc(const volatile void*, std::size_t) {}
  static void on_free(const volatile void* p) {
    const std::size_t want = state().length.load();
    if (want == 0 || !p || !__sanitizer_get_ownership(p)) return;
    const std::size_t n = __sanitizer_get_allocated_size(p);
    const void* bytes = const_cast<const void*>(p);
    if (n >= want && memmem(bytes, n, state().pattern, want) != nullptr) state().hits.fetch_add(1);
  }
#endif
};

}  // namespace zelvik::test
