// A downloaded release kept outside the process's heap: a memory file
// (memfd) written as the download arrives and sealed once it is whole, so
// that the bytes verified are the bytes unpacked later, and a copy of a
// pending update shares one file instead of holding the release again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "build_config.h"
#include "runtime/result.h"
#include "runtime/unique_fd.h"

namespace zelvik::update {

class ReleaseFile {
 public:
  static constexpr std::uint64_t kReserveStep = 8u << 20;

  // An empty memory file.
  static Result<ReleaseFile> create();
  // A release already on disk, read as it is (tools and benchmarks); nothing
  // can be added to it through this object.
  static Result<ReleaseFile> open_existing(const std::filesystem::path& path);

  // Room for `n` bytes in all taken at once.
  Result<void> reserve(std::uint64_t n);
  // Each run of bytes a write put into the file, in order.
  using Written = std::function<void(std::string_view run)>;

  // Adds bytes at the end; not after seal(). With `declared` (the length a
  // download's head names, 0 when none), room is taken ahead in steps of
  // kReserveStep as the bytes arrive, never past what arrived plus a step:
  // a length that lies costs no memory beyond it. `written`, when set, is
  // given what each write reported written, as it is reported: together the
  // runs are the bytes the file took, each once, in order, and nothing a
  // write did not take (a short write, a retry after EINTR, a failed write).
  Result<void> append(std::string_view bytes, std::uint64_t declared = 0,
                      const Written& written = {});
  // Cuts the file to what was appended and seals it: from now on no byte can
  // be changed, added or removed, through any descriptor.
  Result<void> seal();

  bool sealed() const { return sealed_; }
  std::uint64_t size() const { return size_; }
  int fd() const { return fd_.get(); }

  // Up to `n` bytes from `offset` (fewer only at the end of the file).
  Result<std::size_t> read_at(std::uint64_t offset, char* buffer, std::size_t n) const;

 private:
  explicit ReleaseFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::uint64_t reserved_ = 0;  // room taken so far
  bool sealed_ = false;
};

// Up to `n` bytes of descriptor `fd` from `offset`, fewer only where the
// file ends; for a reader beside the writer, which knows how far it has
// written.
Result<std::size_t> read_fd_at(int fd, std::uint64_t offset, char* buffer, std::size_t n);

#if ZELVIK_TEST_HOOKS
// Test builds: append() writes through `write` (pwrite's signature and
// errno) instead of pwrite, e.g. to write short or fail with EINTR; empty
// restores pwrite. Set while no append runs.
void set_release_write_for_tests(
    std::function<ssize_t(int fd, const char* bytes, std::size_t n, off_t at)> write);
#endif

}  // namespace zelvik::update
