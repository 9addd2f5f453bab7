#include "update/install.h"

// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "profiles/instance.h"
#include "profiles/new_profile.h"
#include "runtime/log.h"
#include "update/async_steps.h"
#include "update/dialogs.h"
#include "update/failed_version.h"
#include "update/install_lock.h"
#include "update/restart.h"
#include "update/trial.h"

namespace zelvik::update {

namespace {

// The archive's unpacked size is capped well above any real release.
constexpr ExtractLimits kLimits{};

// A failed install: the shared installation lock first; its own failure
// replaces the install's text.
Result<void> give_back(app_update::InstallGuard& guard, const std::string& text) {
  if (auto r = app_update::restore_shared_install_lock(guard); !r) return r.error();
  return Error{install_failed_text(text)};
}

// Starts a process with the handover and waits, on the blocking pool, until
// it is up or has failed.
asio::awaitable<Result<bool>> start_confirmed(const StartRequest& request) {
  return blocking<bool>([request]() -> Result<bool> {
    if (auto r = start_and_confirm(request); !r) return r.error();
    return true;
  });
}

// The started process is up and holds installation.lock now: this one lets go
// of its copy and ends.
Result<void> end_after_restart(const fw::AppHandle& app, app_update::InstallGuard& guard,
                               const std::string& what) {
  app_update::release_install_lock(guard);
  log::info(kLogTarget, "Desktop update: " + what);
  log::flush();
  app->exit(0);
  return ok_result();
}

}  // namespace

asio::awaitable<Result<void>> install_update(fw::AppHandle app, InstallLayout layout,
                                             RestartHooks hooks, PendingUpdate pending,
                                             LockFile& download_lock) {
  auto question = ask_install_question(pending.update.version, pending.failed_before);
  const bool yes = co_await std::move(question);
  if (!yes) co_return ok_result();

  auto others = app_update::scan_profile_instance_locks(app->identifier());
  if (!others) co_return others.error();
  if (*others) co_return Error{std::string(kOtherProfilesText)};

  auto guard = app->state<app_update::InstallGuard>();
  if (!guard) co_return Error{"Không kiểm tra được cửa sổ Zelvik."};
  if (auto r = app_update::take_exclusive_install_lock(*guard); !r) co_return r.error();
  // Nor may an old version run from app.prev/ (one a roll-back started, whose
  // judging start was killed): the install replaces that tree. Its lock is
  // held until this process ends, so none starts meanwhile.
  std::optional<LockFile> old_lock;
  if (auto dir = app_update::updates_dir()) {
    auto held = hold_old_version_lock(layout, *dir);
    if (!held) {
      log::warn(kLogTarget, "Desktop update: not installed: " + held.error_text());
      if (auto r = app_update::restore_shared_install_lock(*guard); !r) co_return r.error();
      co_return Error{std::string(kOtherProfilesText)};
    }
    old_lock = std::move(*held);
  }

  // The sealed file verified at the download is what is unpacked.
  const std::string version = pending.update.version;
  auto file = pending.file;
  auto installed_job = blocking<bool>([layout, file, version]() -> Result<bool> {
    auto r = install_archive(layout, *file, version, kLimits);
    if (!r) return r.error();
    return true;
  });
  auto installed = co_await std::move(installed_job);
  // A release that cannot be installed stays pending: the next menu check
  // offers it again (and fails the same way) without asking the feed.
  if (!installed) co_return give_back(*guard, installed.error_text());

  // Restart. The profile's instance lock goes first, so that the new process
  // owns the profile instead of handing its focus to this one; download.lock
  // too. installation.lock stays exclusive, shared with the started process,
  // until it reports that it is up: no other process of the installation
  // starts while the outcome is open, and a failed start is rolled back.
  if (auto instance = app->state<desktop_instance::InstanceGuard>()) instance->release();
  download_lock.close();
  const std::vector<std::string> args = own_arguments();
  const int lock_fd = app_update::install_lock_descriptor(*guard);
  auto first = start_confirmed(StartRequest{layout.executable, args, lock_fd, std::nullopt});
  auto started = co_await std::move(first);
  if (started) co_return end_after_restart(app, *guard, "installed " + version + ", restarting");

  // The new version did not come up: the tree before it goes back, and the
  // version that was running starts again in its place and tells the user.
  const std::string running = app->context().product.version.text();
  std::string text = "bản " + version + " không khởi động được nên Zelvik đã quay lại bản " +
                     running + " (" + started.error_text() + ")";
  log::warn(kLogTarget, "Desktop update: " + text);
  auto back_job = blocking<bool>([layout]() -> Result<bool> {
    if (auto r = roll_back(layout); !r) return r.error();
    return true;
  });
  auto back = co_await std::move(back_job);
  if (!back) {
    if (hooks.reclaim_instance) hooks.reclaim_instance();
    co_return give_back(*guard, "bản " + version + " không khởi động được (" +
                                    started.error_text() + "); " + back.error_text());
  }
  // Remembered before the old version starts: the silent check does not offer
  // the release again, and the old version marks the notice shown.
  const std::string notice = install_failed_text(text);
  auto remember_job = blocking<bool>([version, notice]() -> Result<bool> {
    auto dir = app_update::updates_dir();
    if (!dir) return dir.error();
    if (auto r = remember_failed_version(*dir, FailedVersion{version, notice}); !r) {
      return r.error();
    }
    return true;
  });
  auto remembered = co_await std::move(remember_job);
  if (!remembered) {
    log::warn(kLogTarget,
              "Desktop update: cannot remember the failed version: " + remembered.error_text());
  }
  auto second = start_confirmed(StartRequest{layout.executable, args, lock_fd, notice});
  auto restarted = co_await std::move(second);
  if (restarted) co_return end_after_restart(app, *guard, "rolled back to " + running);
  if (hooks.reclaim_instance) hooks.reclaim_instance();
  // This process shows what went wrong itself.
  auto told_job = blocking<bool>([]() -> Result<bool> {
    if (auto dir = app_update::updates_dir()) mark_failed_version_told(*dir);
    return true;
  });
  static_cast<void>(co_await std::move(told_job));
  co_return give_back(*guard, text + "; " + restarted.error_text());
}

}  // namespace zelvik::update
