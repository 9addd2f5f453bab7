// The configuration of a selected profile: its identifier and window titles.
#pragma once

#include <optional>
#include <string>

#include "framework/context.h"

namespace zelvik::shell {

// Sets the per-profile identifier and window titles for a selected profile.
void apply_profile_identifier(fw::AppConfig& config, const std::optional<std::string>& profile_id);

}  // namespace zelvik::shell
