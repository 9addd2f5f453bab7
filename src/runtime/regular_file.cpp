/*
 * Opens files only when they prove to be regular, and names what sits at the path otherwise.
 * open_regular_file opens without blocking, checks the opened descriptor's type, then restores
 * blocking mode; read_regular_file reads a bounded prefix through it, and check_replaceable only
 * looks at the path with stat. Each failure can also report a FileProblem kind through an optional
 * pointer.
 */
#include "runtime/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/os_error.h"

namespace zelvik {

namespace {

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "something else";
}

// Sets the optional problem kind and passes the error through, so each failure path stays one
// statement.
Error fail(FileProblem* problem, FileProblem kind, Error e) {
  if (problem) *problem = kind;
  return e;
}

}  // namespace

std::string not_regular_file_text(const std::filesystem::path& path, mode_t mode) {
  return path.string() + " is not a regular file but " + kind_of(mode);
}

Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int flags,
                                   FileProblem* problem, mode_t mode) {
  // Without O_NONBLOCK, opening a FIFO waits for its other end for good.
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode));
  if (!fd) {
    const int err = errno;
    struct stat st {};
    // A FIFO opened for writing with no reader fails (ENXIO), as does a
    // device with nothing behind it: name what is there instead.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return fail(problem, FileProblem::kNotRegular,
                  Error{not_regular_file_text(path, st.st_mode)});
    }
    // ENOTDIR means a part of the path is no folder, so it counts as missing, like ENOENT.
    const bool missing = err == ENOENT || err == ENOTDIR;
    return fail(problem, missing ? FileProblem::kMissing : FileProblem::kOther, os_error(err));
  }
  struct stat st {};
  // The type is checked on the descriptor itself, so it describes what was actually opened, not
  // what the path names later.
  if (::fstat(fd.get(), &st) != 0) return fail(problem, FileProblem::kOther, os_error(errno));
  if (!S_ISREG(st.st_mode)) {
    return fail(problem, FileProblem::kNotRegular, Error{not_regular_file_text(path, st.st_mode)});
  }
  const int fl = ::fcntl(fd.get(), F_GETFL);
  // Clearing O_NONBLOCK lets later reads and writes on the regular file block normally.
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return fail(problem, FileProblem::kOther, os_error(errno));
  }
  return fd;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t limit,
                                      FileProblem* problem) {
  auto fd = open_regular_file(path, O_RDONLY, problem);
  if (!fd) return fd.error();
  std::string out;
  // The buffer is sized to limit up front and shrunk to what was read: with limit 1025 and a
  // 2000-byte file, 1025 bytes come back.
  out.resize(limit);
  std::size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd->get(), out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(problem, FileProblem::kReadFailed, os_error(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<void> check_replaceable(const std::filesystem::path& path) {
  struct stat st {};
  // Any stat failure counts as replaceable.
  if (::stat(path.c_str(), &st) != 0) return {};  // nothing there (or a dangling link)
  if (!S_ISREG(st.st_mode)) return Error{not_regular_file_text(path, st.st_mode)};
  return {};
}

}  // namespace zelvik
