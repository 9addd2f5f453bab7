// What the trial and its roll-back tell the user, in Vietnamese (the box
// carries only these; standard error and the log keep the whole reason).
#pragma once

#include <chrono>
#include <string>

#include "update/restart.h"
#include "update/trial.h"

namespace zelvik::update {

// The old version's notice after the roll-back at a start ("Không cài được
// cập nhật: {}" around it is the caller's).
std::string trial_failed_text(const RolledBack& back);

// The old version's notice when the tree kept after both versions failed
// ended early again and the start went back to it once more.
std::string kept_failed_text(const RolledBack& back);

// The text when the old version did not prove itself either, with a short
// phrase for how it failed.
std::string both_failed_text(const RolledBack& back, const std::string& old_failure);

// The text when the tree on trial ran out of tries and there is no earlier
// tree to go back to.
std::string nothing_to_go_back_to_text(const RolledBack& back);

// The short phrases of how the old version failed, for both_failed_text (the
// log keeps the whole reason).
std::string could_not_start_phrase();
std::string not_up_phrase(std::chrono::seconds bound);
// It ended before it was up (`up` false) or before its proof time.
std::string ended_phrase(const ProcessEnd& end, bool up);
// Its folder is no longer a whole tree (found before it was started, or
// once it had proved itself).
std::string incomplete_phrase();

// A start that cannot write what the trial needs, and runs the old version
// (`runs_old`) or the version in app/ uncounted.
std::string write_refused_text(const RolledBack& back, bool runs_old);

// The small window while the old version starts.
std::string going_back_title(const RolledBack& back);
std::string going_back_text(const RolledBack& back);

}  // namespace zelvik::update
