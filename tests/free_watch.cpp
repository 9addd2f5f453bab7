// The global operator new and delete of a test program that uses FreeWatch.
// Each block is taken from malloc with a header in front that keeps its size,
// and is filled with zeros when handed out: when it is released, the watch
// looks at exactly the bytes its owner had (none left over from an earlier
// block), then it is freed.
#include "tests/free_watch.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zelvik::test {

namespace {

struct State {
  char pattern[FreeWatch::kMaxPattern];
  std::atomic<std::size_t> length{0};
  std::atomic<int> hits{0};
};

// Constant-initialized: usable by the first allocation of the program.
constinit State g_state{};

}  // namespace

FreeWatch::FreeWatch(std::string_view pattern) {
  const std::size_t n = pattern.size() < kMaxPattern ? pattern.size() : kMaxPattern;
  g_state.length.store(0);
  std::memcpy(g_state.pattern, pattern.data(), n);
  g_state.hits.store(0);
  g_state.length.store(n);
}

FreeWatch::~FreeWatch() { g_state.length.store(0); }

int FreeWatch::hits() const { return g_state.hits.load(); }

void FreeWatch::freeing(const void* block, std::size_t size) noexcept {
  const std::size_t want = g_state.length.load();
  if (want == 0 || !block) return;
  if (size >= want && memmem(block, size, g_state.pattern, want) != nullptr) {
    g_state.hits.fetch_add(1);
  }
}

}  // namespace zelvik::test

namespace {

// The header in front of a block: its size, in the last word before it. The
// header is as large as the block's alignment (at least 16 bytes), so the
// block keeps it.
std::size_t header_for(std::size_t align) { return align < 16 ? 16 : align; }

void* allocate(std::size_t n, std::size_t align) noexcept {
  const std::size_t header = header_for(align);
  if (n > SIZE_MAX - header) return nullptr;
  void* base = nullptr;
  if (header == 16) {
    base = std::malloc(header + n);
  } else if (posix_memalign(&base, header, header + n) != 0) {
    base = nullptr;
  }
  if (!base) return nullptr;
  auto* block = static_cast<unsigned char*>(base) + header;
  std::memcpy(block - sizeof(std::size_t), &n, sizeof n);
  std::memset(block, 0, n);
  return block;
}

void* allocate_or_throw(std::size_t n, std::size_t align) {
  void* p = allocate(n, align);
  if (!p) throw std::bad_alloc();
  return p;
}

void release(void* p, std::size_t align) noexcept {
  if (!p) return;
  auto* block = static_cast<unsigned char*>(p);
  std::size_t n = 0;
  std::memcpy(&n, block - sizeof(std::size_t), sizeof n);
  zelvik::test::FreeWatch::freeing(block, n);
  std::free(block - header_for(align));
}

std::size_t plain() { return 0; }
std::size_t of(std::align_val_t a) { return static_cast<std::size_t>(a); }

}  // namespace

void* operator new(std::size_t n) { return allocate_or_throw(n, plain()); }
void* operator new[](std::size_t n) { return allocate_or_throw(n, plain()); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, plain()); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n, plain()); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_or_throw(n, of(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_or_throw(n, of(a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, of(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(n, of(a));
}

void operator delete(void* p) noexcept { release(p, plain()); }
void operator delete[](void* p) noexcept { release(p, plain()); }
void operator delete(void* p, std::size_t) noexcept { release(p, plain()); }
void operator delete[](void* p, std::size_t) noexcept { release(p, plain()); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p, plain()); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p, plain()); }
void operator delete(void* p, std::align_val_t a) noexcept { release(p, of(a)); }
void operator delete[](void* p, std::align_val_t a) noexcept { release(p, of(a)); }
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept { release(p, of(a)); }
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept { release(p, of(a)); }
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  release(p, of(a));
}
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  release(p, of(a));
}
