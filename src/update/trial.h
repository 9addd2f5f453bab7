// A freshly installed tree on trial, as A/B updaters keep a new system: a
// start counter on disk and a mark of success.
//
// The install writes TRIAL into the new tree before it becomes app/, holding
// the tries the tree gets (kTrialTries). Every start of a tree on trial takes
// one try before anything else (the file rewritten synced, under a lock on
// the tree's folder). The tree leaves its trial (TRIAL removed) once the
// version has been up for kTrialGood with its main loop turning, or at a
// clean exit before that. A start that finds no try left (the trial's starts
// died: exited or crashed after their window, hung, killed with their
// installer, cut by a power loss) swaps app.prev/ back into app/, removes the
// failed tree and starts the old version, which shows why. A start that ends
// without running the version (it handed the focus to the profile's running
// process, or an install held the installation) gives its try back.
//
// Every step is synced, so a kill at any of them leaves app/ a tree that
// starts: before the swap the tree on trial (its count right or one higher),
// after it the old tree (recover_trees removes the failed one left in
// app.prev/).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "build_config.h"
#include "runtime/result.h"
#include "runtime/unique_fd.h"
#include "update/install_tree.h"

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
enum class TrialStep { kTryWritten, kTryCounted, kBackSwapped, kFailedDiscarded };
using TrialObserver = std::function<void(TrialStep)>;

struct TrialTry {
  enum class Kind { kNotOnTrial, kOnTrial, kUsedUp };
  Kind kind = Kind::kNotOnTrial;
  UniqueFd tree;       // the running tree's folder, while on trial or used up
  int tries_left = 0;  // after this start's try
};

// Takes one try when the tree in layout.root/app is the one of `executable`
// (the same file) and on trial. A TRIAL file that does not hold a count of
// tries counts as none left.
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

// After the tries were used up, with installation.lock held exclusively:
// app.prev/ back into app/ and the failed tree removed. Fails when app/ is
// no longer the tree of `trial` (another start went back already), or when
// there is no tree to go back to (the trial then ends: the tree stays).
Result<RolledBack> roll_back_trial(const InstallLayout& layout, const TrialTry& trial,
                                   const TrialObserver& observer = {});

// The text the old version shows after a roll-back at start (within "Không
// cài được cập nhật: {}").
std::string trial_failed_text(const RolledBack& back);

// --- The running process -----------------------------------------------------

struct TrialStart {
  bool on_trial = false;
  // Set when the start must end here (after a roll-back whose old version did
  // not come up): the text to show.
  std::optional<std::string> fatal;
};

// Process entry, after take_restart_handover and before anything else: the
// try of a tree on trial, or, with none left, the roll-back and the start of
// the old version, after which this process ends with 0 (the function does
// not return). Only a self-updating copy in the install layout is ever on
// trial.
TrialStart begin_trial_start();

// This start ends without running the version: its try is given back.
void give_back_trial_try();

// True when this process runs a tree on trial that has not left it.
bool on_trial();

// The version has proved itself: the running tree leaves its trial. Blocking
// (a file removed and its folder synced); done once.
void end_trial();

}  // namespace zelvik::update
