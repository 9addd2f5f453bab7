#include "shell/services.h"

#include "viettel/viettel_commands.h"

namespace zelvik::shell {

void clear_viettel_session() { (void)viettel::clear_viettel_token(); }

// Self-update and the push receiver are not part of this build: the updater is
// not registered, no schedule or push task runs, and the menu's update check
// does nothing.

Result<void> register_updater(const fw::AppHandle&) { return {}; }

void start_update_check(const fw::AppHandle&) {}

void spawn_manual_update_check(fw::AppHandle) {}

void start_fcm_desktop(const fw::AppHandle&) {}

}  // namespace zelvik::shell
