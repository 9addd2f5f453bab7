// Notification permission rule of the main window: every notification request
// of its pages is allowed without a prompt; every other kind of request keeps
// the web view's default handling.
#pragma once

#include <memory>

#include "framework/app.h"

namespace zelvik::windows_permissions {

inline constexpr const char* kTarget = "zelvik_native_shell_lib::windows_permissions";

// Body of the detached wiring thread: posts the registration to the UI thread.
void permission_wiring_thread(std::shared_ptr<fw::Window> window);

// Posts the registration; logs at error when it cannot be delivered.
void wire_permission_handling(const std::shared_ptr<fw::Window>& window);

}  // namespace zelvik::windows_permissions
