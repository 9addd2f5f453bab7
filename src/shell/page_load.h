// Page-load and window-event handlers of the shell.
#pragma once

#include "framework/app.h"

namespace zelvik::shell {

inline constexpr const char* kLibTarget = "zelvik_native_shell_lib";

// Every load: the main web view's started loads end the Viettel session first;
// then the print-helper and first-gesture scripts are evaluated.
void handle_page_load(fw::Window& webview, fw::PageLoadKind kind, const std::string& url);

// Destroying the window "main" ends the application with code 0.
void handle_window_event(fw::Window& window, fw::WindowEventKind event);

// The Data menu: reload_page, clear_cache_reload, check_app_update.
void handle_menu_event(const fw::AppHandle& app, const std::string& id);

}  // namespace zelvik::shell
