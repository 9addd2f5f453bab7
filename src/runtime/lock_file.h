// Whole-file advisory locks with flock(2), shared by every lock file of the
// shell (instance.lock, installation.lock, download.lock). Files are opened
// close-on-exec with mode 0600, so started child processes never inherit them.
#pragma once

#include <filesystem>

#include "runtime/result.h"

namespace zelvik {

class LockFile {
 public:
  LockFile() = default;
  ~LockFile();
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Opens (creating when missing, never truncating) the file for reading and
  // writing, or, where it cannot be written (a read-only file system), an
  // existing file for reading; anything but a regular file is refused (see
  // regular_file.h).
  static Result<LockFile> open(const std::filesystem::path& path);
  // Takes ownership of an open descriptor of a lock file (one handed over by
  // another process, with whatever lock it holds).
  static LockFile adopt(int fd) { return LockFile(fd); }

  // Non-blocking attempts: true when taken, false when another holder refuses it.
  Result<bool> try_exclusive();
  Result<bool> try_shared();
  Result<void> unlock();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  Result<bool> try_lock(int op);
  int fd_ = -1;
};

}  // namespace zelvik
