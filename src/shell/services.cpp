#include "shell/services.h"

// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <filesystem>

#include "build_config.h"
#include "profiles/instance.h"
#include "runtime/runtime.h"
#include "shell/setup.h"
#include "update/dialogs.h"
#include "update/install.h"
#include "update/install_lock.h"
#include "update/update_check.h"
#include "viettel/viettel_commands.h"

namespace zelvik::shell {

namespace {

// Takes the profile's instance lock back after a restart could not start the
// new process.
void reclaim_instance(const std::weak_ptr<fw::App>& weak) {
  auto app = weak.lock();
  if (!app) return;
  auto guard = app->state<desktop_instance::InstanceGuard>();
  auto dir = app->local_data_dir();
  if (!guard || !dir) return;
  auto outcome = desktop_instance::acquire_instance(*dir);
  if (!outcome || !std::holds_alternative<desktop_instance::Owner>(*outcome)) return;
  *guard = std::move(std::get<desktop_instance::Owner>(*outcome).guard);
  start_focus_poller(app);
}

// The installed layout of this copy, when it may update itself.
std::optional<update::InstallLayout> own_layout() {
  if (!ZELVIK_SELF_UPDATE) return std::nullopt;
  std::error_code ec;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return update::detect_layout(exe);
}

asio::awaitable<Result<void>> not_installable() { co_return Error{"the shell is ending"}; }

}  // namespace

void clear_viettel_session() { (void)viettel::clear_viettel_token(); }

Result<void> register_updater(const fw::AppHandle& app) {
  const auto& settings = app->context().config.updater;
  if (settings.endpoints.empty()) return Error{"the updater has no feed endpoint"};
  auto host = std::make_shared<update::UpdateHost>();
  host->config = update::build_updater_config(settings.endpoints.front(), settings.pubkey,
                                              settings.require_signed_version,
                                              app->context().product.version.text());
  host->layout = own_layout();
  host->updates_dir = [] { return app_update::updates_dir(); };
  host->show_message = [](std::string text) {
    return update::show_update_message(std::move(text));
  };
  std::weak_ptr<fw::App> weak = app;
  const auto layout = host->layout;
  host->install = [weak, layout](update::PendingUpdate pending, LockFile& lock,
                                 update::CheckRun& run) -> asio::awaitable<Result<void>> {
    auto app = weak.lock();
    if (!app || !layout) return not_installable();
    update::RestartHooks hooks{[weak] { reclaim_instance(weak); }};
    return update::install_update(app, *layout, hooks, std::move(pending), lock, run);
  };
  app->manage(host);
  return {};
}

void start_update_check(const fw::AppHandle& app) {
  app->manage(std::make_shared<update::UpdateState>());
  auto state = app->state<update::UpdateState>();
  auto host = app->state<update::UpdateHost>();
  if (!state || !host) return;
  spawn_task([state, host]() { return update::update_schedule_task(state, host); });
}

void spawn_manual_update_check(fw::AppHandle app) {
  auto state = app->state<update::UpdateState>();
  auto host = app->state<update::UpdateHost>();
  if (!state || !host) return;
  spawn_task([state, host]() { return update::run_update_check(state, host, true); });
}

// The push receiver is not part of this build: no push task runs.
void start_fcm_desktop(const fw::AppHandle&) {}

}  // namespace zelvik::shell
