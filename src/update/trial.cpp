#include "update/trial.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

#include "runtime/lock_file.h"
#include "runtime/os_error.h"
#include "runtime/regular_file.h"
#include "update/install_lock.h"
#include "update/restart.h"
#include "update/update_check.h"

namespace zelvik::update {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kLockWait = std::chrono::seconds(5);
constexpr auto kLockPause = std::chrono::milliseconds(25);
constexpr std::string_view kTrialTemp = "TRIAL.tmp";

// The tree's folder locked for one change of its counter. Holders keep it
// for a few file operations; one that keeps it past the wait is passed over.
class TreeLock {
 public:
  explicit TreeLock(int fd) : fd_(fd) {
    const auto deadline = Clock::now() + kLockWait;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() >= deadline) return;
      std::this_thread::sleep_for(kLockPause);
    }
    held_ = true;
  }
  ~TreeLock() {
    if (held_) (void)::flock(fd_, LOCK_UN);
  }
  TreeLock(const TreeLock&) = delete;
  TreeLock& operator=(const TreeLock&) = delete;
  explicit operator bool() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

Error lock_error() { return Error{"the tree on trial stays locked by another start"}; }

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The tries left, or none without a TRIAL file. What is not a count of tries
// counts as none left.
Result<std::optional<int>> read_tries(int tree) {
  UniqueFd fd(::openat(tree, std::string(kTrialMarker).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<int>();
    return os_error(errno);
  }
  char text[16];
  ssize_t n;
  do {
    n = ::read(fd.get(), text, sizeof text);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return os_error(errno);
  std::string_view s(text, static_cast<std::size_t>(n));
  if (s.ends_with('\n')) s.remove_suffix(1);
  if (s.size() != 1 || s[0] < '0' || s[0] > '9') return std::optional<int>(0);
  return std::optional<int>(s[0] - '0');
}

// The count written as a synced temporary file renamed over TRIAL, the
// folder synced.
Result<void> write_tries(int tree, int tries, const TrialObserver& observer) {
  const std::string text = std::to_string(tries) + "\n";
  const std::string temp(kTrialTemp);
  {
    UniqueFd fd(
        ::openat(tree, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return os_error(errno);
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return os_error(n < 0 ? errno : EIO);
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return os_error(errno);
  }
  if (observer) observer(TrialStep::kTryWritten);
  if (::renameat(tree, temp.c_str(), tree, std::string(kTrialMarker).c_str()) != 0) {
    return os_error(errno);
  }
  if (::fsync(tree) != 0) return os_error(errno);
  if (observer) observer(TrialStep::kTryCounted);
  return {};
}

// True when app/ is still the tree of `trial`.
bool still_app(const InstallLayout& layout, const TrialTry& trial) {
  struct stat app, ours;
  return trial.tree && ::stat((layout.root / kAppDir).c_str(), &app) == 0 &&
         ::fstat(trial.tree.get(), &ours) == 0 && same_file(app, ours);
}

std::string version_of(const fs::path& tree) {
  auto read = read_regular_file(tree / kVersionFile, 256);
  std::string text = read ? std::move(*read) : std::string("?");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void say(const std::string& text) {
  std::fprintf(stderr, "Zelvik: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

Result<TrialTry> take_try(const InstallLayout& layout, const fs::path& executable,
                          const TrialObserver& observer) {
  TrialTry t;
  UniqueFd tree(
      ::open((layout.root / kAppDir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!tree) return t;
  struct stat exe, inside;
  if (::stat(executable.c_str(), &exe) != 0 ||
      ::fstatat(tree.get(), std::string(kExecutableName).c_str(), &inside, AT_SYMLINK_NOFOLLOW) !=
          0 ||
      !same_file(exe, inside)) {
    return t;
  }
  // The common case costs these few calls.
  if (::faccessat(tree.get(), std::string(kTrialMarker).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
    return t;
  }
  TreeLock lock(tree.get());
  if (!lock) return lock_error();
  auto tries = read_tries(tree.get());
  if (!tries) return tries.error();
  if (!*tries) return t;  // it left its trial meanwhile
  if (**tries <= 0) {
    t.kind = TrialTry::Kind::kUsedUp;
  } else {
    if (auto r = write_tries(tree.get(), **tries - 1, observer); !r) return r.error();
    t.kind = TrialTry::Kind::kOnTrial;
    t.tries_left = **tries - 1;
  }
  t.tree = std::move(tree);
  return t;
}

Result<void> give_back_try(const TrialTry& trial) {
  if (trial.kind != TrialTry::Kind::kOnTrial || !trial.tree) return {};
  TreeLock lock(trial.tree.get());
  if (!lock) return lock_error();
  auto tries = read_tries(trial.tree.get());
  if (!tries) return tries.error();
  if (!*tries) return {};  // it left its trial meanwhile
  return write_tries(trial.tree.get(), std::min(**tries + 1, kTrialTries), {});
}

Result<void> end_trial_of(const TrialTry& trial) {
  if (!trial.tree) return {};
  TreeLock lock(trial.tree.get());
  if (!lock) return lock_error();
  const int tree = trial.tree.get();
  if (::unlinkat(tree, std::string(kTrialMarker).c_str(), 0) != 0 && errno != ENOENT) {
    return os_error(errno);
  }
  (void)::unlinkat(tree, std::string(kTrialTemp).c_str(), 0);
  if (::fsync(tree) != 0) return os_error(errno);
  return {};
}

Result<RolledBack> roll_back_trial(const InstallLayout& layout, const TrialTry& trial,
                                   const TrialObserver& observer) {
  if (!still_app(layout, trial)) return Error{"another start went back already"};
  const fs::path prev = layout.root / kPrevDir;
  if (!holds_tree(prev)) {
    // Nothing to go back to: the tree stays, and its trial ends so that
    // every later start does not ask again.
    (void)end_trial_of(trial);
    return Error{"there is no earlier version to go back to"};
  }
  RolledBack back{version_of(layout.root / kAppDir), version_of(prev)};
  if (auto r = exchange_entries(layout.root, std::string(kPrevDir), std::string(kAppDir)); !r) {
    return r.error();
  }
  if (observer) observer(TrialStep::kBackSwapped);
  discard_tree(layout.root, prev);
  if (observer) observer(TrialStep::kFailedDiscarded);
  return back;
}

std::string trial_failed_text(const RolledBack& back) {
  return "bản " + back.failed_version + " không khởi động được nên Zelvik đã quay lại bản " +
         back.old_version + " (its last " + std::to_string(kTrialTries) +
         " starts ended before it had been up for " + std::to_string(kTrialGood.count()) + " s)";
}

// --- The running process -----------------------------------------------------

namespace {

std::mutex running_mutex;
TrialTry running;  // guarded by running_mutex

// installation.lock taken exclusively, tried for a while: every other process
// of the installation holds it shared while it runs.
std::optional<LockFile> exclusive_installation_lock() {
  auto dir = app_update::updates_dir();
  if (!dir) return std::nullopt;
  auto file = LockFile::open(*dir / app_update::kInstallationLock);
  if (!file) return std::nullopt;
  const auto deadline = Clock::now() + kLockWait;
  while (true) {
    auto taken = file->try_exclusive();
    if (taken && *taken) return std::move(*file);
    if (!taken || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kLockPause);
  }
}

TrialStart roll_back_at_start(const InstallLayout& layout, TrialTry trial) {
  auto lock = exclusive_installation_lock();
  if (!lock) {
    // Other processes of the installation run (this version, so it does
    // start); the roll-back waits for a start that finds none.
    say("the update on trial is kept while other Zelvik windows run");
    return {};
  }
  if (!still_app(layout, trial)) {
    // Another start went back meanwhile: the tree in app/ starts instead.
    const std::vector<std::string> args = own_arguments();
    std::vector<char*> argv;
    std::string exe = layout.executable.string();
    argv.push_back(exe.data());
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    lock->close();
    ::execv(exe.c_str(), argv.data());
    say("cannot start " + exe + ": " + last_os_error_text());
    return {};
  }
  auto back = roll_back_trial(layout, trial);
  if (!back) {
    say("the update on trial is kept: " + back.error_text());
    return {};
  }
  // app/ holds the old version now. It starts with the handover every
  // version answers, and shows the text once its window is up.
  const std::string text = install_failed_text(trial_failed_text(*back));
  StartRequest request;
  request.executable = layout.executable;
  request.args = own_arguments();
  request.install_lock_fd = lock->fd();
  request.notice = text;
  request.protocol = kHandoverV1;
  request.silence = kWholeStartLimit;
  request.whole = kWholeStartLimit;
  request.kill_when_late = false;
  auto started = start_process(request);
  if (started && started->kind != StartOutcome::Kind::kEnded) {
    // Up, or still starting: it is the version there is; the installation
    // is open to other starts either way.
    if (started->kind == StartOutcome::Kind::kLate) (void)::flock(lock->fd(), LOCK_SH);
    std::fflush(stderr);
    ::_exit(0);
  }
  TrialStart out;
  out.fatal = text + "; " + (started ? started->text : started.error_text());
  return out;
}

}  // namespace

TrialStart begin_trial_start() {
  if (!ZELVIK_SELF_UPDATE) return {};
  std::error_code ec;
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return {};
  auto layout = detect_layout(exe);
  if (!layout) return {};
  auto t = take_try(*layout, "/proc/self/exe");
  if (!t) {
    say("this start of the update on trial is not counted: " + t.error_text());
    return {};
  }
  switch (t->kind) {
    case TrialTry::Kind::kNotOnTrial:
      return {};
    case TrialTry::Kind::kOnTrial: {
      std::lock_guard g(running_mutex);
      running = std::move(*t);
      return TrialStart{true, std::nullopt};
    }
    case TrialTry::Kind::kUsedUp:
      break;
  }
  return roll_back_at_start(*layout, std::move(*t));
}

void give_back_trial_try() {
  std::lock_guard g(running_mutex);
  if (running.kind != TrialTry::Kind::kOnTrial) return;
  (void)give_back_try(running);
  running = TrialTry{};
}

bool on_trial() {
  std::lock_guard g(running_mutex);
  return running.kind == TrialTry::Kind::kOnTrial;
}

void end_trial() {
  std::lock_guard g(running_mutex);
  if (running.kind != TrialTry::Kind::kOnTrial) return;
  (void)end_trial_of(running);
  running = TrialTry{};
}

}  // namespace zelvik::update
