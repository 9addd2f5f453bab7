#include "profiles/old_layout.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "runtime/os_error.h"
#include "runtime/private_files.h"

namespace zelvik::profile {

namespace {

namespace fs = std::filesystem;

bool exists_here(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

Result<void> remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return os_error(ec.value());
  return {};
}

// Moves one entry. Across file systems a regular file is copied and then
// removed; anything else is dropped.
Result<void> move_entry(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno != EXDEV) return os_error(errno);
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(from, ec))) {
    fs::copy_file(from, to, ec);
    if (ec) return os_error(ec.value());
    ::chmod(to.c_str(), 0600);
  }
  return remove_tree(from);
}

}  // namespace

Result<void> move_old_cache_and_log(const fs::path& data_dir, const fs::path& state_dir) {
  if (auto r = remove_tree(data_dir / "webview" / "cache"); !r) return r;
  const fs::path old_logs = data_dir / "logs";
  if (!exists_here(old_logs)) return {};
  const fs::path new_logs = state_dir / "logs";
  if (auto r = make_private_dirs(state_dir); !r) return r;
  if (!exists_here(new_logs) && std::rename(old_logs.c_str(), new_logs.c_str()) == 0) {
    return make_private_dirs(new_logs);
  }
  // Another file system, or a log folder already there: entry by entry.
  if (auto r = make_private_dirs(new_logs); !r) return r;
  std::error_code ec;
  for (fs::directory_iterator it(old_logs, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path target = new_logs / it->path().filename();
    if (exists_here(target)) continue;
    if (auto r = move_entry(it->path(), target); !r) return r;
  }
  if (ec) return os_error(ec.value());
  return remove_tree(old_logs);
}

}  // namespace zelvik::profile
