// The main window's part in the create_profile_shortcut command: the folder
// dialog it owns and its title. The shell manages one (shortcut_window.cpp,
// GTK); an application without it (the headless command runner) has no main
// window, and the command answers as it does when that window is closed.
#pragma once

#include <functional>
#include <memory>

#include "framework/app.h"
#include "profiles/shortcut.h"

namespace zelvik::shell {

struct ShortcutWindow {
  // The command's window steps for `app` (which they must not keep alive).
  std::function<profile_shortcut::ShortcutUi(const fw::AppHandle& app)> make_ui;
};

// The shell's: the dialog modal to the window "main" (no main window when it
// is closed or has no native window) and that window's title.
std::shared_ptr<ShortcutWindow> main_window_shortcut_ui();

}  // namespace zelvik::shell
