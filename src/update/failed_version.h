// The release that failed to start in this installation, remembered in the
// updates folder (failed-version.json): the silent check does not offer the
// same version again (a menu check still does, and says that it failed), and
// the text that tells the user of the roll-back is not lost when the process
// that went back is killed before the old version showed it. When the old
// version did not start either, the record says so (`both_failed`): its text
// is then shown by a start of the version kept in app/, before its window,
// and a roll-back whose journal could not be removed is finished from it
// instead of being begun again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace zelvik::update {

inline constexpr std::string_view kFailedVersionFile = "failed-version.json";

// Added to the install question of a release that failed here before.
inline constexpr std::string_view kFailedBeforeNote =
    "Lưu ý: lần cài trước, bản này đã không khởi động được nên Zelvik đã quay lại bản cũ.";

struct FailedVersion {
  std::string version;  // the release that did not start
  std::string notice;   // what the old version tells the user
  bool told = false;    // the notice was shown
  // The old version did not prove itself either (or there was nothing to go
  // back to): `version` is kept, and `notice` says so.
  bool both_failed = false;
  // The id of the boot that went back once from the kept `version` to the
  // old version (update/trial.h); empty when none did.
  std::string went_back_boot{};
};

// Replaces the record (written whole or not at all).
Result<void> remember_failed_version(const std::filesystem::path& updates_folder,
                                     const FailedVersion& failed);

// The record, or none when there is none or it cannot be read (a record
// without "both_failed", as earlier versions wrote it, is a roll-back's).
std::optional<FailedVersion> read_failed_version(const std::filesystem::path& updates_folder);

// The record's notice was shown.
void mark_failed_version_told(const std::filesystem::path& updates_folder);

// True when both texts name the same release: equal as semantic versions
// (build metadata aside), or, when either does not parse, equal as texts.
bool names_same_version(std::string_view a, std::string_view b);

}  // namespace zelvik::update
