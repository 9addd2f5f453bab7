// The installed form of the shell on Linux, and how an update replaces it.
//
//   <root>/app/            the running tree: the executable, webext/, VERSION
//                          and the marker file that allows self-update; while
//                          a fresh update is on trial, the TRIAL marker too
//   <root>/app.prev/       the tree before the last update (rollback)
//   <root>/app.staging-*   an update being unpacked (holding the STAGED
//                          marker), or, after the swap, the tree it replaced
//   <root>/app.old-*       a tree being removed
//
// The executable's path never changes across versions, so launchers and the
// installation key stay the same. An update unpacks into a fresh staging
// folder beside app/, marked STAGED and TRIAL from the start, checks and syncs
// it, and swaps it with app/ in one renameat2(RENAME_EXCHANGE): at every
// moment app/ holds a complete tree, and a new tree is on trial from the
// moment it is app/ (update/trial.h). Only then does the replaced tree (now
// the unmarked staging folder) become app.prev, without a TRIAL marker of its
// own: it ran the install, so it has proved itself. A process killed at any
// step leaves either app.prev holding the tree before the update, or an
// unmarked staging folder holding it, which recover_trees makes app.prev.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"
#include "update/archive.h"

namespace zelvik::update {

inline constexpr std::string_view kAppDir = "app";
inline constexpr std::string_view kPrevDir = "app.prev";
inline constexpr std::string_view kExecutableName = "zelvik_app";
inline constexpr std::string_view kExtensionPath = "webext/libzelvik_webext.so";
inline constexpr std::string_view kVersionFile = "VERSION";
inline constexpr std::string_view kSelfUpdateMarker = "SELF_UPDATE";
// In a staging folder: the tree there has not replaced app/.
inline constexpr std::string_view kStagedMarker = "STAGED";
// In a tree: the tree is on trial, and the file holds its tries left.
inline constexpr std::string_view kTrialMarker = "TRIAL";
// The tries a fresh tree gets: the start by the install and one more.
inline constexpr int kTrialTries = 2;
// The tries of a tree kept in app/ after both it and the old version failed
// (update/trial.h): a start of it that ends early sends the next one back to
// app.prev/.
inline constexpr int kKeptTries = 1;
// In app/: the tree on trial ran out of tries and a roll-back is under way
// (update/trial.h): the old version, in app.prev/, is being proved
// (kRollbackProving; anything else in its place reads the same) or has
// proved itself and goes back into app/ once it has ended (kRollbackProved).
// In app.prev/ beside an app/ neither on trial nor in a roll-back (left by a
// kill after the old tree went back into app/): the failed tree, to be
// removed.
inline constexpr std::string_view kRollbackMarker = "ROLLBACK";
inline constexpr std::string_view kRollbackProving = "proving\n";
inline constexpr std::string_view kRollbackProved = "proved\n";

struct InstallLayout {
  std::filesystem::path root;        // holds app/
  std::filesystem::path executable;  // <root>/app/<executable name>
};

// The layout of a copy whose canonical executable path is `executable`: it
// must be <root>/app/zelvik_app with the marker beside it, outside /usr.
// None for any other copy (the build tree, a distribution package, a tree
// without the marker): such a copy never updates itself.
std::optional<InstallLayout> detect_layout(const std::filesystem::path& executable);

// The layout of the running copy: from the path it was started by (so that
// a start whose tree was swapped away or removed meanwhile still finds app/),
// else from the running program's own path.
std::optional<InstallLayout> running_layout();

// Checks an unpacked tree: the executable is a regular, executable ELF file
// for this build's architecture, the web-process extension is present, the
// version file names `version` and the self-update marker is there.
Result<void> check_tree(const std::filesystem::path& tree, std::string_view version);

enum class InstallStep { Unpacked, Checked, Synced, Swapped, Unmarked, PrevCleared, PrevKept };

// Puts in order what an install or a roll-back cut short left beside app/: a
// staging folder still marked STAGED (an update that never replaced app/) is
// removed; an unmarked one holding a tree (the tree app/ replaced) becomes
// app.prev, without a TRIAL or ROLLBACK marker; an app.prev marked ROLLBACK
// beside an app/ neither on trial nor holding a journal (the failed tree of
// a roll-back whose old version proved itself, kept by a kill before it was
// removed) is removed, and beside one that is, the marker alone goes (app.prev
// is the tree to go back to); an app.prev on trial (left so by earlier
// versions' roll-backs) is kept, off trial; app.old-* folders are removed,
// and a STAGED marker left in app/ goes. An app.prev that is no real folder
// (a link, a file) is never looked into. With `updates_folder` (the
// installation's), the updates folder of an old version that ran from
// app.prev/ goes too once nothing holds it and app/ holds no journal. Only
// while no install or roll-back runs: the caller holds installation.lock.
void recover_trees(const std::filesystem::path& root,
                   const std::filesystem::path& updates_folder = {});

// Unpacks `archive` (already verified) into a staging folder, marks it on
// trial, checks and syncs it, and swaps it in place of app/, keeping the old
// tree as app.prev. On failure app/ is the tree it was before. `observer` is
// told each step as it completes (tests stop the process there).
Result<void> install_archive(const InstallLayout& layout, const ReleaseFile& archive,
                             std::string_view version, const ExtractLimits& limits = {},
                             const std::function<void(InstallStep)>& observer = {});

// Puts app.prev back in place of app/ (after the new version failed to
// start) and removes the tree it replaced.
Result<void> roll_back(const InstallLayout& layout);

// True when `dir` is a real folder (not a link to one) holding an installed
// tree (the executable and the marker, regular files). Nothing outside the
// installation is ever taken for one of its trees.
bool holds_tree(const std::filesystem::path& dir);

// True when `dir` holds a whole tree that can start: holds_tree, an
// executable ELF program for this machine and the web-process extension
// (regular files, none reached through a link). A tree without its VERSION
// runs all the same (it is named without it).
bool holds_whole_tree(const std::filesystem::path& dir);

// Moves `dir` out of the way under a fresh app.old-* name in `root` and
// removes it; a kill leaves an app.old-* folder that recover_trees removes.
void discard_tree(const std::filesystem::path& root, const std::filesystem::path& dir);

// Swaps the entries `a` and `b` of `root` in one step and syncs `root`.
Result<void> exchange_entries(const std::filesystem::path& root, const std::string& a,
                              const std::string& b);

// The text when the file system cannot swap folders atomically.
std::string no_exchange_text(const std::filesystem::path& root, int err);

}  // namespace zelvik::update
