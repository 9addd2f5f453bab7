#include "update/trial.h"

#include <fcntl.h>
#include <signal.h>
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
#include "self_update.h"
#include "update/failed_version.h"
#include "update/install_lock.h"
#include "update/progress_window.h"
#include "update/update_check.h"

namespace zelvik::update {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kLockWait = std::chrono::seconds(5);
constexpr auto kLockPause = std::chrono::milliseconds(25);
constexpr std::string_view kTrialTemp = "TRIAL.tmp";
constexpr std::string_view kRollbackTemp = "ROLLBACK.tmp";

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

// `text` written as a synced temporary file `temp` renamed over `name` in
// the tree's folder, the folder synced. A write that fails (a full disk)
// leaves no temporary file. `written` is called between the write and the
// rename.
Result<void> replace_marker(int tree, std::string_view name, std::string_view temp_name,
                            const std::string& text, const std::function<void()>& written = {}) {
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
      if (n <= 0) return fail(n < 0 ? errno : EIO);
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail(errno);
  }
  if (written) written();
  if (::renameat(tree, temp.c_str(), tree, std::string(name).c_str()) != 0) return fail(errno);
  if (::fsync(tree) != 0) return os_error(errno);
  return {};
}

// The count of tries written into TRIAL.
Result<void> write_tries(int tree, int tries, const TrialObserver& observer) {
  auto written = [&] {
    if (observer) observer(TrialStep::kTryWritten);
  };
  if (auto r =
          replace_marker(tree, kTrialMarker, kTrialTemp, std::to_string(tries) + "\n", written);
      !r) {
    return r;
  }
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

// Removes the ROLLBACK journal from the tree's folder, whatever it is, and
// syncs the folder.
Result<void> remove_journal(int tree) {
  const std::string name(kRollbackMarker);
  if (::unlinkat(tree, name.c_str(), 0) != 0 && errno != ENOENT) {
    if (errno != EISDIR && errno != EPERM) return os_error(errno);
    if (::unlinkat(tree, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return os_error(errno);
    }
  }
  (void)::unlinkat(tree, std::string(kRollbackTemp).c_str(), 0);
  if (::fsync(tree) != 0) return os_error(errno);
  return {};
}

// The journal in app/: none when there is none; what is not a regular file
// reads as "".
std::optional<std::string> read_journal(const InstallLayout& layout) {
  const fs::path path = layout.root / kAppDir / kRollbackMarker;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  auto text = read_regular_file(path, 64);
  return text ? std::move(*text) : std::string();
}

// Tries to turn the lock this start holds shared into an exclusive one. A
// refused conversion drops the shared lock (flock): it is taken again, and
// when that fails within the wait, `lost` is set.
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

// True when no process holds the old version's installation.lock: no old
// version started from app.prev/ runs.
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

// The old version's own updates folder goes once it has ended (it holds
// nothing but its installation.lock).
void remove_old_version_folder(const TrialStartEnv& env) {
  if (!old_version_gone(env)) return;
  const fs::path lock = old_version_lock(env.layout, env.updates_folder);
  (void)::unlink(lock.c_str());
  (void)::rmdir(lock.parent_path().c_str());
}

void step(const TrialStartEnv& env, TrialStep s) {
  if (env.observer) env.observer(s);
}

TrialStart run_on(LockFile lock) {
  to_shared(lock.fd());
  TrialStart out;
  out.lock = std::move(lock);
  return out;
}

TrialStart end_here() {
  TrialStart out;
  out.next = TrialStart::Next::kEnd;
  return out;
}

// The versions in app/ and app.prev/ (nothing is read through a link).
RolledBack versions_of(const InstallLayout& layout) {
  const fs::path prev = layout.root / kPrevDir;
  return RolledBack{version_of(layout.root / kAppDir),
                    holds_tree(prev) ? version_of(prev) : std::string("?")};
}

// The old version did not prove itself, or its proof was cut short: the tree
// on trial stays in app/, off trial, and the start says that both failed.
// `app` is app/'s folder.
TrialStart keep_failed_tree(const TrialStartEnv& env, int app, const RolledBack& back,
                            LockFile lock, const std::string& phrase) {
  step(env, TrialStep::kOldFailed);
  const std::string notice = install_failed_text(trial_failed_text(back));
  // This start tells the user itself.
  (void)remember_failed_version(env.updates_folder,
                                FailedVersion{back.failed_version, notice, /*told=*/true});
  std::string trouble;
  {
    TreeLock tree_lock(app);
    if (auto r = remove_trial_marker(app); !r) trouble = r.error_text();
  }
  if (auto r = remove_journal(app); !r) trouble = r.error_text();
  step(env, TrialStep::kFailedRestored);
  remove_old_version_folder(env);
  to_shared(lock.fd());
  std::string shown = install_failed_text(both_failed_text(back, phrase));
  if (!trouble.empty()) shown += "; " + trouble;
  TrialStart out = fatal(std::move(shown));
  out.lock = std::move(lock);
  return out;
}

// The old version has proved itself and ended, and this start holds the lock
// exclusively: the old tree goes back into app/ and the failed one is
// removed.
Result<void> put_old_tree_back(const TrialStartEnv& env) {
  const InstallLayout& layout = env.layout;
  if (auto r = exchange_entries(layout.root, std::string(kPrevDir), std::string(kAppDir)); !r) {
    return r;
  }
  step(env, TrialStep::kBackSwapped);
  discard_tree(layout.root, layout.root / kPrevDir);
  step(env, TrialStep::kFailedDiscarded);
  remove_old_version_folder(env);
  return {};
}

// The journal found by a start that holds the lock exclusively while no old
// version runs: finished. `app` is app/'s folder.
TrialStart finish_roll_back(const TrialStartEnv& env, int app, const std::string& journal,
                            LockFile lock) {
  const InstallLayout& layout = env.layout;
  const RolledBack back = versions_of(layout);
  const bool prev = holds_tree(layout.root / kPrevDir);
  if (journal == kRollbackProved && prev) {
    say("the old version " + back.old_version + " proved itself: it goes back into app/");
    {
      TreeLock tree_lock(app);
      (void)remove_trial_marker(app);
    }
    if (auto r = put_old_tree_back(env); !r) {
      say("the old version cannot be put back: " + r.error_text());
      return run_on(std::move(lock));
    }
    // app/ holds the old version: its program starts instead (the lock goes
    // with this process's image).
    return restart();
  }
  if (!prev) {
    // Nothing to go back to: the tree stays, out of its trial.
    say("the roll-back ends: there is no earlier version to go back to");
    {
      TreeLock tree_lock(app);
      (void)remove_trial_marker(app);
    }
    (void)remove_journal(app);
    return run_on(std::move(lock));
  }
  say("the proof of the old version " + back.old_version + " was cut short: it counts as failed");
  return keep_failed_tree(env, app, back, std::move(lock), cut_short_phrase());
}

// With the exclusive lock, no try left: the old version in app.prev/ is
// started and proved; the journal in app/ says where this start is.
TrialStart go_back(const TrialStartEnv& env, const TrialTry& trial, LockFile lock) {
  const InstallLayout& layout = env.layout;
  const fs::path prev = layout.root / kPrevDir;
  if (!holds_tree(prev)) {
    // Nothing to go back to (a link or a file counts as nothing): the tree
    // stays, and its trial ends so that every later start does not ask
    // again.
    (void)end_trial_of(trial);
    say("the update on trial is kept: there is no earlier version to go back to");
    return run_on(std::move(lock));
  }
  const RolledBack back = versions_of(layout);
  const int app = trial.tree.get();
  // 1. Remembered first: the silent check does not offer the release again,
  // and a kill from here on does not lose the notice.
  const std::string notice = install_failed_text(trial_failed_text(back));
  if (auto r =
          remember_failed_version(env.updates_folder, FailedVersion{back.failed_version, notice});
      !r) {
    say("cannot remember the failed version: " + r.error_text());
  }
  step(env, TrialStep::kRecorded);
  // 2. The journal, before anything is started.
  if (auto r = replace_marker(app, kRollbackMarker, kRollbackTemp, std::string(kRollbackProving));
      !r) {
    say("the update on trial is kept for now: " + r.error_text());
    return run_on(std::move(lock));
  }
  step(env, TrialStep::kJournalWritten);
  // 3. The old version, from its own folder, with the handover every version
  // answers; it shows the text once its window is up.
  StartRequest request;
  request.executable = prev / kExecutableName;
  request.args = env.args;
  request.install_lock_fd = lock.fd();
  request.notice = notice;
  request.protocol = kHandoverV1;
  request.silence = kWholeStartLimit;
  request.whole = kWholeStartLimit;
  request.kill_when_late = true;
  Result<StartOutcome> started = Error{"not started"};
  auto work = [&] { started = env.start(request); };
  if (env.while_starting) {
    env.while_starting("Đang mở lại bản " + back.old_version,
                       "Bản " + back.failed_version +
                           " không khởi động được. Zelvik đang mở lại bản " + back.old_version +
                           "…",
                       work);
  } else {
    work();
  }
  const std::string old = "the old version " + back.old_version;
  if (!started) {
    say(old + " cannot be started: " + started.error_text());
    return keep_failed_tree(env, app, back, std::move(lock), could_not_start_phrase());
  }
  if (started->kind == StartOutcome::Kind::kLate) {
    say(old + " was not up in time and was ended: " + started->text);
    return keep_failed_tree(
        env, app, back, std::move(lock),
        not_up_phrase(std::chrono::duration_cast<std::chrono::seconds>(request.whole)));
  }
  if (started->kind == StartOutcome::Kind::kEnded) {
    say(old + " did not start: " + started->text);
    return keep_failed_tree(env, app, back, std::move(lock),
                            ended_phrase(ProcessEnd{started->exit_code, started->signal}, false));
  }
  // 4. Up: the installation is open to other starts again (they find the
  // journal and leave it alone while this start holds the lock), and the
  // old version has shown the notice. It must stay up for its proof time.
  step(env, TrialStep::kOldUp);
  to_shared(lock.fd());
  mark_failed_version_told(env.updates_folder);
  if (auto end = env.wait(started->pid, env.proof_time)) {
    if (end->signal == 0 && end->exit_code == 0) {
      // Closed by the user before its time: nothing is known; the next start
      // judges again.
      say(old + " was closed before it had run " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(env.proof_time).count()) +
          " s: the next start goes back again");
      (void)remove_journal(app);
      remove_old_version_folder(env);
      TrialStart out = end_here();
      out.lock = std::move(lock);
      return out;
    }
    say(old + " ended before it had proved itself (" +
        (end->signal ? "signal " + std::to_string(end->signal)
                     : "exit code " + std::to_string(end->exit_code)) +
        ")");
    return keep_failed_tree(env, app, back, std::move(lock), ended_phrase(*end, true));
  }
  // 5. Proved. The failed tree goes only once the old version has ended: its
  // process runs from app.prev/ until then.
  if (auto r = replace_marker(app, kRollbackMarker, kRollbackTemp, std::string(kRollbackProved));
      !r) {
    say("cannot note that the old version proved itself: " + r.error_text());
  }
  step(env, TrialStep::kProved);
  (void)end_trial_of(trial);
  step(env, TrialStep::kFailedOffTrial);
  (void)env.wait(started->pid, std::nullopt);
  bool lost = false;
  if (!try_exclusive(env, lock, lost)) {
    say("other Zelvik windows run: a later start puts the old version back into app/");
    TrialStart out = end_here();
    if (!lost) out.lock = std::move(lock);
    return out;
  }
  if (auto r = put_old_tree_back(env); !r) {
    say("the old version cannot be put back: " + r.error_text());
  }
  return end_here();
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

std::string could_not_start_phrase() { return "không chạy được"; }

std::string not_up_phrase(std::chrono::seconds bound) {
  return "không mở được cửa sổ trong " + std::to_string(bound.count()) + " giây";
}

std::string ended_phrase(const ProcessEnd& end, bool up) {
  std::string text = end.signal != 0      ? std::string("bị lỗi và tắt đột ngột")
                     : end.exit_code >= 0 ? "thoát với mã " + std::to_string(end.exit_code)
                                          : std::string("đã dừng");
  if (up) text += " trước khi chạy được " + std::to_string(kTrialGood.count()) + " giây";
  return text;
}

std::string cut_short_phrase() { return "lần chạy thử bị ngắt giữa chừng"; }

fs::path old_version_lock(const InstallLayout& layout, const fs::path& updates_folder) {
  return updates_folder.parent_path() /
         app_update::installation_key(layout.root / kPrevDir / kExecutableName) /
         app_update::kInstallationLock;
}

std::string_view trial_step_name(TrialStep step) {
  switch (step) {
    case TrialStep::kTryWritten:
      return "try-written";
    case TrialStep::kTryCounted:
      return "try-counted";
    case TrialStep::kTryTaken:
      return "try-taken";
    case TrialStep::kRecorded:
      return "recorded";
    case TrialStep::kJournalWritten:
      return "journal-written";
    case TrialStep::kOldUp:
      return "old-up";
    case TrialStep::kProved:
      return "proved";
    case TrialStep::kFailedOffTrial:
      return "failed-off-trial";
    case TrialStep::kBackSwapped:
      return "back-swapped";
    case TrialStep::kFailedDiscarded:
      return "failed-discarded";
    case TrialStep::kOldFailed:
      return "old-failed";
    case TrialStep::kFailedRestored:
      return "failed-restored";
  }
  return "?";
}

TrialStart run_trial_start(const TrialStartEnv& env) {
  const InstallLayout& layout = env.layout;
  // The tree this start was started from has been swapped out of app/ (a
  // roll-back or an install went first): app/'s program starts instead.
  if (!env.handed_lock && swapped_out(layout, env.executable)) return restart();
  struct stat marker;
  const bool journal = ::lstat((layout.root / kAppDir / kRollbackMarker).c_str(), &marker) == 0;
  if (!journal && ::lstat((layout.root / kAppDir / kTrialMarker).c_str(), &marker) != 0) return {};

  // From here to the end of the process this start holds installation.lock:
  // no other start judges "nobody runs" while this one is on its way.
  std::optional<LockFile> lock;
  if (!env.handed_lock) {
    auto taken = shared_installation_lock(env);
    if (!taken) return fatal(taken.error_text());
    lock = std::move(*taken);
    if (swapped_out(layout, env.executable)) return restart();
  }
  // A roll-back under way: finished here when nobody else holds the lock (no
  // judging start runs, nor any other process of the installation) and no
  // old version runs from app.prev/; otherwise left to its judge or a later
  // start. A start an installer waits for never judges.
  if (journal && !env.handed_lock) {
    bool lost = false;
    if (try_exclusive(env, *lock, lost)) {
      if (!old_version_gone(env)) {
        to_shared(lock->fd());
      } else {
        UniqueFd app(::open((layout.root / kAppDir).c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (swapped_out(layout, env.executable) || !app) return restart();
        if (auto found = read_journal(layout)) {
          return finish_roll_back(env, app.get(), *found, std::move(*lock));
        }
        to_shared(lock->fd());  // another start finished it meanwhile
      }
    } else if (lost) {
      return fatal(std::string(app_update::kInstallRunning));
    }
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
  // other process of the installation runs or is starting.
  bool lost = false;
  if (!try_exclusive(env, *out.lock, lost)) {
    if (lost) return fatal(std::string(app_update::kInstallRunning));
    // Another start may have gone back meanwhile.
    if (swapped_out(layout, env.executable)) return restart();
    say("the update on trial is kept while other Zelvik windows run");
    return out;
  }
  if (!still_app(layout, *t)) return restart();
  // A roll-back another start began while this one took its try: finished
  // as any start finishes it (or left to its old version, still running).
  if (auto found = read_journal(layout)) {
    if (!old_version_gone(env)) {
      to_shared(out.lock->fd());
      return out;
    }
    return finish_roll_back(env, t->tree.get(), *found, std::move(*out.lock));
  }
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
// it has taken its try, as a start that is slow to go on would be;
// ZELVIK_TEST_TRIAL_KILL=<step name> kills it (SIGKILL) once it has done that
// step, as a power cut would. Neither reaches the processes it starts.
TrialObserver test_observer() {
  const char* pause = std::getenv("ZELVIK_TEST_TRIAL_PAUSE");
  const char* kill = std::getenv("ZELVIK_TEST_TRIAL_KILL");
  const int seconds = pause ? std::atoi(pause) : -1;
  const std::string kill_at = kill ? kill : "";
  ::unsetenv("ZELVIK_TEST_TRIAL_PAUSE");
  ::unsetenv("ZELVIK_TEST_TRIAL_KILL");
  if (seconds < 0 && kill_at.empty()) return {};
  return [seconds, kill_at](TrialStep step) {
    if (step == TrialStep::kTryTaken && seconds >= 0) {
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
    if (!kill_at.empty() && trial_step_name(step) == kill_at) {
      say("test hook: killed at " + kill_at);
      ::kill(::getpid(), SIGKILL);
    }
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
  env.wait = wait_for_child;
  env.while_starting = run_with_progress_window;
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
