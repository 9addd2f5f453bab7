#include "shell/services.h"

// GCC 12 reports a false mismatched-new-delete on coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdlib>
#include <filesystem>

#include "profiles/instance.h"
#include "push/fcm_desktop.h"
#include "push/page_origin.h"
#include "push/push_handler.h"
#include "push/registration_store.h"
#include "push/script_batch.h"
#include "runtime/log.h"
#include "runtime/runtime.h"
#include "self_update.h"
#include "shell/setup.h"
#include "shell/ui_call.h"
#include "update/dialogs.h"
#include "update/install.h"
#include "update/install_lock.h"
#include "update/restart.h"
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
  connect_focus_requests(app);
}

// The installed layout of this copy, when it may update itself.
std::optional<update::InstallLayout> own_layout() {
  if (!ZELVIK_SELF_UPDATE) return std::nullopt;
  std::error_code ec;
  auto exe = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return update::detect_layout(exe);
}

// How long the push task waits for the UI thread to take a script.
constexpr std::chrono::seconds kUiAnswerLimit{5};

asio::awaitable<Result<void>> not_installable() { co_return Error{"the shell is ending"}; }

// True when the main web view shows a page that may receive the push token
// and events: the web app's origin or a local page. The document judged is
// the one the view has committed, not one a page has started loading. UI
// thread only. This is the first line only: the web process judges the
// document a script reaches in the same step as it evaluates it
// (push_target).
bool shows_push_page(fw::Window& main) {
  return main.webview() && !main.destroyed() &&
         push::is_push_origin(main.committed_origin(), ZELVIK_WEBAPP_HOST, fw::kLocalScheme);
}

// The documents that may receive the push token and events: the main
// frame's, when it is of the web app's origin or the local one.
fw::ScriptTarget push_target() {
  fw::ScriptTarget t;
  t.main_frame = true;
  if (auto webapp = fw::parse_origin(std::string("https://") + ZELVIK_WEBAPP_HOST)) {
    t.origins.push_back(fw::serialize_origin(*webapp));
  }
  t.origins.push_back(std::string(fw::kLocalScheme) + "://" + fw::kLocalHost);
  return t;
}

// What became of a push script, as the push task takes it: none when the
// page was not one that may receive it (nothing done), else whether it ran.
using PushAnswer = std::optional<Result<void>>;

PushAnswer push_answer(const fw::ScriptResult& r) {
  switch (r.outcome) {
    case fw::ScriptOutcome::Evaluated:
      return Result<void>{};
    case fw::ScriptOutcome::Refused:
      return std::nullopt;
    case fw::ScriptOutcome::Failed:
      break;
  }
  return Result<void>(Error{r.error});
}

// Runs the push scripts in the main web view under push_target(); `done`
// hears each one's answer (none: not a page that may receive it).
void run_push_scripts(fw::Window& main, std::vector<SecretString> scripts,
                      std::function<void(std::vector<PushAnswer>)> done) {
  const std::size_t n = scripts.size();
  if (!shows_push_page(main)) {
    done(std::vector<PushAnswer>(n));
    return;
  }
  auto r = main.run_scripts(push_target(), std::move(scripts),
                            [done](std::vector<fw::ScriptResult> results) {
                              std::vector<PushAnswer> out;
                              for (const auto& x : results) out.push_back(push_answer(x));
                              done(std::move(out));
                            });
  if (!r) done(std::vector<PushAnswer>(n, PushAnswer(Result<void>(r.error()))));
}

// What the push task needs of the shell. Each script is judged by the web
// process against the document it reaches, in the same step as it is
// evaluated, so a page that replaced the web app never receives it.
push::PushHost push_host(const fw::AppHandle& app) {
  std::weak_ptr<fw::App> weak = app;
  push::PushHost host;
  host.data_dir = [weak]() -> std::optional<std::filesystem::path> {
    auto a = weak.lock();
    if (!a) return std::nullopt;
    auto dir = a->local_data_dir();
    if (!dir) return std::nullopt;
    return *dir;
  };
  // The evaluation's own outcome goes back to the push task, which logs it
  // with the text of the operation that failed.
  host.eval_in_main = [weak](const std::string& script) -> std::optional<Result<void>> {
    auto a = weak.lock();
    auto main = a ? a->get_window("main") : nullptr;
    if (!main) return std::nullopt;
    auto answer = await_on_ui<PushAnswer>(
        [main, script = SecretString(script)](const std::function<void(PushAnswer)>& reply) {
          std::vector<SecretString> scripts{script};
          run_push_scripts(*main, std::move(scripts), [reply](std::vector<PushAnswer> answers) {
            reply(answers.empty() ? PushAnswer() : std::move(answers.front()));
          });
        },
        kUiAnswerLimit);
    if (!answer) return Result<void>(Error{"the main window did not take the script in time"});
    return std::move(*answer);
  };
  // Notification events go over in batches: one turn of the UI thread takes
  // every script waiting and sends them to the page in one message, so a
  // burst of messages wakes it once, and the push task does not wait for
  // each one's outcome (each failure is reported when the page answers). Up
  // to 1,024 scripts wait; past that the task waits for a turn as above.
  auto batch = std::make_shared<push::ScriptBatch>(1024, kUiAnswerLimit);
  host.post_to_main = [weak, batch](SecretString script) {
    const bool in_time = batch->post(std::move(script), [weak, batch] {
      fw::App::run_on_ui([weak, batch] {
        std::deque<SecretString> taken = batch->take();
        auto a = weak.lock();
        auto main = a ? a->get_window("main") : nullptr;
        if (!main || taken.empty()) return;
        std::vector<SecretString> scripts(std::make_move_iterator(taken.begin()),
                                          std::make_move_iterator(taken.end()));
        run_push_scripts(*main, std::move(scripts), [](std::vector<PushAnswer> answers) {
          for (const auto& a : answers) push::report_notification_dispatch(a);
        });
      });
    });
    if (!in_time) {
      push::report_notification_dispatch(
          Result<void>(Error{"the main window did not take the script in time"}));
    }
  };
  host.main_document = [weak]() -> std::optional<std::uint64_t> {
    auto a = weak.lock();
    auto main = a ? a->get_window("main") : nullptr;
    if (!main) return std::nullopt;
    return main->committed_documents();
  };
  host.clear_viettel_token = [] { return viettel::clear_viettel_token(); };
  return host;
}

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
  host->install = [weak, layout](update::PendingUpdate pending,
                                 LockFile& lock) -> asio::awaitable<Result<void>> {
    auto app = weak.lock();
    if (!app || !layout) return not_installable();
    update::RestartHooks hooks{[weak] { reclaim_instance(weak); }};
    return update::install_update(app, *layout, hooks, std::move(pending), lock);
  };
  app->manage(host);
  return {};
}

void start_update_check(const fw::AppHandle& app) {
  app->manage(std::make_shared<update::UpdateState>());
  auto state = app->state<update::UpdateState>();
  auto host = app->state<update::UpdateHost>();
  if (!state || !host) return;
  // Restarted after an update that did not start: the text of the process
  // that went back (or one a roll-back left unshown), alone, as a silent
  // check shows its texts.
  spawn_task([host, notice = update::take_restart_notice()]() {
    return update::tell_roll_back(host, notice);
  });
  spawn_task([state, host]() { return update::update_schedule_task(state, host); });
}

void spawn_manual_update_check(fw::AppHandle app) {
  auto state = app->state<update::UpdateState>();
  auto host = app->state<update::UpdateHost>();
  if (!state || !host) return;
  spawn_task([state, host]() { return update::run_update_check(state, host, true); });
}

void start_fcm_desktop(const fw::AppHandle& app) {
#ifdef ZELVIK_BENCH_BUILD
  // Benchmark builds only: the same shell without push, for the idle comparison.
  if (std::getenv("ZELVIK_BENCH_NO_PUSH")) return;
#endif
  push::start_fcm_desktop(push::default_push_setup(push_host(app)));
}

void reinject_fcm_token(fw::Window& main) {
  auto token = push::current_fcm_token();
  if (!token || !shows_push_page(main)) return;
  std::vector<SecretString> scripts;
  scripts.emplace_back(push::inject_token_script(token->str()));
  run_push_scripts(main, std::move(scripts), [](std::vector<PushAnswer> answers) {
    for (const auto& a : answers) {
      if (a && !*a) {
        log::warn(push::kFcmTarget,
                  "[FCM Desktop] Failed to inject token into webview: " + a->error_text());
      }
    }
  });
}

}  // namespace zelvik::shell
