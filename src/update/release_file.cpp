/*
 * Keeps a release in an anonymous memory file. append() writes at its end, reserving room ahead;
 * seal() trims and seals it; read_at() reads it back no further than what was appended. size_
 * counts the bytes written and reserved_ the room taken with fallocate. sealed_ refuses any
 * further reserve or append, and open_existing() starts out sealed.
 */
#include "update/release_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "runtime/os_error.h"

namespace zelvik::update {

namespace {

#if ZELVIK_TEST_HOOKS
std::function<ssize_t(int, const char*, std::size_t, off_t)> write_hook;
#endif

ssize_t write_at(int fd, const char* bytes, std::size_t n, off_t at) {
#if ZELVIK_TEST_HOOKS
  if (write_hook) return write_hook(fd, bytes, n, at);
#endif
  return ::pwrite(fd, bytes, n, at);
}

Error memory_error(const char* what, int err) {
  return Error{std::string("cannot keep the update in memory (") + what +
               "): " + os_error_text(err)};
}

}  // namespace

Result<ReleaseFile> ReleaseFile::create() {
  UniqueFd fd(::memfd_create("zelvik-update", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return memory_error("memfd_create", errno);
  return ReleaseFile(std::move(fd));
}

Result<ReleaseFile> ReleaseFile::open_existing(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return os_error(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  ReleaseFile file(std::move(fd));
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  file.sealed_ = true;
  return file;
}

Result<void> ReleaseFile::reserve(std::uint64_t n) {
  if (sealed_) return Error{"the update file is sealed"};
  // Room starts at whichever is further, the bytes written or the room already taken. For example,
  // size 3 MiB, reserved 8 MiB and n 16 MiB allocate 8 MiB from offset 8 MiB.
  const std::uint64_t from = std::max(size_, reserved_);
  if (n <= from) return {};
  reserved_ = n;
  // Only the part not taken yet: going over the whole file again at each
  // step would walk every page taken before.
  int rc;
  do {
    rc = ::fallocate(fd_.get(), 0, static_cast<off_t>(from), static_cast<off_t>(n - from));
  } while (rc != 0 && errno == EINTR);
  // A file system without fallocate simply grows as the bytes arrive.
  if (rc != 0 && errno != EOPNOTSUPP) return memory_error("reserving room", errno);
  return {};
}

#if ZELVIK_TEST_HOOKS
void set_release_write_for_tests(
    std::function<ssize_t(int fd, const char* bytes, std::size_t n, off_t at)> write) {
  write_hook = std::move(write);
}
#endif

Result<void> ReleaseFile::append(std::string_view bytes, std::uint64_t declared,
                                 const Written& written) {
  if (sealed_) return Error{"the update file is sealed"};
  const std::uint64_t end = size_ + bytes.size();
  // Reserves ahead only when a length was declared, this write passes the room taken, and it stays
  // within that length. For example, declared 20 MiB, size 7 MiB and 2 MiB arriving: end 9 MiB
  // passes the 8 MiB reserved, so room grows to min(20, 9 + 8) = 17 MiB.
  if (declared > 0 && end > reserved_ && end <= declared) {
    if (auto r = reserve(std::min(declared, end + kReserveStep)); !r) return r;
  }
  while (!bytes.empty()) {
    // Writes at offset size_ and loops, since one write may take fewer bytes than it was given.
    const ssize_t n = write_at(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return memory_error("writing", errno);
    // Nothing taken, or more than given: no write of a sound file does that.
    if (n == 0 || static_cast<std::size_t>(n) > bytes.size()) return memory_error("writing", EIO);
    const auto took = static_cast<std::size_t>(n);
    size_ += took;
    // What the write took, from the very bytes it was given: whoever hashes
    // these runs hashes the file's bytes.
    if (written) written(bytes.substr(0, took));
    bytes.remove_prefix(took);
  }
  return {};
}

Result<void> ReleaseFile::seal() {
  // A second call does nothing, and a file from open_existing already counts as sealed.
  if (sealed_) return {};
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return memory_error("sealing", errno);
  // Room reserved for a longer body than arrived goes.
  if (static_cast<std::uint64_t>(st.st_size) != size_ &&
      ::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0) {
    return memory_error("sealing", errno);
  }
  // These seals need the memfd made with MFD_ALLOW_SEALING, as create() does; F_SEAL_SEAL stops
  // the other seals from being removed.
  if (::fcntl(fd_.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0) {
    return memory_error("sealing", errno);
  }
  sealed_ = true;
  return {};
}

Result<std::size_t> read_fd_at(int fd, std::uint64_t offset, char* buffer, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buffer + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return os_error(errno);
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

Result<std::size_t> ReleaseFile::read_at(std::uint64_t offset, char* buffer, std::size_t n) const {
  // Capped at size_, so reserved but unwritten room never reads back as data.
  if (offset >= size_) return std::size_t{0};
  return read_fd_at(fd_.get(), offset, buffer,
                    static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset)));
}

}  // namespace zelvik::update
