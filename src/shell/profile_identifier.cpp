#include "shell/profile_identifier.h"

#include "profiles/profile_selection.h"

namespace zelvik::shell {

void apply_profile_identifier(fw::AppConfig& config, const std::optional<std::string>& profile_id) {
  if (!profile_id) return;
  profile::ProfileSelection sel{profile_id};
  config.identifier = profile::profile_identifier(sel);
  auto title = profile::profile_window_title(sel);
  for (auto& w : config.windows) {
    if (title) w.title = *title;
  }
}

}  // namespace zelvik::shell
