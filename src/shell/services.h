// Services of the other subsystems that the shell's start-up, setup hook,
// page-load handler and menu call. Each one forwards to its subsystem where
// that subsystem is part of this build.
#pragma once

#include "framework/app.h"

namespace zelvik::shell {

// Ends the Viettel session (result ignored by every caller here).
void clear_viettel_session();

// Self-update: registers the updater component, starts the update schedule,
// starts an interactive update check.
Result<void> register_updater(const fw::AppHandle& app);
void start_update_check(const fw::AppHandle& app);
void spawn_manual_update_check(fw::AppHandle app);

// Cloud-messaging push task.
void start_fcm_desktop(const fw::AppHandle& app);
// UI thread, when a page of the main web view has loaded: puts the push token
// into its localStorage again (a token written before the page committed is
// lost with the old document), if the page is of the web app or local.
void reinject_fcm_token(fw::Window& main);

}  // namespace zelvik::shell
