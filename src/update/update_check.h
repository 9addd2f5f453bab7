// The update check: the managed UpdateState, one check per process
// (`checking`) and per installation (download.lock, tried, never waited
// for), the feed, the download and its verification, the pending update and
// the outcome dialogs of the interactive and the silent mode.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/lock_file.h"
#include "runtime/poison_mutex.h"
#include "runtime/result.h"
#include "update/feed_client.h"
#include "update/install_tree.h"
#include "update/release_file.h"

namespace zelvik::update {

inline constexpr std::string_view kLogTarget = "zelvik_native_shell_lib::app_update";
inline constexpr std::string_view kBusyText =
    "Zelvik đang kiểm tra hoặc tải cập nhật. Bạn có thể tiếp tục làm việc.";
inline constexpr std::string_view kOtherWindowText =
    "Một cửa sổ Zelvik khác đang xử lý cập nhật. Hãy kiểm tra tại cửa sổ đó.";
inline constexpr std::string_view kNotSelfUpdatingText =
    "Bản Zelvik này không được cài theo cách tự cập nhật được (ví dụ bản cài từ gói của hệ "
    "thống), nên không tự tải cập nhật. Hãy cập nhật Zelvik theo cách bạn đã cài nó.";
inline constexpr std::string_view kStatePoisoned = "Update state poisoned";

// A downloaded, verified update not yet installed. Copies share the sealed
// file that holds its bytes; none of them is in the heap.
struct PendingUpdate {
  Release update;
  std::shared_ptr<const ReleaseFile> file;
  // The same version failed to start here before (update/failed_version.h):
  // the question says so.
  bool failed_before = false;
};

struct UpdateState {
  PoisonMutex pending_lock;
  std::optional<PendingUpdate> pending;  // guarded by pending_lock
  std::atomic<bool> checking{false};
};

// How one check runs.
struct CheckRun {
  bool interactive = false;
};

// What a check needs from the shell.
struct UpdateHost {
  UpdaterConfig config;
  // None: this copy was not installed in the self-updating layout.
  std::optional<InstallLayout> layout;
  std::function<Result<std::filesystem::path>()> updates_dir;
  std::function<boost::asio::awaitable<void>(std::string)> show_message;
  // The install step, with the held download.lock (closed before a restart).
  std::function<boost::asio::awaitable<Result<void>>(PendingUpdate, LockFile&)> install;
};

// "Bạn đang dùng Zelvik App {}. Chưa có phiên bản mới."
std::string no_update_text(std::string_view version);
// "Chưa cập nhật được Zelvik.\n{}\n\nBạn vẫn có thể tiếp tục sử dụng và thử lại sau."
std::string failed_text(std::string_view error);
// "Không cài được cập nhật: {}"
std::string install_failed_text(std::string_view error);

// One whole check; every outcome ends in a dialog or nothing, failures in one
// Warn record "Desktop update: ...".
boost::asio::awaitable<void> run_update_check(std::shared_ptr<UpdateState> state,
                                              std::shared_ptr<UpdateHost> host, bool interactive);

// The check behind run_update_check: success, or an error text.
boost::asio::awaitable<Result<void>> check_and_download(std::shared_ptr<UpdateState> state,
                                                        std::shared_ptr<UpdateHost> host,
                                                        CheckRun& run);

// Tells the user of a roll-back, once: the text the process that went back
// handed over (`handed`), else the one a roll-back left in the updates folder
// that was never shown (the process that went back was killed before the old
// version was up). Shown as the silent check shows its texts, alone.
boost::asio::awaitable<void> tell_roll_back(std::shared_ptr<UpdateHost> host,
                                            std::optional<std::string> handed);

// The schedule's first step, on the blocking pool: what an install or a
// roll-back cut short by a kill left beside app/ is put in order (this
// process holds installation.lock, so none runs), and so are the temporary
// files of records in the updates folder whose writers were killed. Nothing
// for a copy outside the self-updating layout.
boost::asio::awaitable<void> put_installation_in_order(std::shared_ptr<UpdateHost> host);

// put_installation_in_order, then a check 30 s after it starts, then
// 21,600 s after the end of each check.
boost::asio::awaitable<void> update_schedule_task(std::shared_ptr<UpdateState> state,
                                                  std::shared_ptr<UpdateHost> host);

}  // namespace zelvik::update
