/*
 * Runs the desktop update check as asio coroutines and pushes feed queries, record reads and
 * downloads onto the blocking pool. run_update_check allows one check per process through
 * UpdateState::checking. check_and_download then allows one per installation by trying
 * download.lock without waiting, and either reuses a stored pending update or asks the feed,
 * downloads, stores the result under pending_lock and hands it to the host's install step.
 * update_schedule_task first puts killed installs in order, then loops checks forever.
 * tell_roll_back shows a roll-back notice at most once by marking its record told.
 */
#include "update/update_check.h"

// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>

#include "runtime/atomic_file.h"
#include "runtime/log.h"
#include "update/async_steps.h"
#include "update/failed_version.h"

namespace zelvik::update {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kFirstCheck{30};
// 21600 s is six hours, counted from the end of each check, so a slow download pushes later checks
// back.
constexpr std::chrono::seconds kBetweenChecks{21600};

// Keeps `checking` set for the life of one check, however it ends.
struct CheckingFlag {
  std::atomic<bool>& flag;
  // Clearing the flag in the destructor releases it on every exit path, including early co_returns
  // and exceptions, so one failed check never blocks all later ones.
  ~CheckingFlag() { flag.store(false); }
};

}  // namespace

std::string no_update_text(std::string_view version) {
  return "Bạn đang dùng Zelvik App " + std::string(version) + ". Chưa có phiên bản mới.";
}

std::string failed_text(std::string_view error) {
  return "Chưa cập nhật được Zelvik.\n" + std::string(error) +
         "\n\nBạn vẫn có thể tiếp tục sử dụng và thử lại sau.";
}

std::string install_failed_text(std::string_view error) {
  return "Không cài được cập nhật: " + std::string(error);
}

asio::awaitable<Result<void>> check_and_download(std::shared_ptr<UpdateState> state,
                                                 std::shared_ptr<UpdateHost> host, CheckRun& run) {
  // A copy that did not install itself in the self-updating layout never
  // touches the feed or the disk.
  if (!host->layout) {
    if (run.interactive) {
      auto shown = host->show_message(std::string(kNotSelfUpdatingText));
      co_await std::move(shown);
    }
    co_return ok_result();
  }
  auto dir = host->updates_dir();
  if (!dir) co_return dir.error();
  auto lock = LockFile::open(*dir / "download.lock");
  if (!lock) co_return lock.error();
  // try_exclusive never waits. An error means the lock could not be tried; false means another
  // process holds it, which is reported as kOtherWindowText rather than as a failure.
  auto taken = lock->try_exclusive();
  if (!taken) co_return Error{"Không khoá được download.lock: " + taken.error_text()};
  if (!*taken) {
    if (run.interactive) {
      auto shown = host->show_message(std::string(kOtherWindowText));
      co_await std::move(shown);
    }
    co_return ok_result();
  }

  // The pending update is copied out under pending_lock, so the install below runs without holding
  // the lock. A poisoned lock yields the kStatePoisoned error.
  auto pending = state->pending_lock.with(
      std::string(kStatePoisoned),
      [&]() -> Result<std::optional<PendingUpdate>> { return state->pending; });
  if (!pending) co_return pending.error();
  if (*pending) {
    // The feed is not asked again while an update waits; the menu offers it.
    if (!run.interactive) co_return ok_result();
    auto installing = host->install(**pending, *lock);
    co_return co_await std::move(installing);
  }

  // Copied so the blocking-pool lambda owns its config instead of referring into the shared host.
  const UpdaterConfig config = host->config;
  auto checked_job = blocking<std::optional<Release>>([config] { return check_feed(config); });
  auto checked = co_await std::move(checked_job);
  if (!checked) co_return checked.error();
  if (!*checked) {
    if (run.interactive) {
      auto shown = host->show_message(no_update_text(config.current_version));
      co_await std::move(shown);
    }
    co_return ok_result();
  }
  const Release release = **checked;
  // A release that failed to start here is not offered again by the
  // schedule until the feed announces another version; the menu still
  // offers it, saying so.
  const fs::path folder = *dir;
  auto failed_job = blocking<std::optional<FailedVersion>>(
      [folder]() -> Result<std::optional<FailedVersion>> { return read_failed_version(folder); });
  auto failed = co_await std::move(failed_job);
  // An unreadable or absent record counts as not failed before, so a read error never stops the
  // check.
  const bool failed_before =
      failed && *failed && names_same_version((*failed)->version, release.version);
  // An interactive check still downloads the release and carries failed_before into PendingUpdate.
  if (failed_before && !run.interactive) {
    log::info(kLogTarget, "Desktop update: " + release.version +
                              " is not offered again: it did not start here before");
    co_return ok_result();
  }
  auto download_job = blocking<std::shared_ptr<const ReleaseFile>>(
      [config, release] { return download_release(config, release); });
  auto file = co_await std::move(download_job);
  if (!file) co_return file.error();

  PendingUpdate fresh{release, *file, failed_before};
  // Stored before install, so a later silent check finds it pending and skips the feed.
  auto stored =
      state->pending_lock.with(std::string(kStatePoisoned), [&] { state->pending = fresh; });
  if (!stored) co_return stored.error();
  auto installing = host->install(fresh, *lock);
  co_return co_await std::move(installing);
}

asio::awaitable<void> run_update_check(std::shared_ptr<UpdateState> state,
                                       std::shared_ptr<UpdateHost> host, bool interactive) {
  bool expected = false;
  // compare_exchange_strong sets checking only if it was false, so one concurrent check proceeds.
  // The others show kBusyText when interactive and otherwise just return.
  if (!state->checking.compare_exchange_strong(expected, true)) {
    if (interactive) {
      auto shown = host->show_message(std::string(kBusyText));
      co_await std::move(shown);
    }
    co_return;
  }
  // Constructed only after the flag was won, so a caller that lost the race never clears another
  // check's flag.
  CheckingFlag flag{state->checking};
  CheckRun run{interactive};
  auto checking = check_and_download(state, host, run);
  auto result = co_await std::move(checking);
  if (result) co_return;
  const std::string error = result.error_text();
  log::warn(kLogTarget, "Desktop update: " + error);
  if (interactive) {
    auto shown = host->show_message(failed_text(error));
    co_await std::move(shown);
    co_return;
  }
  // A silent check speaks only about an update the user has to decide on.
  auto has_pending = state->pending_lock.with(
      std::string(kStatePoisoned), [&]() -> Result<bool> { return state->pending.has_value(); });
  if (has_pending && *has_pending) {
    // The raw error is shown here, without the failed_text framing used for interactive checks.
    auto shown = host->show_message(error);
    co_await std::move(shown);
  }
}

asio::awaitable<void> tell_roll_back(std::shared_ptr<UpdateHost> host,
                                     std::optional<std::string> handed) {
  const bool self_updating = host->layout.has_value();
  auto dir = host->updates_dir;
  const std::string running = host->config.current_version;
  auto job = blocking<std::optional<std::string>>(
      [self_updating, dir, running, handed]() -> Result<std::optional<std::string>> {
        // Outside the self-updating layout, or without an updates folder, the handed text is shown
        // as is and nothing is marked.
        if (!self_updating) return handed;
        auto folder = dir();
        if (!folder) return handed;
        // A handed text takes precedence and marks the record told, so a later start does not show
        // the stored notice again.
        if (handed) {
          mark_failed_version_told(*folder);
          return handed;
        }
        auto failed = read_failed_version(*folder);
        // A record that both versions failed is told by a start of the
        // version kept, before its window (update/trial.h).
        if (!failed || failed->told || failed->both_failed ||
            names_same_version(failed->version, running)) {
          return std::optional<std::string>();
        }
        mark_failed_version_told(*folder);
        return std::optional<std::string>(failed->notice);
      });
  auto text = co_await std::move(job);
  if (!text || !*text) co_return;
  log::warn(kLogTarget, "Desktop update: " + **text);
  auto shown = host->show_message(**text);
  co_await std::move(shown);
}

asio::awaitable<void> put_installation_in_order(std::shared_ptr<UpdateHost> host) {
  if (!host->layout) co_return;
  const std::filesystem::path root = host->layout->root;
  auto dir = host->updates_dir;
  // If the updates folder cannot be found, recover_trees still runs with an empty path; only the
  // temp-file cleanup needs the folder.
  auto recovered = blocking<bool>([root, dir]() -> Result<bool> {
    auto folder = dir();
    recover_trees(root, folder ? *folder : std::filesystem::path());
    if (folder) remove_stale_temp_files(*folder);
    return true;
  });
  static_cast<void>(co_await std::move(recovered));
}

asio::awaitable<void> update_schedule_task(std::shared_ptr<UpdateState> state,
                                           std::shared_ptr<UpdateHost> host) {
  auto in_order = put_installation_in_order(host);
  co_await std::move(in_order);
  auto first = sleep_for(kFirstCheck);
  co_await std::move(first);
  // Never returns. Each check, including any dialog it awaits, finishes before the pause starts.
  while (true) {
    auto check = run_update_check(state, host, false);
    co_await std::move(check);
    auto pause = sleep_for(kBetweenChecks);
    co_await std::move(pause);
  }
}

}  // namespace zelvik::update
