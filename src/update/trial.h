// A freshly installed tree on trial, as A/B updaters keep a new system: a
// start counter on disk and a mark of success. The rules live in files named
// for them: the tries (trial_tries.cpp), the judgement of a start that finds
// none left or a roll-back's journal (trial_judgement.cpp), the proof of the
// old version (trial_proof.cpp), the journal (trial_journal.cpp), the locks
// and the old version's own folder (trial_locks.cpp), the texts shown
// (trial_texts.cpp) and the running process's part (trial.cpp).
//
// The install writes TRIAL into the new tree before it becomes app/, holding
// the tries the tree gets (kTrialTries). A start of a tree on trial holds
// installation.lock shared from before it takes its try until it ends (the
// lock the running process keeps for its life), so that no start can judge
// "nobody runs" while another one is between its try and its window. Every
// start of a tree on trial takes one try before anything else (the file
// rewritten synced, under a lock on the tree's folder), once its arguments
// were accepted. The tree leaves its trial (TRIAL removed) once the version
// has been up for kTrialGood in one start with its main loop turning. A start
// that ends without proving the version gives its try back: it handed the
// focus to the profile's running process, an install held the installation,
// it ended at its fatal start-up box for a cause outside the version (a
// folder or lock it could not have, no display), or the user closed the
// window before kTrialGood. A TRIAL that is no regular file, or holds no
// count, has no try left.
//
// A start that finds no try left (the trial's starts died: exited or crashed
// after their window, hung, killed with their installer, cut by a power loss)
// judges only from installation.lock held exclusively, so only when no other
// process of the installation runs or starts, and only with its display open;
// otherwise it runs the version without judging it and leaves the judgement
// to a later start. The judgement is a roll-back that proves the old version
// as the trial proves the new one, kept as a journal that any later start
// finishes:
//   1. failed-version.json names the failed version (told: false);
//   2. ROLLBACK ("proving") is written into app/, synced: from here a start
//      that finds it with nobody holding the installation's locks knows that
//      a proof was cut short, and begins it again;
//   3. the old version starts from app.prev/ (as a copy of its own: app/
//      keeps the tree on trial, whose code finishes the journal, whatever the
//      old program does), with the v1 handover and the failure text (unless
//      that was told already), while the judging start shows that it is going
//      back;
//   4. it must be up within the start bound and then stay up for kTrialGood;
//      the judging start watches it, holding installation.lock and its
//      display;
//   5. proved: ROLLBACK says "proved" (a write that fails changes nothing:
//      the journal still says "proving" and a later start proves again), the
//      failed tree leaves its trial, and once the old version has ended (its
//      process still runs from app.prev/) the trees are swapped, with the
//      lock held exclusively, and the failed tree (now app.prev/) is removed;
//   6. failed (it could not be started, ended by itself before it was up,
//      was not up within the bound and was killed, or died before
//      kTrialGood): failed-version.json says that both failed (told: false),
//      then the tree on trial stays in app/ with one try (below), ROLLBACK
//      goes, and only then does the start show that both failed, in a box,
//      before it goes on to its window; the record is marked told once the
//      box has been shown.
//   Only an old version that fails itself fails. A proof cut short leaves the
//   journal as it is, for a later start to prove it again: the judging start
//   killed, a power cut, the old version closed cleanly before kTrialGood,
//   ended by a signal of the session (SIGTERM, SIGHUP, SIGINT), at its fatal
//   box for a cause outside it, or while the display was lost or refused new
//   connections.
// No record is final while a whole tree that once ran stands beside it: the
// tree kept after both failed is on a trial of one try, and a start that
// finds it used up (a start of it ended before kTrialGood) goes back to
// app.prev/ and proves the old version again, once per boot (the boot's id
// is kept in failed-version.json).
// A start that cannot write what the trial needs (the try, the record, the
// journal, the installation's lock: a full disk, a read-only installation)
// runs the old version from app.prev/ in its own place without writing
// anything, and says why once; the trial goes on once the disk allows.
// A start that finds ROLLBACK and can hold installation.lock exclusively
// while the old version's own lock is free (so no judge and no old version
// runs) finishes it: "proved" puts the old tree back into app/ (once app.prev/
// is seen to hold a whole tree), removes the failed one and starts the old
// version instead; anything else (whatever ROLLBACK holds or is) is a proof
// cut short, begun again, unless failed-version.json already says that both
// failed, which ends the roll-back as in 6. A start that finds ROLLBACK and
// cannot finish it (a judge or an old version runs, or other processes of the
// installation) runs the old version from app.prev/ in its place, holding
// the old version's lock: the tree in app/ failed its trial. Every step is
// synced, so a kill at any of them leaves app/ a tree whose code knows the
// journal, and app.prev/ the old tree until it has proved itself; a journal
// that no start can change (a read-only installation) never keeps a start
// from its window.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "build_config.h"
#include "runtime/lock_file.h"
#include "runtime/result.h"
#include "runtime/unique_fd.h"
#include "update/install_tree.h"
#include "update/restart.h"
#include "update/session_display.h"

namespace zelvik::update {

#if ZELVIK_TEST_HOOKS
// Test builds: long enough to tell a crash 5 s after the window from a
// version that stays up.
inline constexpr std::chrono::seconds kTrialGood{10};
#else
inline constexpr std::chrono::seconds kTrialGood{60};
#endif

// --- The steps, for the process entry and the tests ------------------------

// Steps told to an observer as each completes (tests stop the process there).
enum class TrialStep {
  kTryWritten,
  kTryCounted,
  kTryTaken,         // the try is counted and the tree's folder free: the start goes on
  kRecorded,         // failed-version.json names the failed version
  kJournalWritten,   // app/ROLLBACK says "proving": the old version is started next
  kOldUp,            // the old version is up; its time to prove itself runs
  kProved,           // it stayed up for its proof time: ROLLBACK says "proved"
  kFailedOffTrial,   // the failed tree (app/) is off trial
  kBackSwapped,      // the old version has ended: app/ holds the old tree, app.prev/ the failed one
  kFailedDiscarded,  // the failed tree is gone
  kOldFailed,        // the old version did not prove itself; nothing has changed yet
  kOutcomeRecorded,  // failed-version.json says that both failed, not yet told
  kFailedRestored,   // the tree that was on trial stays in app/, off trial, ROLLBACK gone
};
using TrialObserver = std::function<void(TrialStep)>;

// The name of a step ("old-failed", ...), for the test hooks.
std::string_view trial_step_name(TrialStep step);

struct TrialTry {
  // kUncounted: on trial, but the try could not be written (`error`).
  enum class Kind { kNotOnTrial, kOnTrial, kUsedUp, kUncounted };
  Kind kind = Kind::kNotOnTrial;
  UniqueFd tree;       // the running tree's folder, while on trial or used up
  int tries_left = 0;  // after this start's try
  std::string error;
};

// Takes one try when the tree in layout.root/app is the one of `executable`
// (the same file) and on trial. A TRIAL that is not a regular file holding a
// count of tries counts as none left. A try that cannot be written is
// kUncounted, not an error.
Result<TrialTry> take_try(const InstallLayout& layout, const std::filesystem::path& executable,
                          const TrialObserver& observer = {});

// Gives the try of `trial` back.
Result<void> give_back_try(const TrialTry& trial);

// Takes the tree out of its trial.
Result<void> end_trial_of(const TrialTry& trial);

struct RolledBack {
  std::string failed_version;
  std::string old_version;
};

// The installation.lock the old version takes while it is proved: started
// from app.prev/, it is a copy of its own, with its own updates folder beside
// `updates_folder`.
std::filesystem::path old_version_lock(const InstallLayout& layout,
                                       const std::filesystem::path& updates_folder);

// For an install or anything else that replaces or removes app.prev/: the
// old version's lock held exclusively (none when no old version ever ran
// from app.prev/), or false when an old version runs from there.
Result<std::optional<LockFile>> hold_old_version_lock(const InstallLayout& layout,
                                                      const std::filesystem::path& updates_folder);

// The old version's updates folder, once no old version runs from app.prev/
// (it holds nothing but its installation.lock).
void remove_old_version_folder(const InstallLayout& layout,
                               const std::filesystem::path& updates_folder);

// --- A start of a self-updating copy ------------------------------------------

// What a start works with; the process entry fills it from the running
// process, the tests with their own parts.
struct TrialStartEnv {
  InstallLayout layout;
  // The running program's file (/proc/self/exe): when it is no longer app/'s,
  // the tree it was started from has been swapped out.
  std::filesystem::path executable;
  std::filesystem::path updates_folder;  // holds installation.lock
  // An installer handed its installation.lock over (held exclusively for both
  // until this start is up): it is this start's lock, and this start never
  // judges.
  bool handed_lock = false;
  std::vector<std::string> args;  // for the old version
  // Opens the user's display for a judgement (hold_session_display): none
  // when it cannot be opened, and the start then judges nothing.
  std::function<std::optional<DisplayCheck>()> hold_display;
  // This boot's id: a tree kept after both versions failed goes back to
  // app.prev/ once per boot.
  std::string boot_id;
  // Starts the old version (start_process).
  std::function<Result<StartOutcome>(const StartRequest&)> start;
  // Waits for the old version's end (wait_for_child).
  std::function<std::optional<ProcessEnd>(pid_t, std::optional<std::chrono::milliseconds>)> wait;
  // Runs `work` while showing `text` (titled `title`): the old version's
  // start. Without it, `work` runs alone.
  std::function<void(const std::string& title, const std::string& text,
                     const std::function<void()>& work)>
      while_starting;
  // How long the old version must stay up to prove itself.
  std::chrono::milliseconds proof_time = kTrialGood;
  TrialObserver observer;
  std::chrono::milliseconds lock_wait{5000};
};

struct TrialStart {
  enum class Next {
    kRun,      // go on with the start
    kRestart,  // app/ holds another tree now: its program starts instead
    kEnd,      // a roll-back's proof is over: this process ends with 0
    kFatal,    // show `fatal` and end
    // The tree in app/ failed its trial and its roll-back cannot be finished
    // now: the old version's program in app.prev/ starts in this process's
    // place, holding `old_lock` (shared) so that nothing replaces its tree.
    kRunOld,
  };
  Next next = Next::kRun;
  bool on_trial = false;  // this start took a try: `taken` holds it
  TrialTry taken;
  std::optional<std::string> fatal;
  // installation.lock held shared, kept for the life of the process (none
  // without a trial, or with a handed lock).
  std::optional<LockFile> lock;
  // kRunOld: the old version's installation.lock, held shared.
  std::optional<LockFile> old_lock;
  // Shown in a box before the start goes on (that both versions failed, or
  // that there was nothing to go back to): failed-version.json is marked told
  // only once it has been shown (claim_trial_notice).
  std::optional<std::string> notice;
  // The trial could not write what it needs: said once (trial.cpp) before
  // the version this start runs.
  std::optional<std::string> write_refused;
};

// The start of a tree on trial, up to its try, or with none left its
// judgement; a copy not on trial costs a few calls.
TrialStart run_trial_start(const TrialStartEnv& env);

// --- The running process -----------------------------------------------------

// Process entry, after take_restart_handover and before anything else:
// run_trial_start for this process. A restart, the old version started in
// this process's place or the end after a roll-back happen here (the function
// does not return); a fatal text or a notice is the caller's to show. Only a
// self-updating copy in the install layout is ever on trial.
TrialStart begin_trial_start();

// The right to show the start's notice: held by one start at a time (a lock
// on failed-version.json), and only while the notice is still untold.
class NoticeClaim {
 public:
  explicit NoticeClaim(LockFile lock) : lock_(std::move(lock)) {}
  // The box was shown: the notice is not shown again.
  void shown();

 private:
  LockFile lock_;
};

// The claim, or none when another start shows the notice now, or it was told
// meanwhile.
std::optional<NoticeClaim> claim_trial_notice();

// What this start said on standard error about its trial or a roll-back
// before the log was open, once, for the log.
std::vector<std::string> take_trial_reports();

// The installation.lock this start took shared for its trial, once: the
// process keeps it as its installation lock.
std::optional<LockFile> take_trial_install_lock();

// This start ends without proving the version: its try is given back.
void give_back_trial_try();

// True when this process runs a tree on trial that has not left it.
bool on_trial();

// The version has proved itself: the running tree leaves its trial. Blocking
// (a file removed and its folder synced); done once.
void end_trial();

}  // namespace zelvik::update
