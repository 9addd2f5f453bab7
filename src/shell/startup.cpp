#include "shell/startup.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "config/app_context.h"
#include "framework/app.h"
#include "platform/opener.h"
#include "profiles/instance.h"
#include "profiles/old_layout.h"
#include "profiles/profile_selection.h"
#include "runtime/atomic_file.h"
#include "runtime/https_client.h"
#include "runtime/log.h"
#include "runtime/own_temp_dir.h"
#include "runtime/runtime.h"
#include "runtime/user_dirs.h"
#include "runtime/utf8.h"
#include "shell/dispatcher.h"
#include "shell/page_load.h"
#include "shell/setup.h"
#include "shell/shortcut_window.h"
#include "shell/start_hooks.h"
#include "update/install_lock.h"
#include "update/restart.h"
#include "update/start_box.h"
#include "update/trial.h"
#include "update/update_check.h"

namespace zelvik::shell {

namespace {

// Under the user's cache folder: one folder per running shell process for
// the web engine's temporary files (own_temp_dir.h).
constexpr const char* kEngineTempFolder = "com.zelvik.nativeshell.tmp";

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

struct ContextJob {
  fw::AssetTable assets;
  std::optional<Result<fw::AppContext>> result;
};

void* context_thread_main(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result.emplace(config::create_app_context(std::move(job->assets)));
  } catch (const std::exception& e) {
    job->result.emplace(Error{e.what()});
  } catch (...) {
    job->result.emplace(Error{"unknown failure"});
  }
  return nullptr;
}

// Builds the application context on its own thread with an 8 MiB stack. Any
// failure ends the process with exit code 101.
fw::AppContext build_context_on_thread() {
  ContextJob job{config::embedded_assets(), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "failed to spawn the context-creation thread (error %d)\n", rc);
    std::fflush(stderr);
    std::_Exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    std::fprintf(stderr, "building the application context failed: %s\n",
                 job.result ? job.result->error_text().c_str() : "no result");
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(job.result->value());
}

// The link-opener component: its page script is the third bundle; its open
// and reveal services are what the window rules use.
fw::Component link_opener_component() {
  return fw::Component{"opener", [](fw::App&) {}};
}

// The main window is up: an update on trial leaves it once the version has
// kept its main loop turning for kTrialGood in this start (the file work on
// the blocking pool).
void judge_trial_after_up() {
  if (!update::on_trial()) return;
  g_timeout_add_seconds(
      static_cast<guint>(update::kTrialGood.count()),
      [](gpointer) -> gboolean {
        Runtime::get().blocking().post([] { update::end_trial(); });
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace

void show_fatal_error(const std::string& text, FatalCause cause, const std::string& reason) {
  // A start that ends here before its window said nothing of an update on
  // trial (a wrong argument, a folder or lock it could not have, no
  // display), as a clean exit says nothing: its try is given back before the
  // box waits for the user, so that a kill meanwhile does not keep it
  // either; a start that judges an old version learns the same.
  if (cause == FatalCause::kOutside) update::give_back_trial_try();
  // The start is over once the box closes: a watch of the start lets the
  // user read it.
  update::report_fatal_box(cause == FatalCause::kOutside);
  if (!reason.empty()) {
    std::fprintf(stderr, "Zelvik: %s\n", reason.c_str());
    std::fflush(stderr);
  }
  (void)update::show_start_box(text, "Zelvik", update::StartBoxKind::kError);
}

std::vector<std::string> take_deferred_windows(std::vector<fw::WindowSettings>& windows) {
  std::vector<std::string> labels;
  for (auto& w : windows) {
    if (!w.create) continue;
    w.create = false;
    labels.push_back(w.label);
  }
  return labels;
}

void run(const std::vector<std::string>& args) {
  // The web engine's temporary files go to a folder of this process's own,
  // which goes with it; made first, since it changes the environment that
  // every thread reads and every process started inherits.
  Result<std::filesystem::path> engine_temp = Error{"no cache folder"};
  if (auto cache = user_cache_dir()) {
    engine_temp = take_own_temp_dir(*cache / kEngineTempFolder);
  }
  // A process started by an update takes what the installer handed over
  // before any other thread or child process exists; then a tree on trial
  // takes installation.lock shared and one try of its start (or, with none
  // left, goes back to the version before it and this process ends).
  update::take_restart_handover();
  // The arguments are read before anything of an update is: a refused one
  // ends at its box, takes no try and judges nothing.
  auto selection = profile::parse_profile_args(args);
  if (!selection) return show_fatal_error(selection.error_text());
  const update::TrialStart trial = update::begin_trial_start();
  if (trial.fatal) return show_fatal_error(*trial.fatal);
  // 1. Process-wide TLS set-up before any other thread exists.
  https::init_process();
  // The start of a tree on trial, or of a handed-over restart, is watched.
  update::watch_start(trial.on_trial);
  // A roll-back whose old version did not start either (or that had nothing
  // to go back to): this start says so, once (one start at a time shows it,
  // and the record is marked told only once the box has been shown), and
  // goes on to its window with the version kept.
  if (trial.notice) {
    if (auto claim = update::claim_trial_notice()) {
      if (update::show_start_box(*trial.notice, update::kUpdateBoxTitle,
                                 update::StartBoxKind::kWarning)) {
        claim->shown();
      }
    }
  }

  // 2. The application context, on its own thread.
  fw::AppContext ctx = build_context_on_thread();
  update::report_progress("context");

  // 3-5. Profile identifier and data folder.
  apply_profile_identifier(ctx.config, selection->id);
  auto data_dir = profile::profile_data_dir(ctx.config.identifier);
  if (!data_dir) return show_fatal_error(data_dir.error_text());
  auto state_dir = profile::profile_state_dir(ctx.config.identifier);
  if (!state_dir) return show_fatal_error(state_dir.error_text());

  // 6. The profile's instance lock, or the focus hand-over to its owner.
  auto outcome = desktop_instance::acquire_instance(*data_dir);
  if (!outcome) return show_fatal_error(outcome.error_text());
  // Handed the focus to the profile's running process: this start did not
  // run the version, so it does not count against its trial.
  if (std::holds_alternative<desktop_instance::Focused>(*outcome)) {
    return update::give_back_trial_try();
  }
  update::report_progress("profile-lock");
  auto guard = std::make_shared<desktop_instance::InstanceGuard>(
      std::move(std::get<desktop_instance::Owner>(*outcome).guard));
  // The web cache and the log once lived in the data folder.
  auto moved = profile::move_old_cache_and_log(*data_dir, *state_dir);
  // Without a log the shell still runs: the reason goes to standard error.
  if (auto logged = log::init_file_log(*state_dir / "logs"); !logged) {
    std::fprintf(stderr, "Zelvik: %s; no log is kept\n", logged.error_text().c_str());
    std::fflush(stderr);
  }
  if (!moved) log::warn(kLibTarget, "Old cache or log folder left in place: " + moved.error_text());
  if (!engine_temp) {
    log::warn(kLibTarget, "No folder of its own for the web engine's temporary files (" +
                              engine_temp.error_text() + "): they go to " +
                              user_temp_dir().string());
  }
  // What the trial or a roll-back said before the log was open.
  for (const auto& line : update::take_trial_reports()) {
    log::warn(update::kLogTarget, "Desktop update: " + line);
  }
  if (trial.notice) log::warn(update::kLogTarget, "Desktop update: " + *trial.notice);
  // Temporary files of writers killed before their rename, from earlier runs.
  remove_stale_temp_files(*data_dir);

  // 7. The installation lock, shared for the life of the process. On failure
  // the profile is given up before the box is shown: while the box is open a
  // further start of this profile opens it itself (instead of handing its
  // focus to a process that is about to end), and an installer's scan does not
  // count this profile as running.
  auto install = app_update::wait_installation_lock();
  if (!install) {
    guard->release();
    show_fatal_error(install.error_text());
    return;
  }
  if (!install->held()) {
    const std::string line = "Desktop update: this window runs without installation.lock (" +
                             install->why_not_held() + ") and cannot install updates";
    std::fprintf(stderr, "Zelvik: %s\n", line.c_str());
    std::fflush(stderr);
    log::warn(update::kLogTarget, line);
  }
  auto install_guard = std::make_shared<app_update::InstallGuard>(std::move(*install));
  update::report_progress("installation-lock");
  run_start_delay_hooks();

  // 8. The setup hook creates the configured windows itself.
  std::vector<std::string> deferred = take_deferred_windows(ctx.config.windows);

  // 9. Managed states, components and handlers.
  fw::Builder builder;
  builder.manage(guard)
      .manage(install_guard)
      .manage(main_window_shortcut_ui())
      .component(link_opener_component())
      .setup([deferred, sel = *selection, install_guard](const fw::AppHandle& app) {
        update::report_progress("event-loop");
        auto r = setup_app(app, deferred, sel);
        if (!r) return r;
        // Started by an update: tell the installer that this version is up,
        // then hold installation.lock shared like every other process.
        if (update::report_started()) {
          (void)app_update::restore_shared_install_lock(*install_guard);
        }
        judge_trial_after_up();
        arm_after_up_hooks();
        return r;
      })
      .on_page_load(handle_page_load)
      .invoke_handler(dispatch_command)
      .on_window_event(handle_window_event);

  // 10. Build, on the display: a start that cannot open it ends at its box
  // (on standard error alone), which says nothing of the version.
  if (update::open_start_display() != update::StartDisplay::kOpen) {
    guard->release();  // as in step 7: the profile is free while the box is open
    const char* named = std::getenv("DISPLAY");
    show_fatal_error(
        "Không mở được Zelvik: không kết nối được với màn hình.", FatalCause::kOutside,
        std::string("the display cannot be opened (DISPLAY=") + (named ? named : "") + ")");
    return;
  }
  auto app = builder.build(std::move(ctx));
  update::report_progress("application");
  if (!app) {
    guard->release();  // as in step 7: the profile is free while the box is open
    show_fatal_error("Không mở được Zelvik: " + app.error_text(), FatalCause::kVersion);
    return;
  }
  // 11. The event loop; never returns.
  fw::run(*app);
}

}  // namespace zelvik::shell
