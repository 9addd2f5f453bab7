#include "runtime/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>

#include "runtime/hex.h"
#include "runtime/os_error.h"
#include "runtime/regular_file.h"

namespace zelvik {

namespace {

bool is_temp_name(std::string_view name) {
  if (name.size() != 10 || name.substr(0, 4) != ".tmp") return false;
  for (char c : name.substr(4)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

void remove_stale_temp_files(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const int dfd = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (!is_temp_name(e->d_name)) continue;
    int fd = ::openat(dfd, e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat held {};
    struct stat named {};
    // A live writer holds its lock from just after creating the file until
    // the rename; it checks after locking that its file still has the name.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named)) {
      ::unlinkat(dfd, e->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> atomic_replace_file(const std::filesystem::path& target, std::string_view contents) {
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  remove_stale_temp_files(folder);
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp = folder / (".tmp" + random_alnum(6));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      break;
    }
    // Where locks are not supported the file stays unlocked; no cleaner can
    // lock it then either.
    if (::flock(fd, LOCK_EX) != 0) break;
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::stat(tmp.c_str(), &named) == 0 && same_file(held, named)) {
      break;
    }
    // A cleaner took the file for a dead writer's before it was locked.
    ::close(fd);
    fd = -1;
    errno = EEXIST;
  }
  if (fd < 0) return os_error(errno);

  auto fail = [&](Error e) -> Result<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  if (auto r = write_all(fd, contents); !r) return fail(r.error());
  if (::fsync(fd) != 0) return fail(os_error(errno));
  // A FIFO, a device or a folder where the file belongs is not ours to
  // replace: it stays, and the replace fails.
  if (auto r = check_replaceable(target); !r) {
    return fail(Error{"failed to persist temporary file: " + r.error_text()});
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return fail(Error{"failed to persist temporary file: " + os_error_text(errno)});
  }
  ::close(fd);
  // Make the rename itself durable; a failure here leaves a complete file in place.
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace zelvik
