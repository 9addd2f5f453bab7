// Installation locks shared by every profile process of one installation:
// the per-installation updates folder, installation.lock (shared while a
// process runs, exclusive while an update installs) and the probe that tells
// whether another profile of this installation is running.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/lock_file.h"
#include "runtime/result.h"

namespace zelvik::app_update {

inline constexpr std::string_view kUpdatesFolderName = "com.zelvik.nativeshell.updates";
inline constexpr std::string_view kInstallationLock = "installation.lock";
inline constexpr std::string_view kDownloadLock = "download.lock";
inline constexpr std::string_view kInstallRunning =
    "Zelvik đang cài cập nhật. Hãy mở lại sau khi hoàn tất.";

// SHA-256 of the path's text (ill-formed UTF-8 replaced by U+FFFD), as 64
// lowercase hex digits.
std::string installation_key(const std::filesystem::path& canonical_executable);

// The program whose path names this installation: for a copy in the
// self-updating layout, app/'s program (found from the path the process was
// started by, so that a start whose tree was swapped away or removed still
// names its installation, and every existing installation keeps its folder);
// for any other copy, the running executable's canonical path.
Result<std::filesystem::path> installation_program();

// <data folder>/com.zelvik.nativeshell.updates/<installation key of
// installation_program()>, not created.
Result<std::filesystem::path> updates_dir_path();

// updates_dir_path(), created when missing.
Result<std::filesystem::path> updates_dir();

// The open installation.lock of this process. Its lock kind is the operating
// system's record: shared from start-up, exclusive while installing. A
// process whose installation.lock could not be made at all (a read-only or
// full updates folder) runs without one: no install can make it either, and
// this process never installs.
class InstallGuard {
 public:
  explicit InstallGuard(LockFile file);
  // Without installation.lock, for `why`.
  static InstallGuard without_lock(std::string why);
  bool held() const;
  // Why there is no lock ("" when held).
  const std::string& why_not_held() const;
  InstallGuard(InstallGuard&&) noexcept;
  InstallGuard& operator=(InstallGuard&&) noexcept;
  ~InstallGuard();

  // Marks the mutex as poisoned, as when a holder failed.
  void poison();

 private:
  friend Result<void> take_exclusive_install_lock(InstallGuard&);
  friend Result<void> restore_shared_install_lock(InstallGuard&);
  friend void release_install_lock(InstallGuard&);
  friend int install_lock_descriptor(InstallGuard&);
  struct State {
    std::mutex mutex;
    bool poisoned = false;
    LockFile lock_file;
    std::string why_not_held;
  };
  std::unique_ptr<State> state_;
};

// Start-up: shared lock on installation.lock, retried every 25 ms for 5 s
// while an install holds it. Blocks the calling thread. A process started by
// an install takes the installer's own open file instead (it holds the lock
// exclusively until this process is up; see update/restart.h), a start of a
// tree on trial the lock it took before its try (update/trial.h). An updates
// folder or installation.lock that cannot be made gives a guard without the
// lock (InstallGuard::without_lock), never an error: the start goes on to its
// window.
Result<InstallGuard> wait_installation_lock();

// Same, on an explicit updates folder.
Result<InstallGuard> wait_installation_lock_in(const std::filesystem::path& updates_folder);

// Before installing: turns this process's shared lock into an exclusive one,
// or takes the shared lock back and fails when another process holds it.
Result<void> take_exclusive_install_lock(InstallGuard& guard);

// After a failed install: back to the shared lock.
Result<void> restore_shared_install_lock(InstallGuard& guard);

// Restart after an install: closes installation.lock, so that the new
// process may take its shared lock while this one ends.
void release_install_lock(InstallGuard& guard);

// The open installation.lock, to hand to a process that an install starts;
// -1 when closed.
int install_lock_descriptor(InstallGuard& guard);

// True when another profile of this user's data folder holds its instance.lock.
Result<bool> scan_profile_instance_locks(std::string_view identifier);

}  // namespace zelvik::app_update
