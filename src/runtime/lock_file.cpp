#include "runtime/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/os_error.h"
#include "runtime/regular_file.h"

namespace zelvik {

LockFile::~LockFile() { close(); }

LockFile::LockFile(LockFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<LockFile> LockFile::open(const std::filesystem::path& path) {
  auto fd = open_regular_file(path, O_RDWR | O_CREAT, nullptr, 0600);
  if (!fd) {
    // A lock needs no write access: a lock file that is there on a
    // read-only file system (or one this user may not write) still locks.
    auto read_only = open_regular_file(path, O_RDONLY);
    if (!read_only) return fd.error();
    return LockFile(read_only->release());
  }
  return LockFile(fd->release());
}

Result<bool> LockFile::try_lock(int op) {
  while (true) {
    if (::flock(fd_, op | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return os_error(errno);
  }
}

Result<bool> LockFile::try_exclusive() { return try_lock(LOCK_EX); }
Result<bool> LockFile::try_shared() { return try_lock(LOCK_SH); }

Result<void> LockFile::unlock() {
  if (::flock(fd_, LOCK_UN) != 0) return os_error(errno);
  return {};
}

void LockFile::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace zelvik
