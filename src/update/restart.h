// Restarting the shell after an update, and knowing that the started process
// came up.
//
// The installing process starts the executable with three descriptors handed
// over and ZELVIK_RESTART_HANDOVER=v2 (or v1) in its environment:
//   3  installation.lock: the installer's own open file, so the exclusive lock
//      on it is held by both processes until the new one is up, and no other
//      process of the installation can start while the outcome is open;
//   4  one end of a stream socket: with v2 the new process writes
//      "progress <step>\n" as each step of its start is done (its instance
//      lock taken, the application built, ...), and with either version
//      "up\n" once it holds its instance lock and has built its main window;
//   5  the installer's standard error. Until it is up, the new process's
//      standard error (the dynamic loader's messages included) goes to a
//      memory file that the installer reads when the start fails.
// A v2 installer gives up on a start that reports nothing for kSilenceLimit
// or is not up within kWholeStartLimit: slow is not hung, silence is. A v1
// installer reads "up", and one line besides: a start that ends at its fatal
// start-up box for a cause outside the version (its arguments, its display,
// a folder or lock it cannot have) writes "progress fatal-box-outside" with
// either version, so that the start that judges an old version (update/
// trial.h) does not count that end as the version's own. A v1 reader that
// does not know the line judges the process by its end, as it would have.
// When the started process is the old version put back after a failed start,
// ZELVIK_RESTART_NOTICE holds the text it shows the user once its window is up.
// The installing process is always the older version: every later version must
// keep answering both versions of this protocol.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "runtime/lock_file.h"
#include "runtime/result.h"

namespace zelvik::update {

inline constexpr std::string_view kHandoverVariable = "ZELVIK_RESTART_HANDOVER";
inline constexpr std::string_view kNoticeVariable = "ZELVIK_RESTART_NOTICE";
// Only "up" is written.
inline constexpr std::string_view kHandoverV1 = "v1";
// Progress lines, then "up".
inline constexpr std::string_view kHandoverV2 = "v2";
inline constexpr int kHandedLockFd = 3;
inline constexpr int kReportFd = 4;
inline constexpr int kHandedStderrFd = 5;
inline constexpr std::string_view kUpLine = "up\n";
inline constexpr std::string_view kProgressPrefix = "progress ";
// The fatal start-up box, when its cause is the version's own (the
// application cannot be built) and when it lies outside the version.
inline constexpr std::string_view kFatalBoxStep = "fatal-box";
inline constexpr std::string_view kOutsideFatalBoxStep = "fatal-box-outside";
// A step's name: at most this long, letters, digits and '-'.
inline constexpr std::size_t kMaxStepName = 32;
#if ZELVIK_TEST_HOOKS
// Test builds: shorter bounds, so that the tests of a silent start stay short
// (still generous for a sanitizer build's real start on a loaded machine).
inline constexpr std::chrono::seconds kSilenceLimit{20};
inline constexpr std::chrono::seconds kWholeStartLimit{90};
#else
// The longest silence between two reports of a starting process.
inline constexpr std::chrono::seconds kSilenceLimit{30};
// The longest whole start, however steadily it reports.
inline constexpr std::chrono::seconds kWholeStartLimit{180};
#endif
// The started process's own judgement of its start comes this much after the
// installer's, so that the installer's text is the one the user reads.
inline constexpr std::chrono::seconds kOwnLimitMargin{5};

// --- The started process --------------------------------------------------

// Process entry, before any other thread exists: takes the handover out of
// the environment (both variables are removed, so processes started later
// never see them) and marks its descriptors close-on-exec. Without the
// variable, or with descriptors that are not what the protocol says, there
// is no handover and descriptors 3 to 5 are left alone. Every other
// descriptor this process was started with (a lock a start handed across
// its exec, update/trial.h) is marked close-on-exec too: it stays open here
// and never reaches the processes this one starts.
void take_restart_handover();

// Once it is known whether this start is a trial (update/trial.h): watches
// the start from a thread of its own until it is up. With a handover, the
// handed installation.lock is turned to shared as soon as the installer is
// gone (killed while it waited), or `whole` after the start: an orphan never
// keeps the installation's other starts out. With `end_if_late`, a start that
// reports no step for `silence`, or is not up within `whole`, ends the
// process with exit code 1: a hung start on trial counts as a failed one.
void watch_start(bool end_if_late,
                 std::chrono::milliseconds silence = kSilenceLimit + kOwnLimitMargin,
                 std::chrono::milliseconds whole = kWholeStartLimit + kOwnLimitMargin);

// A step of the start is done: reported to a v2 installer, and to the watch.
// `step` follows the rule of kMaxStepName.
void report_progress(std::string_view step);

// True when an installer handed over its installation.lock and it is the
// file at `lock_path` (nothing is taken).
bool has_handed_install_lock(const std::filesystem::path& lock_path);

// The handed-over installation.lock, when it is the file at `lock_path`;
// otherwise the handed descriptor is closed and the result is none.
std::optional<LockFile> take_handed_install_lock(const std::filesystem::path& lock_path);

// The start shows its fatal start-up text and ends once the user closes it:
// reported as the step kFatalBoxStep, or kOutsideFatalBoxStep when `outside`
// (then with v1 as well), and the watch no longer ends the process while the
// text is read (a handed lock still turns shared at its bound).
void report_fatal_box(bool outside);

// Once the main window is built: standard error back to the installer's,
// "up" written and the socket closed. True when there was a handover to
// answer (the caller then turns its installation lock back to shared).
bool report_started();

// The text the installer left for this process to show, once.
std::optional<std::string> take_restart_notice();

// --- The installing process -----------------------------------------------

// The arguments this process was started with (without the program path).
std::vector<std::string> own_arguments();

struct StartRequest {
  std::filesystem::path executable;
  std::vector<std::string> args;  // without the program path
  int install_lock_fd = -1;       // this process's installation.lock, locked exclusively
  std::optional<std::string> notice;
  std::string_view protocol = kHandoverV2;
  // The longest silence between reports (v1: between the start and "up").
  std::chrono::milliseconds silence = kSilenceLimit;
  std::chrono::milliseconds whole = kWholeStartLimit;
  // A process past a bound is killed; otherwise it is left running.
  bool kill_when_late = true;
};

struct StartOutcome {
  enum class Kind { kUp, kEnded, kLate };
  Kind kind = Kind::kUp;
  // What went wrong, with the last lines the process wrote to its standard
  // error; empty when it is up.
  std::string text;
  // kEnded: its exit code, or the signal that ended it (-1 and 0 otherwise).
  int exit_code = -1;
  int signal = 0;
  // kEnded: it said that it ends at its fatal box for a cause outside the
  // version (kOutsideFatalBoxStep).
  bool outside_end = false;
  // kUp, and kLate when it was left running: the process, a child of this
  // one, for wait_for_child.
  pid_t pid = -1;
};

// How a child process ended: its exit code, or the signal that ended it
// (-1 and 0 when that is not known).
struct ProcessEnd {
  int exit_code = -1;
  int signal = 0;
};

// Starts the executable with the handover and waits until it reports "up"
// (it runs on), ends, or is past a bound. Everything it wrote before it was
// up is passed on to this process's standard error as well. Fails only when
// the process cannot be started.
Result<StartOutcome> start_process(const StartRequest& request);

// start_process, with anything but "up" as the error text.
Result<void> start_and_confirm(const StartRequest& request);

// Waits for the end of `pid`, a child of this process that start_process
// left running: how it ended, or none when it still runs after `limit`
// (without a limit, as long as it runs).
std::optional<ProcessEnd> wait_for_child(pid_t pid, std::optional<std::chrono::milliseconds> limit);

}  // namespace zelvik::update
