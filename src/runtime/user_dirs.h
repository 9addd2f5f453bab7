// The user's XDG base folders, read from the environment at each call: a
// variable counts when it holds an absolute path (relative ones are ignored,
// as the base-directory rules require), otherwise the default under an
// absolute $HOME; nothing when neither is usable.
#pragma once

#include <filesystem>
#include <optional>

namespace zelvik {

std::optional<std::filesystem::path> user_data_dir();   // $XDG_DATA_HOME, ~/.local/share
std::optional<std::filesystem::path> user_cache_dir();  // $XDG_CACHE_HOME, ~/.cache
std::optional<std::filesystem::path> user_state_dir();  // $XDG_STATE_HOME, ~/.local/state

}  // namespace zelvik
