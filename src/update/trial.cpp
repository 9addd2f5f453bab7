#include "update/trial.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "runtime/os_error.h"
#include "runtime/regular_file.h"
#include "update/failed_version.h"
#include "update/install_lock.h"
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

// True when `executable` is known to be another file than the program in
// layout.root/app: the tree it was started from is no longer app/. When
// either cannot be looked at, nothing is known and the start goes on.
bool swapped_out(const InstallLayout& layout, const fs::path& executable) {
  struct stat exe, inside;
  return ::stat(executable.c_str(), &exe) == 0 &&
         ::lstat((layout.root / kAppDir / kExecutableName).c_str(), &inside) == 0 &&
         !same_file(exe, inside);
}

// The tries left, or none without a TRIAL entry. What is not a regular file
// holding a count of tries counts as none left.
Result<std::optional<int>> read_tries(int tree) {
  const std::string name(kTrialMarker);
  struct stat st;
  if (::fstatat(tree, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<int>();
    return os_error(errno);
  }
  if (!S_ISREG(st.st_mode)) return std::optional<int>(0);
  UniqueFd fd(::openat(tree, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<int>();
    if (errno == ELOOP) return std::optional<int>(0);
    return os_error(errno);
  }
  char text[16];
  ssize_t n;
  do {
    n = ::read(fd.get(), text, sizeof text);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::optional<int>(0);
  std::string_view s(text, static_cast<std::size_t>(n));
  if (s.ends_with('\n')) s.remove_suffix(1);
  if (s.size() != 1 || s[0] < '0' || s[0] > '9') return std::optional<int>(0);
  return std::optional<int>(s[0] - '0');
}

// The count written as a synced temporary file renamed over TRIAL, the
// folder synced. A write that fails (a full disk) leaves no temporary file.
Result<void> write_tries(int tree, int tries, const TrialObserver& observer) {
  const std::string text = std::to_string(tries) + "\n";
  const std::string temp(kTrialTemp);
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
      if (n <= 0) return fail(n < 0 ? errno : EIO);
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail(errno);
  }
  if (observer) observer(TrialStep::kTryWritten);
  if (::renameat(tree, temp.c_str(), tree, std::string(kTrialMarker).c_str()) != 0) {
    return fail(errno);
  }
  if (::fsync(tree) != 0) return os_error(errno);
  if (observer) observer(TrialStep::kTryCounted);
  return {};
}

// Removes TRIAL from the tree's folder, whatever it is, and syncs the folder.
Result<void> remove_trial_marker(int tree) {
  const std::string name(kTrialMarker);
  if (::unlinkat(tree, name.c_str(), 0) != 0 && errno != ENOENT) {
    if (errno != EISDIR && errno != EPERM) return os_error(errno);
    // A folder in its place: removed with what it holds.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", tree);
    std::error_code ec;
    const fs::path dir = fs::read_symlink(self, ec);
    if (ec) return os_error(ec.value());
    fs::remove_all(dir / name, ec);
    if (ec) return os_error(ec.value());
  }
  (void)::unlinkat(tree, std::string(kTrialTemp).c_str(), 0);
  if (::fsync(tree) != 0) return os_error(errno);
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

// Retries `attempt` every 25 ms for `wait`: true once it succeeds.
bool keep_trying(const std::function<bool()>& attempt, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  while (true) {
    if (attempt()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kLockPause);
  }
}

// installation.lock taken shared, tried for a while (an install holds it
// exclusively until its new version is up).
Result<LockFile> shared_installation_lock(const TrialStartEnv& env) {
  auto file = LockFile::open(env.updates_folder / app_update::kInstallationLock);
  if (!file) return file.error();
  if (!keep_trying(
          [&] {
            auto taken = file->try_shared();
            return taken.ok() && *taken;
          },
          env.lock_wait)) {
    return Error{std::string(app_update::kInstallRunning)};
  }
  return std::move(*file);
}

TrialStart fatal(std::string text) {
  TrialStart out;
  out.next = TrialStart::Next::kFatal;
  out.fatal = std::move(text);
  return out;
}

TrialStart restart() {
  TrialStart out;
  out.next = TrialStart::Next::kRestart;
  return out;
}

// Turns the lock this start holds to shared (the installation open again).
void to_shared(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_SH);
  } while (rc != 0 && errno == EINTR);
}

// With the exclusive lock: the old version back in app/, started, and the
// failed tree removed once it is up.
TrialStart go_back(const TrialStartEnv& env, const TrialTry& trial, LockFile lock) {
  const InstallLayout& layout = env.layout;
  auto back = swap_back_trial(layout, trial, env.observer);
  if (!back) {
    say("the update on trial is kept: " + back.error_text());
    to_shared(lock.fd());
    TrialStart out;
    out.lock = std::move(lock);
    return out;
  }
  // Remembered before the old version starts: the silent check does not offer
  // the release again, and a kill from here on does not lose the notice.
  const std::string text = install_failed_text(trial_failed_text(*back));
  (void)remember_failed_version(env.updates_folder, FailedVersion{back->failed_version, text});
  // app/ holds the old version now. It starts with the handover every
  // version answers, and shows the text once its window is up.
  StartRequest request;
  request.executable = layout.executable;
  request.args = env.args;
  request.install_lock_fd = lock.fd();
  request.notice = text;
  request.protocol = kHandoverV1;
  request.silence = kWholeStartLimit;
  request.whole = kWholeStartLimit;
  request.kill_when_late = false;
  auto started = env.start(request);
  if (started && started->kind == StartOutcome::Kind::kUp) {
    discard_failed_tree(layout, env.observer);
    TrialStart out;
    out.next = TrialStart::Next::kEnd;
    return out;
  }
  if (started && started->kind == StartOutcome::Kind::kLate) {
    // Still starting: it is the version there is, but it has not shown that
    // it starts, so the failed tree stays beside it (off trial). The
    // installation is open to other starts either way.
    to_shared(lock.fd());
    TrialStart out;
    out.next = TrialStart::Next::kEnd;
    return out;
  }
  // The old version does not start: the tree that was on trial is the one
  // there is; it stays in app/, off trial.
  const std::string why = started ? started->text : started.error_text();
  auto restored = restore_failed_tree(layout, env.observer);
  to_shared(lock.fd());
  (void)remember_failed_version(env.updates_folder,
                                FailedVersion{back->failed_version, text, /*told=*/true});
  std::string shown = install_failed_text(both_failed_text(*back, why));
  if (!restored) shown += "; " + restored.error_text();
  TrialStart out = fatal(std::move(shown));
  out.lock = std::move(lock);
  return out;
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
  struct stat marker;
  if (::fstatat(tree.get(), std::string(kTrialMarker).c_str(), &marker, AT_SYMLINK_NOFOLLOW) != 0) {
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
  return remove_trial_marker(trial.tree.get());
}

Result<RolledBack> swap_back_trial(const InstallLayout& layout, const TrialTry& trial,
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
  // Swapped out, the failed tree is an ordinary app.prev/ until the old
  // version has shown that it starts (`trial.tree` follows the folder).
  // A failure here changes nothing that matters: recover_trees takes it off
  // trial too.
  (void)end_trial_of(trial);
  if (observer) observer(TrialStep::kFailedOffTrial);
  return back;
}

void discard_failed_tree(const InstallLayout& layout, const TrialObserver& observer) {
  discard_tree(layout.root, layout.root / kPrevDir);
  if (observer) observer(TrialStep::kFailedDiscarded);
}

Result<void> restore_failed_tree(const InstallLayout& layout, const TrialObserver& observer) {
  if (auto r = exchange_entries(layout.root, std::string(kPrevDir), std::string(kAppDir)); !r) {
    return r;
  }
  if (observer) observer(TrialStep::kFailedRestored);
  return {};
}

std::string trial_failed_text(const RolledBack& back) {
  return "bản " + back.failed_version + " không khởi động được nên Zelvik đã quay lại bản " +
         back.old_version + " (" + std::to_string(kTrialTries) +
         " lần mở gần nhất của bản này đều dừng trước khi chạy được " +
         std::to_string(kTrialGood.count()) + " giây)";
}

std::string both_failed_text(const RolledBack& back, const std::string& old_failure) {
  return "bản " + back.failed_version + " không khởi động được (" + std::to_string(kTrialTries) +
         " lần mở gần nhất của bản này đều dừng trước khi chạy được " +
         std::to_string(kTrialGood.count()) + " giây) và bản " + back.old_version +
         " trước đó cũng không khởi động được (" + old_failure + ") nên Zelvik giữ lại bản " +
         back.failed_version;
}

TrialStart run_trial_start(const TrialStartEnv& env) {
  const InstallLayout& layout = env.layout;
  // The tree this start was started from has been swapped out of app/ (a
  // roll-back or an install went first): app/'s program starts instead.
  if (!env.handed_lock && swapped_out(layout, env.executable)) return restart();
  struct stat marker;
  if (::lstat((layout.root / kAppDir / kTrialMarker).c_str(), &marker) != 0) return {};

  // From here to the end of the process this start holds installation.lock:
  // no other start judges "nobody runs" while this one is on its way.
  std::optional<LockFile> lock;
  if (!env.handed_lock) {
    auto taken = shared_installation_lock(env);
    if (!taken) return fatal(taken.error_text());
    lock = std::move(*taken);
    if (swapped_out(layout, env.executable)) return restart();
  }
  auto t = take_try(layout, env.executable, env.observer);
  TrialStart out;
  out.lock = std::move(lock);
  if (!t) {
    say("this start of the update on trial is not counted: " + t.error_text());
    return out;
  }
  switch (t->kind) {
    case TrialTry::Kind::kNotOnTrial:
      return out;
    case TrialTry::Kind::kOnTrial:
      out.on_trial = true;
      out.taken = std::move(*t);
      if (env.observer) env.observer(TrialStep::kTryTaken);
      return out;
    case TrialTry::Kind::kUsedUp:
      break;
  }
  // A start an installer waits for never judges: the installer goes back
  // itself when this start fails.
  if (env.handed_lock) return out;
  // The judgement: only with the lock held exclusively, so only when no
  // other process of the installation runs or is starting. A refused
  // conversion drops the shared lock (flock), so it is taken again.
  int rc;
  do {
    rc = ::flock(out.lock->fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (!keep_trying(
            [&] {
              auto taken = out.lock->try_shared();
              return taken.ok() && *taken;
            },
            env.lock_wait)) {
      return fatal(std::string(app_update::kInstallRunning));
    }
    // Another start may have gone back meanwhile.
    if (swapped_out(layout, env.executable)) return restart();
    say("the update on trial is kept while other Zelvik windows run");
    return out;
  }
  if (!still_app(layout, *t)) return restart();
  return go_back(env, *t, std::move(*out.lock));
}

// --- The running process -----------------------------------------------------

namespace {

std::mutex running_mutex;
TrialTry running;                    // guarded by running_mutex
std::optional<LockFile> trial_lock;  // guarded by running_mutex

// The layout of this start: from the path it was started by (so that a start
// whose tree was swapped away meanwhile still finds app/), else from the
// running program's own path.
std::optional<InstallLayout> this_layout() {
  std::error_code ec;
  if (const char* name = reinterpret_cast<const char*>(::getauxval(AT_EXECFN))) {
    const fs::path started = fs::canonical(name, ec);
    if (!ec) {
      if (auto layout = detect_layout(started)) return layout;
    }
  }
  const fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return detect_layout(exe);
}

#if ZELVIK_TEST_HOOKS
// Test builds: ZELVIK_TEST_TRIAL_PAUSE=<seconds> holds this start right after
// it has taken its try, as a start that is slow to go on would be.
TrialObserver test_observer() {
  const char* pause = std::getenv("ZELVIK_TEST_TRIAL_PAUSE");
  if (!pause) return {};
  const int seconds = std::atoi(pause);
  ::unsetenv("ZELVIK_TEST_TRIAL_PAUSE");
  return [seconds](TrialStep step) {
    if (step == TrialStep::kTryTaken) std::this_thread::sleep_for(std::chrono::seconds(seconds));
  };
}
#else
TrialObserver test_observer() { return {}; }
#endif

[[noreturn]] void start_instead(const fs::path& executable, const std::vector<std::string>& args) {
  std::vector<std::string> copies;
  copies.push_back(executable.string());
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());
  say("cannot start " + executable.string() + ": " + last_os_error_text());
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace

TrialStart begin_trial_start() {
  if (!ZELVIK_SELF_UPDATE) return {};
  auto layout = this_layout();
  if (!layout) return {};
  auto dir = app_update::updates_dir();
  if (!dir) return {};
  TrialStartEnv env;
  env.layout = *layout;
  env.executable = "/proc/self/exe";
  env.updates_folder = *dir;
  env.handed_lock = has_handed_install_lock(*dir / app_update::kInstallationLock);
  env.args = own_arguments();
  env.start = start_process;
  env.observer = test_observer();
  TrialStart t = run_trial_start(env);
  switch (t.next) {
    case TrialStart::Next::kRestart:
      start_instead(layout->executable, env.args);
    case TrialStart::Next::kEnd:
      std::fflush(stderr);
      ::_exit(0);
    case TrialStart::Next::kRun:
    case TrialStart::Next::kFatal:
      break;
  }
  std::lock_guard g(running_mutex);
  trial_lock = std::move(t.lock);
  t.lock.reset();
  if (t.on_trial) running = std::move(t.taken);
  return t;
}

std::optional<LockFile> take_trial_install_lock() {
  std::lock_guard g(running_mutex);
  std::optional<LockFile> out = std::move(trial_lock);
  trial_lock.reset();
  return out;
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
