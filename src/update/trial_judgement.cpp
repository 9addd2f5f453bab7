// The judgement of a start: a start of a tree on trial takes its try; one
// that finds none left judges, only alone (installation.lock held
// exclusively) and with its display open; one that finds a roll-back's
// journal finishes it, or runs the old version beside it; one that cannot
// write what the trial needs runs the old version without writing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "update/install_lock.h"
#include "update/install_tree.h"
#include "update/tree_markers.h"
#include "update/trial_internal.h"
#include "update/trial_texts.h"
#include "update/update_check.h"

namespace zelvik::update {

namespace fs = std::filesystem;

namespace {

// True when `executable` is known to be another file than the program in
// layout.root/app: the tree it was started from is no longer app/. When
// either cannot be looked at, nothing is known and the start goes on.
bool swapped_out(const InstallLayout& layout, const fs::path& executable) {
  struct stat exe, inside;
  return ::stat(executable.c_str(), &exe) == 0 &&
         ::lstat((layout.root / kAppDir / kExecutableName).c_str(), &inside) == 0 &&
         !same_file(exe, inside);
}

// True when app/ is still the tree of `trial`.
bool still_app(const InstallLayout& layout, const TrialTry& trial) {
  struct stat app, ours;
  return trial.tree && ::stat((layout.root / kAppDir).c_str(), &app) == 0 &&
         ::fstat(trial.tree.get(), &ours) == 0 && same_file(app, ours);
}

TrialStart fatal(std::string text) {
  TrialStart out;
  out.next = TrialStart::Next::kFatal;
  out.fatal = std::move(text);
  return out;
}

// The notice of a record that says the version in app/ was kept, when it
// has not been told (a start killed before its box leaves it to this one).
void add_untold_notice(const TrialStartEnv& env, TrialStart& out) {
  if (out.notice) return;
  if (auto record = kept_record(env); record && !record->told) out.notice = record->notice;
}

// The tree kept after both versions failed goes on a trial of one try while
// a whole tree stands in app.prev/ to go back to; otherwise its trial ends.
void watch_kept_tree(const TrialStartEnv& env, int app) {
  if (!holds_whole_tree(env.layout.root / kPrevDir)) return end_trial_in(app);
  TreeLock tree_lock(app);
  if (!tree_lock) return say("the kept tree cannot be watched: " + tree_lock_error().text);
  if (auto r = write_tries(app, kKeptTries); !r) {
    say("the kept tree cannot be watched: " + r.error_text());
  }
}

// The old version failed and the record says so: the tree that was on trial
// stays in app/ (watched, or off trial), ROLLBACK goes, and the start goes on
// to its window with `notice` (only then shown, and marked told once it has
// been). What cannot be changed (a read-only installation) is said, never
// shown.
TrialStart keep_tree_in_app(const TrialStartEnv& env, int app, LockFile lock,
                            std::optional<std::string> notice) {
  watch_kept_tree(env, app);
  if (auto r = remove_journal(app); !r) say("the roll-back's journal stays: " + r.error_text());
  step(env, TrialStep::kFailedRestored);
  remove_old_version_folder(env.layout, env.updates_folder);
  TrialStart out = run_on(std::move(lock));
  out.notice = std::move(notice);
  return out;
}

// The old version runs from app.prev/ in this process's place, holding its
// own lock shared from here (so that nothing replaces its tree), while the
// tree in app/ that failed its trial is left as it is. Where the old
// version's lock cannot be made (a full disk, a read-only folder), the
// installation's lock that this start holds goes with it instead.
TrialStart run_old_version(const TrialStartEnv& env, std::optional<LockFile> lock) {
  if (lock) to_shared(lock->fd());
  auto old = open_old_version_lock(env);
  auto taken = old ? old->try_shared() : Result<bool>(old.error());
  if (taken && !*taken) {
    // An install or a judgement holds it: it replaces or removes the tree.
    say("the old version cannot be started in the place of this start (its lock is held): app/ "
        "runs");
    TrialStart out;
    out.lock = std::move(lock);
    return out;
  }
  say("the update in app/ failed its trial or cannot be tried now: the old version " +
      tree_version(env.layout.root / kPrevDir) + " starts from app.prev/");
  TrialStart out;
  out.next = TrialStart::Next::kRunOld;
  if (taken) {
    out.lock = std::move(lock);
    out.old_lock = std::move(*old);
  } else {
    say("the old version's lock cannot be had (" + taken.error_text() +
        "): it keeps the installation's lock");
    out.old_lock = std::move(lock);
  }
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
  if (!holds_whole_tree(env.layout.root / kPrevDir)) return run_on(std::move(lock));
  return run_old_version(env, std::move(lock));
}

// The journal found by a start that holds the lock exclusively while no old
// version runs: finished. `app` is app/'s folder.
TrialStart finish_roll_back(const TrialStartEnv& env, int app, Journal journal, LockFile lock) {
  const fs::path prev = env.layout.root / kPrevDir;
  const RolledBack back = versions_of(env.layout);
  if (journal == Journal::kProved) {
    if (!holds_tree(prev)) {
      say("the old version proved itself, but app.prev/ is gone: app/ is kept");
      return keep_for_want_of_old_tree(env, app, std::move(lock));
    }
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

// Goes on from a start that found a journal in app/ and holds the lock
// exclusively.
TrialStart journal_found(const TrialStartEnv& env, int app, Journal found, LockFile lock) {
  if (!old_version_gone(env)) return run_beside_roll_back(env, std::move(lock));
  return finish_roll_back(env, app, found, std::move(lock));
}

// True when the record says that this boot went back once already from the
// tree kept after both versions failed.
bool went_back_this_boot(const TrialStartEnv& env) {
  auto record = kept_record(env);
  return record && !env.boot_id.empty() && record->went_back_boot == env.boot_id;
}

}  // namespace

void end_trial_in(int app) {
  TreeLock tree_lock(app);
  if (!tree_lock) return say("the tree in app/ cannot leave its trial: " + tree_lock_error().text);
  if (auto r = remove_trial_marker(app); !r) {
    say("the tree in app/ cannot leave its trial: " + r.error_text());
  }
}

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

void step(const TrialStartEnv& env, TrialStep s) {
  if (env.observer) env.observer(s);
}

TrialStart run_on(LockFile lock) {
  to_shared(lock.fd());
  TrialStart out;
  out.lock = std::move(lock);
  return out;
}

TrialStart end_here(std::optional<LockFile> lock) {
  TrialStart out;
  out.next = TrialStart::Next::kEnd;
  out.lock = std::move(lock);
  return out;
}

TrialStart restart() {
  TrialStart out;
  out.next = TrialStart::Next::kRestart;
  return out;
}

RolledBack versions_of(const InstallLayout& layout) {
  return RolledBack{tree_version(layout.root / kAppDir), tree_version(layout.root / kPrevDir)};
}

std::optional<FailedVersion> kept_record(const TrialStartEnv& env) {
  auto record = read_failed_version(env.updates_folder);
  if (!record || !record->both_failed ||
      !names_same_version(record->version, tree_version(env.layout.root / kAppDir))) {
    return std::nullopt;
  }
  return record;
}

TrialStart keep_failed_tree(const TrialStartEnv& env, int app, const RolledBack& back,
                            LockFile lock, const std::string& phrase) {
  step(env, TrialStep::kOldFailed);
  const std::string shown = install_failed_text(both_failed_text(back, phrase));
  // A boot that went back once from the kept tree keeps that in the record.
  const auto before = read_failed_version(env.updates_folder);
  FailedVersion outcome{back.failed_version, shown, false, true};
  if (before && names_same_version(before->version, back.failed_version)) {
    outcome.went_back_boot = before->went_back_boot;
  }
  if (auto r = remember_failed_version(env.updates_folder, outcome); !r) {
    say("cannot remember that both versions failed: " + r.error_text());
  }
  step(env, TrialStep::kOutcomeRecorded);
  return keep_tree_in_app(env, app, std::move(lock), shown);
}

TrialStart keep_for_want_of_old_tree(const TrialStartEnv& env, int app, LockFile lock) {
  const RolledBack back = versions_of(env.layout);
  say("the update on trial is kept: there is no earlier version to go back to");
  const std::string shown = install_failed_text(nothing_to_go_back_to_text(back));
  std::optional<std::string> notice = shown;
  // Told once: a record that says so already was written by a start
  // before this one.
  if (auto record = kept_record(env); record && record->notice == shown) {
    if (record->told) notice.reset();
  } else if (auto r = remember_failed_version(
                 env.updates_folder, FailedVersion{back.failed_version, shown, false, true});
             !r) {
    say("cannot remember the kept version: " + r.error_text());
  }
  end_trial_in(app);
  if (auto r = remove_journal(app); !r) say("the roll-back's journal stays: " + r.error_text());
  TrialStart out = run_on(std::move(lock));
  out.notice = std::move(notice);
  return out;
}

TrialStart cannot_write(const TrialStartEnv& env, std::optional<LockFile> lock,
                        const std::string& reason) {
  const RolledBack back = versions_of(env.layout);
  say("what the trial needs cannot be written (" + reason + "): nothing is judged now");
  const bool old_runs = holds_whole_tree(env.layout.root / kPrevDir) && !kept_record(env);
  TrialStart out;
  if (old_runs) {
    out = run_old_version(env, std::move(lock));
  } else if (lock) {
    out = run_on(std::move(*lock));
  }
  out.write_refused = write_refused_text(back, out.next == TrialStart::Next::kRunOld);
  return out;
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
    add_untold_notice(env, out);
    return out;
  }

  // From here to the end of the process this start holds installation.lock:
  // no other start judges "nobody runs" while this one is on its way.
  std::optional<LockFile> lock;
  if (!env.handed_lock) {
    bool install_runs = false;
    auto taken = shared_installation_lock(env, install_runs);
    if (!taken && install_runs) return fatal(taken.error_text());
    // installation.lock cannot be had at all (a read-only or full folder):
    // nothing of the trial can be judged safely.
    if (!taken) return cannot_write(env, std::nullopt, "installation.lock: " + taken.error_text());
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
    if (const Journal found = read_journal(app.get()); found != Journal::kNone) {
      return journal_found(env, app.get(), found, std::move(*lock));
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
      add_untold_notice(env, out);
      return out;
    case TrialTry::Kind::kUncounted:
      // An installer waits for this start: it judges the start itself.
      if (env.handed_lock) return out;
      return cannot_write(env, std::move(out.lock), "the try: " + t->error);
    case TrialTry::Kind::kOnTrial:
      out.on_trial = true;
      out.taken = std::move(*t);
      add_untold_notice(env, out);
      step(env, TrialStep::kTryTaken);
      return out;
    case TrialTry::Kind::kUsedUp:
      break;
  }
  // A start an installer waits for never judges: the installer goes back
  // itself when this start fails.
  if (env.handed_lock) return out;
  // The tree kept after both versions failed went back once this boot
  // already: it runs, and leaves its trial if it proves itself.
  if (went_back_this_boot(env)) {
    say("the kept version ended early again; it went back once this boot already: app/ runs");
    out.on_trial = true;
    out.taken = std::move(*t);
    add_untold_notice(env, out);
    return out;
  }
  // The judgement: only with the lock held exclusively, so only when no
  // other process of the installation runs or is starting.
  bool lost = false;
  if (!try_exclusive(env, *out.lock, lost)) {
    if (lost) return fatal(std::string(app_update::kInstallRunning));
    // Another start may have gone back meanwhile.
    if (swapped_out(layout, env.executable)) return restart();
    say("the update on trial is kept while other Zelvik windows run");
    add_untold_notice(env, out);
    return out;
  }
  if (!still_app(layout, *t)) return restart();
  // A roll-back another start began while this one took its try: finished
  // as any start finishes it (or the old version runs in this start's place
  // while it cannot be).
  if (const Journal found = read_journal(t->tree.get()); found != Journal::kNone) {
    return journal_found(env, t->tree.get(), found, std::move(*out.lock));
  }
  return go_back(env, t->tree.get(), std::move(*out.lock), /*again=*/false);
}

}  // namespace zelvik::update
