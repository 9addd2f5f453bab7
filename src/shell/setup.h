// The setup hook and the profile services it starts.
#pragma once

#include <string>
#include <vector>

#include "framework/app.h"
#include "profiles/profile_selection.h"

namespace zelvik::shell {

// Runs once on the UI thread when the event loop is ready: creates the
// deferred windows with the window rules, sets up the profile, the updater,
// the push task, the notification-permission wiring and the menu.
Result<void> setup_app(const fw::AppHandle& app,
                       const std::vector<std::string>& deferred_window_labels,
                       const profile::ProfileSelection& selection);

// Reads or creates profile.json, titles the main window with the profile's
// name, registers ProfileState and starts the focus poller.
Result<void> setup_profile(const fw::AppHandle& app, const profile::ProfileSelection& selection);

// Carries out the focus requests of later starts on the main window, each
// posted to the main loop as it arrives (again after the instance guard was
// taken back).
void connect_focus_requests(const fw::AppHandle& app);

// The application menu: the default menu followed by the "Data" submenu.
fw::Menu shell_menu(const fw::AppContext& ctx);

}  // namespace zelvik::shell
