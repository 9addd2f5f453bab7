/*
 * Creates a folder chain with mode 0700 and forces the final folder's own mode to 0700.
 */
#include "runtime/private_files.h"

#include <sys/stat.h>

#include <cerrno>

#include "runtime/os_error.h"

namespace zelvik {

Result<void> make_private_dirs(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    const int e = errno;
    struct stat st {};
    // Any other failure, such as EACCES on an existing parent, is tolerated when a folder is there
    // anyway.
    if (::stat(partial.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return os_error(e);
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  // Only the last folder is changed, which also undoes the umask on a newly made one.
  if ((st.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return os_error(errno);
  return {};
}

}  // namespace zelvik
