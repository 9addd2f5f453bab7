// The locks of the trial: installation.lock, which every process of the
// installation holds shared and a judging start exclusively, and the old
// version's own installation.lock in its own updates folder, held by an old
// version while it runs from app.prev/.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "runtime/private_files.h"
#include "runtime/regular_file.h"
#include "update/install_lock.h"
#include "update/trial_internal.h"

namespace zelvik::update {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(25);

// Retries `attempt` every 25 ms for `wait`: true once it succeeds.
bool keep_trying(const std::function<bool()>& attempt, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  while (true) {
    if (attempt()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace

Result<LockFile> shared_installation_lock(const TrialStartEnv& env, bool& install_runs) {
  install_runs = false;
  if (auto made = make_private_dirs(env.updates_folder); !made) return made.error();
  auto file = LockFile::open(env.updates_folder / app_update::kInstallationLock);
  if (!file) return file.error();
  if (!keep_trying(
          [&] {
            auto taken = file->try_shared();
            return taken.ok() && *taken;
          },
          env.lock_wait)) {
    install_runs = true;
    return Error{std::string(app_update::kInstallRunning)};
  }
  return std::move(*file);
}

void to_shared(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_SH);
  } while (rc != 0 && errno == EINTR);
}

bool try_exclusive(const TrialStartEnv& env, LockFile& lock, bool& lost) {
  int rc;
  do {
    rc = ::flock(lock.fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  lost = !keep_trying(
      [&] {
        auto taken = lock.try_shared();
        return taken.ok() && *taken;
      },
      env.lock_wait);
  return false;
}

bool old_version_gone(const TrialStartEnv& env) {
  UniqueFd fd(::open(old_version_lock(env.layout, env.updates_folder).c_str(),
                     O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == ENOENT;
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;  // closing the descriptor lets it go
}

Result<LockFile> open_old_version_lock(const TrialStartEnv& env) {
  const fs::path path = old_version_lock(env.layout, env.updates_folder);
  if (auto made = make_private_dirs(path.parent_path()); !made) return made.error();
  return LockFile::open(path);
}

fs::path old_version_lock(const InstallLayout& layout, const fs::path& updates_folder) {
  return updates_folder.parent_path() /
         app_update::installation_key(layout.root / kPrevDir / kExecutableName) /
         app_update::kInstallationLock;
}

Result<std::optional<LockFile>> hold_old_version_lock(const InstallLayout& layout,
                                                      const fs::path& updates_folder) {
  const fs::path path = old_version_lock(layout, updates_folder);
  FileProblem problem{};
  auto fd = open_regular_file(path, O_RDWR | O_NOFOLLOW, &problem);
  if (!fd) {
    if (problem == FileProblem::kMissing) return std::optional<LockFile>();
    return fd.error();
  }
  LockFile lock = LockFile::adopt(fd->release());
  auto taken = lock.try_exclusive();
  if (!taken) return taken.error();
  if (!*taken) return Error{"an old version runs from " + (layout.root / kPrevDir).string()};
  return std::optional<LockFile>(std::move(lock));
}

void remove_old_version_folder(const InstallLayout& layout, const fs::path& updates_folder) {
  const fs::path path = old_version_lock(layout, updates_folder);
  auto held = hold_old_version_lock(layout, updates_folder);
  if (!held || !*held) return;
  // Removed while it is held. Only a start holding installation.lock
  // exclusively, or one that found no journal in app/ while holding it, gets
  // here: no old version can be starting from app.prev/ meanwhile.
  (void)::unlink(path.c_str());
  (void)::unlink((path.parent_path() / app_update::kDownloadLock).c_str());
  (void)::rmdir(path.parent_path().c_str());
}

}  // namespace zelvik::update
