// A freshly installed tree on trial, as A/B updaters keep a new system: a
// start counter on disk and a mark of success.
//
// The install writes TRIAL into the new tree before it becomes app/, holding
// the tries the tree gets (kTrialTries). A start of a tree on trial holds
// installation.lock shared from before it takes its try until it ends (the
// lock the running process keeps for its life), so that no start can judge
// "nobody runs" while another one is between its try and its window. Every
// start of a tree on trial takes one try before anything else (the file
// rewritten synced, under a lock on the tree's folder). The tree leaves its
// trial (TRIAL removed) once the version has been up for kTrialGood in one
// start with its main loop turning. A start that ends without proving the
// version gives its try back: it handed the focus to the profile's running
// process, an install held the installation, or the user closed the window
// before kTrialGood. A TRIAL that is no regular file, or holds no count, has
// no try left.
//
// A start that finds no try left (the trial's starts died: exited or crashed
// after their window, hung, killed with their installer, cut by a power loss)
// judges only from installation.lock held exclusively, so only when no other
// process of the installation runs or starts; otherwise it runs the version
// without judging it and leaves the judgement to a later start. It takes the
// failed tree off its trial, swaps app.prev/ back into app/ and starts the old
// version, which shows why. Only once the old version is up is the failed
// tree (now app.prev/) removed; when the old version does not start either,
// the failed tree goes back into app/, off trial, and the start says that
// both failed: the only tree that starts is never thrown away.
//
// Every step is synced, so a kill at any of them leaves app/ a whole tree:
// before the swap the tree on trial (its count right or one lower), after it
// the old tree with the failed one kept beside it as app.prev/ until the old
// version is up.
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
  kBackSwapped,      // app/ holds the old tree, app.prev/ the failed one
  kFailedOffTrial,   // the failed tree (app.prev/) is off trial
  kFailedDiscarded,  // the old version is up: the failed tree is gone
  kFailedRestored,   // the old version did not start: the failed tree is app/ again
};
using TrialObserver = std::function<void(TrialStep)>;

struct TrialTry {
  enum class Kind { kNotOnTrial, kOnTrial, kUsedUp };
  Kind kind = Kind::kNotOnTrial;
  UniqueFd tree;       // the running tree's folder, while on trial or used up
  int tries_left = 0;  // after this start's try
};

// Takes one try when the tree in layout.root/app is the one of `executable`
// (the same file) and on trial. A TRIAL that is not a regular file holding a
// count of tries counts as none left.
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

// With installation.lock held exclusively, after the tries were used up:
// app.prev/ swapped back into app/, and the failed tree, now app.prev/, off
// its trial. It stays there until the old version has shown that it starts
// (a kill before that leaves it too: recover_trees keeps it).
// Fails when app/ is no longer the tree of `trial` (another start went back
// already), or when there is no tree to go back to (the trial then ends: the
// tree stays).
Result<RolledBack> swap_back_trial(const InstallLayout& layout, const TrialTry& trial,
                                   const TrialObserver& observer = {});

// The old version came up: the failed tree (app.prev/) goes.
void discard_failed_tree(const InstallLayout& layout, const TrialObserver& observer = {});

// The old version did not start: the failed tree goes back into app/ (off
// trial), the old one back to app.prev/.
Result<void> restore_failed_tree(const InstallLayout& layout, const TrialObserver& observer = {});

// The text the old version shows after a roll-back at start (within "Không
// cài được cập nhật: {}").
std::string trial_failed_text(const RolledBack& back);

// The text when the old version did not start either (within "Không cài được
// cập nhật: {}"), with its reason.
std::string both_failed_text(const RolledBack& back, const std::string& old_failure);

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
  // Starts the old version after a swap back (start_process).
  std::function<Result<StartOutcome>(const StartRequest&)> start;
  TrialObserver observer;
  std::chrono::milliseconds lock_wait{5000};
};

struct TrialStart {
  enum class Next {
    kRun,      // go on with the start
    kRestart,  // app/ holds another tree now: its program starts instead
    kEnd,      // the old version runs now: this process ends with 0
    kFatal,    // show `fatal` and end
  };
  Next next = Next::kRun;
  bool on_trial = false;  // this start took a try: `taken` holds it
  TrialTry taken;
  std::optional<std::string> fatal;
  // installation.lock held shared, kept for the life of the process (none
  // without a trial, or with a handed lock).
  std::optional<LockFile> lock;
};

// The start of a tree on trial, up to its try, or with none left its
// judgement; a copy not on trial costs a few calls.
TrialStart run_trial_start(const TrialStartEnv& env);

// --- The running process -----------------------------------------------------

// Process entry, after take_restart_handover and before anything else:
// run_trial_start for this process. A restart or the end after a roll-back
// happen here (the function does not return); a fatal text is the caller's
// to show. Only a self-updating copy in the install layout is ever on trial.
TrialStart begin_trial_start();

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
