/*
 * Manages the per-installation updates folder and installation.lock, which every profile process
 * of one installation holds. The folder is named by a SHA-256 of the installation program's path.
 * A process takes the lock shared at start-up, or adopts one handed over by an install or a trial
 * start. It turns the lock exclusive only to install, and afterwards takes it back shared or
 * closes it for a restart. A separate probe tries each sibling profile's instance.lock to tell
 * whether another profile is running.
 */
#include "update/install_lock.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "profiles/metadata.h"
#include "profiles/profile_selection.h"
#include "runtime/hex.h"
#include "runtime/os_error.h"
#include "runtime/private_files.h"
#include "runtime/regular_file.h"
#include "runtime/utf8.h"
#include "update/install_tree.h"
#include "update/restart.h"
#include "update/trial.h"

namespace zelvik::app_update {

namespace {

using Clock = std::chrono::steady_clock;

// With a 25 ms pause this allows about 200 attempts before the start gives up.
constexpr auto kWaitLimit = std::chrono::seconds(5);
constexpr auto kWaitPause = std::chrono::milliseconds(25);

Result<void> unlock_twice(int fd) {
  // Releasing twice mirrors a platform where each shared hold counts;
  // releasing a file that holds no lock is not an error with flock.
  if (::flock(fd, LOCK_UN) != 0) return os_error(errno);
  if (::flock(fd, LOCK_UN) != 0) return os_error(errno);
  return {};
}

Result<void> lock_shared_blocking(int fd) {
  // Waits while any process holds the lock exclusively; only an interrupted call is retried, and
  // any other errno is returned.
  while (::flock(fd, LOCK_SH) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  return {};
}

// The name counts only when it equals the base identifier or starts with the base plus the profile
// infix; invalid UTF-8 never counts.
bool is_profile_folder_name(const std::string& name) {
  if (!is_valid_utf8(name)) return false;
  const std::string base(profile::kBaseIdentifier);
  return name == base || name.starts_with(base + std::string(profile::kProfileInfix));
}

}  // namespace

std::string installation_key(const std::filesystem::path& canonical_executable) {
  std::string text = utf8_lossy(canonical_executable.native());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // Hashing gives every installation a fixed 64-character folder name, however long or unusual its
  // path is.
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return to_hex(std::span<const std::uint8_t>(digest, sizeof digest));
}

Result<std::filesystem::path> installation_program() {
  if (auto layout = update::running_layout()) return layout->executable;
  auto exe = profile::current_executable();
  if (!exe) return exe.error();
  std::error_code ec;
  // The canonical path makes links to the same executable name the same installation.
  auto canonical = std::filesystem::canonical(*exe, ec);
  if (ec) return os_error(ec.value());
  return canonical;
}

Result<std::filesystem::path> updates_dir_path() {
  auto program = installation_program();
  if (!program) return program.error();
  auto base = profile::local_data_dir();
  if (!base) return Error{"Không tìm thấy thư mục dữ liệu."};
  return *base / std::string(kUpdatesFolderName) / installation_key(*program);
}

Result<std::filesystem::path> updates_dir() {
  auto dir = updates_dir_path();
  if (!dir) return dir.error();
  // Both levels private, also when an earlier version made them.
  if (auto made = make_private_dirs(dir->parent_path()); !made) return made.error();
  if (auto made = make_private_dirs(*dir); !made) return made.error();
  return dir;
}

// State lives on the heap because std::mutex cannot move; a moved guard keeps the same mutex and
// file.
InstallGuard::InstallGuard(LockFile file) : state_(std::make_unique<State>()) {
  state_->lock_file = std::move(file);
}

InstallGuard InstallGuard::without_lock(std::string why) {
  InstallGuard guard{LockFile()};
  guard.state_->why_not_held = std::move(why);
  return guard;
}

bool InstallGuard::held() const { return state_->lock_file.is_open(); }

const std::string& InstallGuard::why_not_held() const { return state_->why_not_held; }
InstallGuard::InstallGuard(InstallGuard&&) noexcept = default;
InstallGuard& InstallGuard::operator=(InstallGuard&&) noexcept = default;
InstallGuard::~InstallGuard() = default;

void InstallGuard::poison() {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->poisoned = true;
}

Result<InstallGuard> wait_installation_lock_in(const std::filesystem::path& updates_folder) {
  const auto deadline = Clock::now() + kWaitLimit;
  while (true) {
    // Holds the last attempt's failure, so the deadline returns either the open error or
    // kInstallRunning from that attempt.
    Error kept;
    auto file = LockFile::open(updates_folder / kInstallationLock);
    if (!file) {
      kept = file.error();
    } else {
      auto taken = file->try_shared();
      if (taken.ok() && *taken) return InstallGuard(std::move(*file));
      // Closed before the pause, so each attempt opens the file afresh.
      file->close();
      kept = Error{std::string(kInstallRunning)};
    }
    // The deadline is checked after an attempt, so at least one attempt is always made.
    if (Clock::now() >= deadline) return kept;
    std::this_thread::sleep_for(kWaitPause);
  }
}

Result<InstallGuard> wait_installation_lock() {
  // A start of a tree on trial took its shared lock before its try: it is
  // this process's lock from then on.
  if (auto taken = update::take_trial_install_lock()) return InstallGuard(std::move(*taken));
  auto dir = updates_dir();
  if (!dir) return InstallGuard::without_lock("the updates folder: " + dir.error_text());
  if (auto handed = update::take_handed_install_lock(*dir / kInstallationLock)) {
    return InstallGuard(std::move(*handed));
  }
  // Only an install holding the lock is waited for; a file that cannot be
  // made at all keeps no install out that this process would have to fear.
  auto file = LockFile::open(*dir / kInstallationLock);
  if (!file) return InstallGuard::without_lock("installation.lock: " + file.error_text());
  // This open only tests that the file can be made at all; the wait reopens it on each attempt.
  file->close();
  return wait_installation_lock_in(*dir);
}

Result<void> take_exclusive_install_lock(InstallGuard& guard) {
  std::lock_guard<std::mutex> g(guard.state_->mutex);
  if (guard.state_->poisoned) return Error{"Không kiểm tra được cửa sổ Zelvik."};
  if (!guard.state_->lock_file.is_open()) {
    return Error{"Không ghi được vào thư mục cập nhật của Zelvik (" + guard.state_->why_not_held +
                 ")."};
  }
  auto& file = guard.state_->lock_file;
  // The shared hold is dropped, then exclusive is tried without blocking. If another process still
  // holds it shared, the shared lock is taken back with a blocking call before the failure text
  // returns.
  if (auto r = unlock_twice(file.fd()); !r) return r;
  auto ex = file.try_exclusive();
  if (ex.ok() && *ex) return {};
  if (auto r = lock_shared_blocking(file.fd()); !r) return r;
  return Error{"Hãy đóng các cửa sổ/profile Zelvik khác rồi chọn Kiểm tra cập nhật để cài lại."};
}

Result<void> restore_shared_install_lock(InstallGuard& guard) {
  std::lock_guard<std::mutex> g(guard.state_->mutex);
  if (guard.state_->poisoned) return Error{"Update lock poisoned"};
  // A guard without the file has nothing to restore and succeeds.
  if (!guard.state_->lock_file.is_open()) return {};
  auto& file = guard.state_->lock_file;
  if (auto r = unlock_twice(file.fd()); !r) return r;
  return lock_shared_blocking(file.fd());
}

void release_install_lock(InstallGuard& guard) {
  std::lock_guard<std::mutex> g(guard.state_->mutex);
  // Closing the descriptor drops whichever lock kind it held.
  guard.state_->lock_file.close();
}

int install_lock_descriptor(InstallGuard& guard) {
  std::lock_guard<std::mutex> g(guard.state_->mutex);
  return guard.state_->lock_file.fd();
}

Result<bool> scan_profile_instance_locks(std::string_view identifier) {
  auto own = profile::profile_data_dir(identifier);
  if (!own) return own.error();
  // A profile folder without a real parent has no siblings to scan and is refused.
  if (!own->has_parent_path() || own->parent_path() == *own) {
    return Error{"Không tìm thấy thư mục profile."};
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(own->parent_path(), ec);
  if (ec) return os_error(ec.value());
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return os_error(ec.value());
    const auto& entry = it->path();
    if (entry == *own) continue;
    if (!is_profile_folder_name(entry.filename().native())) continue;
    FileProblem problem{};
    auto lock = open_regular_file(entry / "instance.lock", O_RDWR, &problem);
    if (!lock) {
      // A sibling with no instance.lock has no process to find and is skipped.
      if (problem == FileProblem::kMissing) continue;
      return lock.error();
    }
    // The raw descriptor is taken out of its owner, so the close below is the only one.
    const int fd = lock->release();
    int rc;
    do {
      // A non-blocking exclusive attempt, retried on EINTR. Success means no process holds the
      // sibling's lock; EWOULDBLOCK means one does.
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    // Saved before close, which may change errno.
    int err = errno;
    ::close(fd);  // also releases the probe's own lock
    if (rc == 0) continue;
    if (err == EWOULDBLOCK) return true;
    return os_error(err);
  }
  // An error from the last increment leaves the iterator at its end, so the loop exits and the
  // error is caught only here.
  if (ec) return os_error(ec.value());
  return false;
}

}  // namespace zelvik::app_update
