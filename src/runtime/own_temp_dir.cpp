#include "runtime/own_temp_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "runtime/os_error.h"
#include "runtime/private_files.h"
#include "runtime/unique_fd.h"

namespace zelvik {

namespace fs = std::filesystem;

namespace {

// A folder still being made ("n-"): another start's sweep leaves it alone
// for this long, however it looks.
constexpr auto kMakingGrace = std::chrono::hours(1);

fs::path g_folder;
UniqueFd g_lock;

// Removes `entry` when no process holds its lock: taken here, it is held
// while the folder goes.
void remove_if_unheld(const fs::path& entry) {
  UniqueFd fd(::open(entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  std::error_code ec;
  fs::remove_all(entry, ec);
}

void sweep(const fs::path& root) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    const std::string name = entry.filename().string();
    if (name.starts_with("p-")) {
      remove_if_unheld(entry);
    } else if (name.starts_with("n-")) {
      struct stat st {};
      if (::lstat(entry.c_str(), &st) != 0) continue;
      const auto age =
          std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
      if (age > kMakingGrace) remove_if_unheld(entry);
    }
  }
}

}  // namespace

std::optional<std::string> user_tmpdir() {
  if (const char* kept = std::getenv(kUserTmpdirVariable)) {
    if (!*kept) return std::nullopt;
    return std::string(kept);
  }
  if (const char* t = std::getenv("TMPDIR")) return std::string(t);
  return std::nullopt;
}

fs::path user_temp_dir() {
  auto t = user_tmpdir();
  if (t && !t->empty() && fs::path(*t).is_absolute()) return fs::path(*t);
  return fs::path("/tmp");
}

Result<fs::path> take_own_temp_dir(const fs::path& root) {
  if (auto made = make_private_dirs(root); !made) return made.error();
  sweep(root);
  // Made under a name that sweeps pass over, locked, then named as held: no
  // other start can take it for an abandoned one in between.
  std::string making = (root / "n-XXXXXX").string();
  if (!::mkdtemp(making.data())) return os_error(errno);
  UniqueFd lock(::open(making.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::rmdir(making.c_str());
    return os_error(e);
  }
  const fs::path folder = root / ("p-" + fs::path(making).filename().string().substr(2));
  if (::rename(making.c_str(), folder.c_str()) != 0) {
    const int e = errno;
    ::rmdir(making.c_str());
    return os_error(e);
  }
  const std::string user = user_tmpdir().value_or("");
  ::setenv(kUserTmpdirVariable, user.c_str(), 1);
  ::setenv("TMPDIR", folder.c_str(), 1);
  g_folder = folder;
  g_lock = std::move(lock);
  return folder;
}

const fs::path& own_temp_dir() { return g_folder; }

void remove_own_temp_dir() {
  if (g_folder.empty()) return;
  std::error_code ec;
  fs::remove_all(g_folder, ec);
}

}  // namespace zelvik
