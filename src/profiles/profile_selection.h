// Which profile this process serves: the --profile option, the per-profile
// identifier and window title, and the profile's data folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace zelvik::profile {

// Identifier of the default profile and base of every other profile's identifier.
inline constexpr std::string_view kBaseIdentifier = "com.zelvik.nativeshell";
// Infix between the base identifier and a profile id.
inline constexpr std::string_view kProfileInfix = ".p.";

struct ProfileSelection {
  std::optional<std::string> id;  // none: the default profile
};

// The arguments after the program's own path, as raw bytes.
// "--profile ID" or "--profile=ID"; at most one; the id must be valid.
Result<ProfileSelection> parse_profile_args(const std::vector<std::string>& args);

// Exactly 32 bytes, each 0-9 or a-f.
bool is_valid_profile_id(std::string_view id);

// "com.zelvik.nativeshell", or that + ".p." + id for a selected profile.
std::string profile_identifier(const ProfileSelection& selection);

// "Zelvik — Profile " + the first 8 characters of the id; none for the default profile.
std::optional<std::string> profile_window_title(const ProfileSelection& selection);

// The user's data folder: $XDG_DATA_HOME when set to an absolute path, else
// $HOME/.local/share; fails with the user-facing text when neither is usable.
Result<std::filesystem::path> local_data_dir();

// local_data_dir() joined with the identifier. Nothing is created or tested.
Result<std::filesystem::path> profile_data_dir(std::string_view identifier);

// The profile's state folder (its log): the user's XDG state folder
// ($XDG_STATE_HOME, else $HOME/.local/state) joined with the identifier;
// fails like local_data_dir(). Nothing is created or tested.
Result<std::filesystem::path> profile_state_dir(std::string_view identifier);

}  // namespace zelvik::profile
