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

// Removes the entry `name` of the tree's folder, whatever it is (a file, a
// link, a folder with what it holds; a link is removed, never followed).
Result<void> remove_entry(int tree, const std::string& name) {
  if (::unlinkat(tree, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return os_error(errno);
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", tree);
  std::error_code ec;
  const fs::path dir = fs::read_symlink(self, ec);
  if (ec) return os_error(ec.value());
  fs::remove_all(dir / name, ec);
  if (ec) return os_error(ec.value());
  return {};
}

// Removes TRIAL from the tree's folder, whatever it is, and syncs the folder.
Result<void> remove_trial_marker(int tree) {
  if (auto r = remove_entry(tree, std::string(kTrialMarker)); !r) return r;
  (void)::unlinkat(tree, std::string(kTrialTemp).c_str(), 0);
  if (::fsync(tree) != 0) return os_error(errno);
  return {};
}

// Up to `limit` bytes of the regular file `name` in the folder `dir`; none
// when it is missing or anything else (a link is never followed).
std::optional<std::string> read_small_file(int dir, const std::string& name, std::size_t limit) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd.get(), text.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

// The VERSION of the tree in `dir` ("?" when it has none).
std::string version_of(const fs::path& dir) {
  UniqueFd tree(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  auto read = tree ? read_small_file(tree.get(), std::string(kVersionFile), 256) : std::nullopt;
  std::string text = read ? std::move(*read) : std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.empty() ? std::string("?") : text;
}

// What this start said, for the log once it is open (a few lines at most).
std::mutex said_mutex;
std::vector<std::string> said;  // guarded by said_mutex
constexpr std::size_t kMaxSaid = 32;

void say(const std::string& text) {
  std::fprintf(stderr, "Zelvik: %s\n", text.c_str());
  std::fflush(stderr);
  std::lock_guard g(said_mutex);
  if (said.size() < kMaxSaid) said.push_back(text);
}

// True when app/ is still the tree of `trial`.
bool still_app(const InstallLayout& layout, const TrialTry& trial) {
  struct stat app, ours;
  return trial.tree && ::stat((layout.root / kAppDir).c_str(), &app) == 0 &&
         ::fstat(trial.tree.get(), &ours) == 0 && same_file(app, ours);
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
  if (auto r = remove_entry(tree, std::string(kRollbackMarker)); !r) return r;
  (void)::unlinkat(tree, std::string(kRollbackTemp).c_str(), 0);
  if (::fsync(tree) != 0) return os_error(errno);
  return {};
}

enum class Journal { kNone, kProving, kProved };

// The journal in app/ (`app` its folder): "proved" only as written; anything
// else in its place (other content, a link, a folder, a FIFO) is a proof
// under way or cut short.
Journal read_journal(int app) {
  const std::string name(kRollbackMarker);
  struct stat st;
  if (::fstatat(app, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Journal::kNone : Journal::kProving;
  }
  auto text = read_small_file(app, name, 64);
  return text && *text == kRollbackProved ? Journal::kProved : Journal::kProving;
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

void step(const TrialStartEnv& env, TrialStep s) {
  if (env.observer) env.observer(s);
}

TrialStart run_on(LockFile lock) {
  to_shared(lock.fd());
  TrialStart out;
  out.lock = std::move(lock);
  return out;
}

TrialStart end_here(std::optional<LockFile> lock = std::nullopt) {
  TrialStart out;
  out.next = TrialStart::Next::kEnd;
  out.lock = std::move(lock);
  return out;
}

// The versions in app/ and app.prev/ (nothing is read through a link).
RolledBack versions_of(const InstallLayout& layout) {
  return RolledBack{version_of(layout.root / kAppDir), version_of(layout.root / kPrevDir)};
}

// Takes the tree in app/ (`app` its folder) off trial; a failure is said.
void end_trial_in(int app) {
  TreeLock tree_lock(app);
  if (!tree_lock) return say("the tree in app/ cannot leave its trial: " + lock_error().text);
  if (auto r = remove_trial_marker(app); !r) {
    say("the tree in app/ cannot leave its trial: " + r.error_text());
  }
}

// The record says that both versions failed, for the version in app/.
std::optional<FailedVersion> kept_record(const TrialStartEnv& env) {
  auto record = read_failed_version(env.updates_folder);
  if (!record || !record->both_failed ||
      !names_same_version(record->version, version_of(env.layout.root / kAppDir))) {
    return std::nullopt;
  }
  return record;
}

// The old version failed and the record says so: the tree that was on trial
// stays in app/, off trial, ROLLBACK goes, and the start goes on to its
// window with `notice` (only then shown, and marked told once it has been).
// What cannot be changed (a read-only installation) is said, never shown.
TrialStart keep_tree_in_app(const TrialStartEnv& env, int app, LockFile lock,
                            std::optional<std::string> notice) {
  end_trial_in(app);
  if (auto r = remove_journal(app); !r) say("the roll-back's journal stays: " + r.error_text());
  step(env, TrialStep::kFailedRestored);
  remove_old_version_folder(env.layout, env.updates_folder);
  TrialStart out = run_on(std::move(lock));
  out.notice = std::move(notice);
  return out;
}

// The old version did not prove itself: the outcome is recorded first, then
// the tree on trial is kept (keep_tree_in_app).
TrialStart keep_failed_tree(const TrialStartEnv& env, int app, const RolledBack& back,
                            LockFile lock, const std::string& phrase) {
  step(env, TrialStep::kOldFailed);
  const std::string shown = install_failed_text(both_failed_text(back, phrase));
  if (auto r = remember_failed_version(env.updates_folder,
                                       FailedVersion{back.failed_version, shown, false, true});
      !r) {
    say("cannot remember that both versions failed: " + r.error_text());
  }
  step(env, TrialStep::kOutcomeRecorded);
  return keep_tree_in_app(env, app, std::move(lock), shown);
}

// The old version runs from app.prev/ in this process's place, holding its
// own lock shared from here (so that nothing replaces its tree), while the
// tree in app/ that failed its trial is left as it is.
TrialStart run_old_version(const TrialStartEnv& env, LockFile lock) {
  to_shared(lock.fd());
  const fs::path path = old_version_lock(env.layout, env.updates_folder);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  (void)::chmod(path.parent_path().c_str(), 0700);
  auto old = LockFile::open(path);
  auto taken = old ? old->try_shared() : Result<bool>(old.error());
  if (!taken || !*taken) {
    say("the old version cannot be started in the place of this start (" +
        (taken ? std::string("its lock is held") : taken.error_text()) + "): app/ runs");
    TrialStart out;
    out.lock = std::move(lock);
    return out;
  }
  say("the update in app/ failed its trial and its roll-back is under way: the old version " +
      version_of(env.layout.root / kPrevDir) + " starts from app.prev/");
  TrialStart out;
  out.next = TrialStart::Next::kRunOld;
  out.lock = std::move(lock);
  out.old_lock = std::move(*old);
  return out;
}

// A roll-back this start cannot finish now (its judge, its old version or
// other processes of the installation run): the tree in app/ failed its
// trial, so the old version runs in its place, unless the record says that
// it failed too (app/ runs, and says so once).
TrialStart run_beside_roll_back(const TrialStartEnv& env, LockFile lock) {
  if (auto record = kept_record(env)) {
    TrialStart out = run_on(std::move(lock));
    if (!record->told) out.notice = record->notice;
    return out;
  }
  if (!holds_tree(env.layout.root / kPrevDir)) return run_on(std::move(lock));
  return run_old_version(env, std::move(lock));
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
  remove_old_version_folder(layout, env.updates_folder);
  return {};
}

TrialStart go_back(const TrialStartEnv& env, int app, LockFile lock, bool again);

// The journal found by a start that holds the lock exclusively while no old
// version runs: finished. `app` is app/'s folder.
TrialStart finish_roll_back(const TrialStartEnv& env, int app, Journal journal, LockFile lock) {
  const InstallLayout& layout = env.layout;
  const fs::path prev = layout.root / kPrevDir;
  const RolledBack back = versions_of(layout);
  if (journal == Journal::kProved) {
    if (!holds_whole_tree(prev)) {
      // What would go back into app/ is no longer a tree that starts.
      say("the old version " + back.old_version +
          " proved itself, but app.prev/ no longer holds a whole tree: app/ is kept");
      return keep_failed_tree(env, app, back, std::move(lock), incomplete_phrase());
    }
    say("the old version " + back.old_version + " proved itself: it goes back into app/");
    end_trial_in(app);
    if (auto r = put_old_tree_back(env); !r) {
      say("the old version cannot be put back: " + r.error_text());
      return run_old_version(env, std::move(lock));
    }
    // app/ holds the old version: its program starts instead (the lock goes
    // with this process's image).
    return restart();
  }
  // A proof under way when it was cut short, or an outcome whose end was.
  if (auto record = kept_record(env)) {
    say("the old version " + back.old_version + " did not prove itself: app/ keeps " +
        back.failed_version);
    return keep_tree_in_app(env, app, std::move(lock),
                            record->told ? std::nullopt : std::optional(record->notice));
  }
  say("the proof of the old version " + back.old_version + " was cut short: it is begun again");
  return go_back(env, app, std::move(lock), /*again=*/true);
}

// With the exclusive lock and the tree in app/ out of tries: the old version
// in app.prev/ is started and proved (`again`: a proof cut short is begun
// again); the journal in app/ says where this start is.
TrialStart go_back(const TrialStartEnv& env, int app, LockFile lock, bool again) {
  const InstallLayout& layout = env.layout;
  const fs::path prev = layout.root / kPrevDir;
  if (!holds_tree(prev)) {
    // Nothing to go back to (a link or a file counts as nothing): the tree
    // stays, and its trial ends so that every later start does not ask
    // again.
    say("the update on trial is kept: there is no earlier version to go back to");
    end_trial_in(app);
    if (again) {
      if (auto r = remove_journal(app); !r) say("the roll-back's journal stays: " + r.error_text());
    }
    return run_on(std::move(lock));
  }
  const RolledBack back = versions_of(layout);
  // 1. Remembered first: the silent check does not offer the release again,
  // and a kill from here on does not lose the notice. A proof begun again
  // keeps the record of its roll-back, and tells the notice only if it was
  // not told.
  const std::string notice_text = install_failed_text(trial_failed_text(back));
  std::optional<std::string> notice = notice_text;
  std::optional<FailedVersion> record;
  if (again) record = read_failed_version(env.updates_folder);
  if (record && !record->both_failed && names_same_version(record->version, back.failed_version)) {
    if (record->told) notice.reset();
  } else if (auto r = remember_failed_version(env.updates_folder,
                                              FailedVersion{back.failed_version, notice_text});
             !r) {
    say("cannot remember the failed version: " + r.error_text());
  }
  step(env, TrialStep::kRecorded);
  // 2. The journal, before anything is started. A proof begun again finds
  // it; whatever stands in its place is made a journal again, and where
  // that cannot be done (a read-only installation) the proof goes on: its
  // outcome changes nothing there, and the old version is what runs.
  const std::string journal_name(kRollbackMarker);
  const auto current = read_small_file(app, journal_name, 64);
  if (!current || *current != kRollbackProving) {
    if (again) (void)remove_entry(app, journal_name);
    if (auto r = replace_marker(app, kRollbackMarker, kRollbackTemp, std::string(kRollbackProving));
        !r) {
      if (!again) {
        say("the update on trial is kept for now: " + r.error_text());
        return run_on(std::move(lock));
      }
      say("the roll-back's journal cannot be written again: " + r.error_text());
    }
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
  // journal and run the old version too, beside this proof), and the old
  // version shows the notice (a proof begun again does not show it again).
  // It must stay up for its proof time.
  to_shared(lock.fd());
  if (notice) mark_failed_version_told(env.updates_folder);
  step(env, TrialStep::kOldUp);
  if (auto end = env.wait(started->pid, env.proof_time)) {
    if (end->signal == 0 && end->exit_code == 0) {
      // Closed by the user before its time: nothing is known; the journal
      // stays, and a later start proves it again.
      say(old + " was closed before it had run " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(env.proof_time).count()) +
          " s: a later start proves it again");
      return end_here(std::move(lock));
    }
    say(old + " ended before it had proved itself (" +
        (end->signal ? "signal " + std::to_string(end->signal)
                     : "exit code " + std::to_string(end->exit_code)) +
        ")");
    return keep_failed_tree(env, app, back, std::move(lock), ended_phrase(*end, true));
  }
  // 5. Proved, once the journal says so: a write that fails leaves it
  // "proving" and the tree on trial as it is, for a later start to prove
  // again. The failed tree goes only once the old version has ended: its
  // process runs from app.prev/ until then (and holds its own lock).
  if (auto r = replace_marker(app, kRollbackMarker, kRollbackTemp, std::string(kRollbackProved));
      !r) {
    say("cannot note that the old version proved itself: " + r.error_text() +
        "; a later start proves it again");
    return end_here(std::move(lock));
  }
  step(env, TrialStep::kProved);
  end_trial_in(app);
  step(env, TrialStep::kFailedOffTrial);
  (void)env.wait(started->pid, std::nullopt);
  bool lost = false;
  if (!try_exclusive(env, lock, lost)) {
    say("other Zelvik windows run: a later start puts the old version back into app/");
    return end_here(lost ? std::nullopt : std::optional<LockFile>(std::move(lock)));
  }
  if (!old_version_gone(env)) {
    // Another start runs the proved version from app.prev/ meanwhile.
    say("the old version runs in another window: a later start puts it back into app/");
    to_shared(lock.fd());
    return end_here(std::move(lock));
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
  const std::string old = back.old_version == "?" ? "bản trước" : "bản " + back.old_version;
  return "bản " + back.failed_version + " không khởi động được nên Zelvik đã quay lại " + old +
         " (" + std::to_string(kTrialTries) +
         " lần mở gần nhất của bản này đều dừng trước khi chạy được " +
         std::to_string(kTrialGood.count()) + " giây)";
}

std::string both_failed_text(const RolledBack& back, const std::string& old_failure) {
  // An old tree whose VERSION is gone is named without it.
  const std::string old = back.old_version == "?" ? "bản" : "bản " + back.old_version;
  return "bản " + back.failed_version + " không khởi động được (" + std::to_string(kTrialTries) +
         " lần mở gần nhất của bản này đều dừng trước khi chạy được " +
         std::to_string(kTrialGood.count()) + " giây) và " + old +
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

std::string incomplete_phrase() { return "thư mục của bản này không còn đủ tệp để chạy"; }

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
    case TrialStep::kOutcomeRecorded:
      return "outcome-recorded";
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
  if (!journal && ::lstat((layout.root / kAppDir / kTrialMarker).c_str(), &marker) != 0) {
    // The common case costs these calls, and a look at failed-version.json:
    // a start killed between the end of a roll-back whose old version failed
    // and its box leaves the box to this one.
    TrialStart out;
    if (auto record = kept_record(env); record && !record->told) out.notice = record->notice;
    return out;
  }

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
  // old version runs from app.prev/; otherwise the old version runs in this
  // start's place. A start an installer waits for never judges.
  if (journal && !env.handed_lock) {
    bool lost = false;
    if (!try_exclusive(env, *lock, lost)) {
      if (lost) return fatal(std::string(app_update::kInstallRunning));
      if (swapped_out(layout, env.executable)) return restart();
      return run_beside_roll_back(env, std::move(*lock));
    }
    UniqueFd app(
        ::open((layout.root / kAppDir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (swapped_out(layout, env.executable) || !app) return restart();
    const Journal found = read_journal(app.get());
    if (found != Journal::kNone) {
      if (!old_version_gone(env)) return run_beside_roll_back(env, std::move(*lock));
      return finish_roll_back(env, app.get(), found, std::move(*lock));
    }
    to_shared(lock->fd());  // another start finished it meanwhile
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
  // as any start finishes it (or the old version runs in this start's place
  // while it cannot be).
  if (const Journal found = read_journal(t->tree.get()); found != Journal::kNone) {
    if (!old_version_gone(env)) return run_beside_roll_back(env, std::move(*out.lock));
    return finish_roll_back(env, t->tree.get(), found, std::move(*out.lock));
  }
  return go_back(env, t->tree.get(), std::move(*out.lock), /*again=*/false);
}

// --- The running process -----------------------------------------------------

namespace {

std::mutex running_mutex;
TrialTry running;                    // guarded by running_mutex
std::optional<LockFile> trial_lock;  // guarded by running_mutex
// The updates folder whose record holds the notice this start shows.
std::optional<fs::path> notice_folder;  // guarded by running_mutex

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
    case TrialStart::Next::kRunOld:
      // The old version's lock goes with the program started in this
      // process's place, and stays held as long as it runs.
      if (t.old_lock) {
        const int fd = t.old_lock->fd();
        (void)::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
      }
      start_instead(layout->root / kPrevDir / kExecutableName, env.args);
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
  if (t.notice) notice_folder = *dir;
  return t;
}

void mark_trial_notice_shown() {
  std::optional<fs::path> folder;
  {
    std::lock_guard g(running_mutex);
    folder = std::move(notice_folder);
    notice_folder.reset();
  }
  if (folder) mark_failed_version_told(*folder);
}

std::vector<std::string> take_trial_reports() {
  std::lock_guard g(said_mutex);
  std::vector<std::string> out;
  out.swap(said);
  return out;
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
