#include "lib/services.h"

namespace zelvik::shell {

// The Viettel bridge, self-update and push subsystems plug in here as they
// are added to the build; until then these do nothing.

void clear_viettel_session() {}

Result<void> register_updater(const fw::AppHandle&) { return {}; }

void start_update_check(const fw::AppHandle&) {}

void spawn_manual_update_check(fw::AppHandle) {}

void start_fcm_desktop(const fw::AppHandle&) {}

}  // namespace zelvik::shell
