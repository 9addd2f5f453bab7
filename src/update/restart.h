// Restarting the shell after an update, and knowing that the started process
// came up.
//
// The installing process starts the executable with three descriptors handed
// over and ZELVIK_RESTART_HANDOVER=v1 in its environment:
//   3  installation.lock: the installer's own open file, so the exclusive lock
//      on it is held by both processes until the new one is up, and no other
//      process of the installation can start while the outcome is open;
//   4  one end of a stream socket: the new process writes "up\n" on it once it
//      holds its instance lock and has built its main window;
//   5  the installer's standard error. Until it is up, the new process's
//      standard error (the dynamic loader's messages included) goes to a
//      memory file that the installer reads when the start fails.
// When the started process is the old version put back after a failed start,
// ZELVIK_RESTART_NOTICE holds the text it shows the user once its window is up.
// The installing process is always the older version: every later version must
// keep answering this protocol.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/lock_file.h"
#include "runtime/result.h"

namespace zelvik::update {

inline constexpr std::string_view kHandoverVariable = "ZELVIK_RESTART_HANDOVER";
inline constexpr std::string_view kNoticeVariable = "ZELVIK_RESTART_NOTICE";
inline constexpr std::string_view kHandoverVersion = "v1";
inline constexpr int kHandedLockFd = 3;
inline constexpr int kReportFd = 4;
inline constexpr int kHandedStderrFd = 5;
inline constexpr std::string_view kUpLine = "up\n";
// How long the installer waits for the started process to come up.
inline constexpr std::chrono::seconds kStartLimit{30};

// --- The started process --------------------------------------------------

// Process entry, before any other thread exists: takes the handover out of
// the environment (both variables are removed, so processes started later
// never see them) and marks its descriptors close-on-exec. Without the
// variable, or with descriptors that are not what the protocol says, there
// is no handover and descriptors 3 to 5 are left alone.
void take_restart_handover();

// The handed-over installation.lock, when it is the file at `lock_path`;
// otherwise the handed descriptor is closed and the result is none.
std::optional<LockFile> take_handed_install_lock(const std::filesystem::path& lock_path);

// Once the main window is built: standard error back to the installer's,
// "up" written and the socket closed. True when there was a handover to
// answer (the caller then turns its installation lock back to shared).
bool report_started();

// The text the installer left for this process to show, once.
std::optional<std::string> take_restart_notice();

// --- The installing process -----------------------------------------------

struct StartRequest {
  std::filesystem::path executable;
  std::vector<std::string> args;  // without the program path
  int install_lock_fd = -1;       // this process's installation.lock, locked exclusively
  std::optional<std::string> notice;
  std::chrono::milliseconds limit = kStartLimit;
};

// Starts the executable with the handover and waits until it reports "up"
// (success: it runs on), ends, or stays silent past the limit (it is then
// killed). The error text says which, with the last lines the process wrote
// to its standard error. Everything it wrote before it was up is passed on to
// this process's standard error as well.
Result<void> start_and_confirm(const StartRequest& request);

}  // namespace zelvik::update
