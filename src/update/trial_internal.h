// What the files of the trial share among themselves (update/trial.h says
// what each holds); nothing outside update/trial_*.cpp uses it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/lock_file.h"
#include "runtime/result.h"
#include "update/failed_version.h"
#include "update/trial.h"

namespace zelvik::update {

// --- What the start said (trial.cpp) -----------------------------------------

// On standard error now, and kept for the log (take_trial_reports).
void say(const std::string& text);

// --- The tries (trial_tries.cpp) ----------------------------------------------

// The count of tries written into TRIAL of the tree's folder.
Result<void> write_tries(int tree, int tries, const TrialObserver& observer = {});
// TRIAL removed, whatever it is, and the folder synced.
Result<void> remove_trial_marker(int tree);

// --- The journal (trial_journal.cpp) ------------------------------------------

enum class Journal { kNone, kProving, kProved };

// The journal in app/ (`app` its folder): "proved" only as written; anything
// else in its place (other content, a link, a folder, a FIFO) is a proof
// under way or cut short.
Journal read_journal(int app);
// "proving" written in place of whatever stands there (`again`: a journal
// found by a start that begins a proof again), or "proved".
Result<void> write_journal(int app, Journal journal, bool again = false);
// Removed, whatever it is, and the folder synced.
Result<void> remove_journal(int app);

// --- The locks (trial_locks.cpp) ---------------------------------------------

// installation.lock taken shared, tried for the start's wait (an install
// holds it exclusively until its new version is up). `install_runs` tells
// that it was held so; otherwise the file could not be had at all.
Result<LockFile> shared_installation_lock(const TrialStartEnv& env, bool& install_runs);
// Tries to turn the lock this start holds shared into an exclusive one. A
// refused conversion drops the shared lock (flock): it is taken again, and
// when that fails within the wait, `lost` is set.
bool try_exclusive(const TrialStartEnv& env, LockFile& lock, bool& lost);
// Turns the lock this start holds to shared (the installation open again).
void to_shared(int fd);
// True when no process holds the old version's installation.lock: no old
// version started from app.prev/ runs.
bool old_version_gone(const TrialStartEnv& env);
// The old version's installation.lock, its folder made first (private), so
// that a start of the old version never fails for want of it.
Result<LockFile> open_old_version_lock(const TrialStartEnv& env);

// --- How a start goes on (trial_judgement.cpp) --------------------------------

void step(const TrialStartEnv& env, TrialStep s);
// Takes the tree in app/ (`app` its folder) off trial; a failure is said.
void end_trial_in(int app);
// The old version has proved itself and ended, and this start holds the lock
// exclusively: the old tree goes back into app/ and the failed one is
// removed, with the old version's updates folder.
Result<void> put_old_tree_back(const TrialStartEnv& env);
TrialStart run_on(LockFile lock);
TrialStart end_here(std::optional<LockFile> lock = std::nullopt);
TrialStart restart();
// The versions in app/ and app.prev/ (nothing is read through a link).
RolledBack versions_of(const InstallLayout& layout);
// The record says that both versions failed (or that there was nothing to
// go back to), for the version in app/.
std::optional<FailedVersion> kept_record(const TrialStartEnv& env);
// The old version did not prove itself: the outcome is recorded first, then
// the tree on trial is kept (keep_tree_in_app).
TrialStart keep_failed_tree(const TrialStartEnv& env, int app, const RolledBack& back,
                            LockFile lock, const std::string& phrase);
// The tree on trial ran out of tries and there is no tree to go back to: it
// stays, off trial, and the start says so once.
TrialStart keep_for_want_of_old_tree(const TrialStartEnv& env, int app, LockFile lock);
// The start cannot write what the trial needs (`reason`): the old version
// runs in its place without anything written, unless there is no whole tree
// to run or the record says that it failed too; the reason is said once.
TrialStart cannot_write(const TrialStartEnv& env, std::optional<LockFile> lock,
                        const std::string& reason);

// --- The proof (trial_proof.cpp) ---------------------------------------------

// With the exclusive lock and the tree in app/ out of tries: the old version
// in app.prev/ is started and proved (`again`: a proof cut short is begun
// again); the journal in app/ says where this start is.
TrialStart go_back(const TrialStartEnv& env, int app, LockFile lock, bool again);

}  // namespace zelvik::update
