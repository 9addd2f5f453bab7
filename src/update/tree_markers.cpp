/*
 * Reads and changes the small marker files of a tree's folder through the folder's descriptor, so
 * every name is resolved inside that folder. TreeLock takes a bounded, polled flock on the folder.
 * replace_marker writes a synced temporary file and renames it over the marker. remove_marker
 * deletes the entry whatever it is, and read_small_file accepts only regular files, which
 * tree_version uses for VERSION.
 */
#include "update/tree_markers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "runtime/os_error.h"
#include "runtime/unique_fd.h"
#include "update/install_tree.h"

namespace zelvik::update {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Polled every 25 ms up to 5 s: about 200 tries before giving up.
constexpr auto kLockWait = std::chrono::seconds(5);
constexpr auto kLockPause = std::chrono::milliseconds(25);

// Removes the entry `name` of the folder `tree`, whatever it is.
Result<void> remove_entry(int tree, const std::string& name) {
  // With flags 0, unlinkat removes a file or a link without following it, and fails on a folder;
  // ENOENT counts as already removed.
  if (::unlinkat(tree, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return os_error(errno);
  char self[64];
  // remove_all takes paths, so the folder's path is read back through /proc from its descriptor.
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", tree);
  std::error_code ec;
  const fs::path dir = fs::read_symlink(self, ec);
  if (ec) return os_error(ec.value());
  fs::remove_all(dir / name, ec);
  if (ec) return os_error(ec.value());
  return {};
}

}  // namespace

TreeLock::TreeLock(int fd) : fd_(fd) {
  const auto deadline = Clock::now() + kLockWait;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // Any other error, or the deadline, leaves held_ false; callers test operator bool.
    if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() >= deadline) return;
    std::this_thread::sleep_for(kLockPause);
  }
  held_ = true;
}

TreeLock::~TreeLock() {
  // Only unlocks; fd_ itself is left open.
  if (held_) (void)::flock(fd_, LOCK_UN);
}

Error tree_lock_error() { return Error{"the tree on trial stays locked by another start"}; }

Result<void> replace_marker(int tree, std::string_view name, std::string_view temp_name,
                            const std::string& text, const std::function<void()>& written) {
  const std::string temp(temp_name);
  auto fail = [&](int err) -> Result<void> {
    (void)::unlinkat(tree, temp.c_str(), 0);
    return os_error(err);
  };
  {
    UniqueFd fd(
        ::openat(tree, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return fail(errno);
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A write of zero bytes becomes EIO rather than looping forever.
      if (n <= 0) return fail(n < 0 ? errno : EIO);
      done += static_cast<std::size_t>(n);
    }
    // Synced before the rename, so after a crash the name never holds lost bytes.
    if (::fsync(fd.get()) != 0) return fail(errno);
  }
  if (written) written();
  if (::renameat(tree, temp.c_str(), tree, std::string(name).c_str()) != 0) return fail(errno);
  // The temporary name is gone after the rename, so fail is not used here.
  if (::fsync(tree) != 0) return os_error(errno);
  return {};
}

Result<void> remove_marker(int tree, std::string_view name, std::string_view temp_name) {
  if (auto r = remove_entry(tree, std::string(name)); !r) return r;
  (void)::unlinkat(tree, std::string(temp_name).c_str(), 0);
  if (::fsync(tree) != 0) return os_error(errno);
  return {};
}

std::optional<std::string> read_small_file(int dir, const std::string& name, std::size_t limit) {
  // O_NONBLOCK keeps the open from hanging on a FIFO; the S_ISREG test then rejects it.
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd.get(), text.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop like end of file: the bytes read so far are kept.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string tree_version(const fs::path& dir) {
  UniqueFd tree(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  auto read = tree ? read_small_file(tree.get(), std::string(kVersionFile), 256) : std::nullopt;
  std::string text = read ? std::move(*read) : std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.empty() ? std::string("?") : text;
}

}  // namespace zelvik::update
