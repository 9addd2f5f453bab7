// Shortcuts that start the running profile: the name rule, a freedesktop
// launcher NAME.desktop in a folder the user picks, and the rename of the
// profile that goes with it (profile.json, ProfileState, main-window title).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "profiles/metadata.h"
#include "runtime/result.h"

typedef struct _GtkWindow GtkWindow;

namespace zelvik::profile_shortcut {

inline constexpr std::string_view kLauncherSuffix = ".desktop";
// Icon name under which the package installs the application icon.
inline constexpr std::string_view kLauncherIcon = "com.zelvik.nativeshell";
inline constexpr std::string_view kDialogTitle = "Chọn thư mục lưu lối tắt Zelvik";

struct ShortcutResult {
  std::string name;            // file name without ".desktop"; the profile's new name
  std::filesystem::path path;  // full path of the launcher file
};

// NFC, control characters and / \ : * ? " < > | dropped, first 60 characters kept.
std::string sanitize_shortcut_name(std::string_view text);

// The whole name rule: sanitize, trim white space, drop final full stops and
// spaces, refuse an empty result and reserved device names. Idempotent.
Result<std::string> validate_shortcut_name(std::string_view text);

// What a launcher starts.
struct Launcher {
  std::filesystem::path executable;
  std::string icon = std::string(kLauncherIcon);
};

// One argument of an Exec line, quoted by the Desktop Entry rules (the
// string-value escape of backslashes included). Always quoted when `force`.
std::string quote_exec_argument(std::string_view arg, bool force = false);

// The launcher file's text: Type=Application, Name=, Exec= (executable and,
// for a selected profile, --profile ID), Icon=.
std::string desktop_entry_text(std::string_view name, const Launcher& launcher,
                               const std::optional<std::string>& id);

// Creates FOLDER/NAME.desktop as a new file (numbered "NAME (n)" up to 10000
// when taken) that starts this executable with the profile, mode 0755.
// Does not touch ProfileState.
Result<ShortcutResult> create_shortcut_file(const std::filesystem::path& folder,
                                            std::string_view name,
                                            const std::optional<std::string>& id);

// Same, starting `launcher` instead of this executable.
Result<ShortcutResult> create_shortcut_file_for(const std::filesystem::path& folder,
                                                std::string_view name,
                                                const std::optional<std::string>& id,
                                                const Launcher& launcher);

// Blocking job: under the metadata lock, writes the launcher, stores its name
// in profile.json and ProfileState, and asks for the main window's new title
// (set_main_title gets exactly the new name; it must not block on the UI
// thread). When profile.json cannot be written the launcher is deleted again.
Result<ShortcutResult> create_shortcut_blocking(
    profile::ProfileState& state, const std::filesystem::path& folder,
    std::string_view accepted_name, const std::function<void(const std::string&)>& set_main_title);

// {"name": ..., "path": ...}; fails when the path is not UTF-8 text.
Result<nlohmann::ordered_json> serialize_shortcut_result(const ShortcutResult& r);

// Outcome of asking the user for a folder.
struct FolderChoice {
  bool no_main_window = false;
  std::optional<std::filesystem::path> folder;  // none: cancelled
};

struct ShortcutUi {
  // Called on a run-time thread; must post to the UI thread, look up the
  // window "main" and either report no_main_window or show the folder dialog
  // owned by it, and call `done` exactly once (from any thread).
  std::function<void(std::function<void(FolderChoice)> done)> choose_folder;
  std::function<void(const std::string&)> set_main_title;
};

// The create_profile_shortcut command: name rule, folder dialog, blocking job.
// Answers the ShortcutResult object, or null when the dialog was cancelled.
boost::asio::awaitable<Result<nlohmann::json>> create_profile_shortcut(profile::ProfileState& state,
                                                                       std::string name,
                                                                       ShortcutUi ui);

// UI thread only: the native select-folder dialog, modal to `owner` (may be
// null), starting in the Desktop folder when there is one. `done` gets the
// chosen folder, or none when cancelled.
void show_shortcut_folder_dialog(GtkWindow* owner,
                                 std::function<void(std::optional<std::filesystem::path>)> done);

}  // namespace zelvik::profile_shortcut
