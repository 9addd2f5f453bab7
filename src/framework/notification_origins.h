// The file of remembered notification grants of a profile: a JSON array of
// origin texts, kept in the profile's web data folder.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "runtime/result.h"

namespace fw {

inline constexpr const char* kNotificationOriginsFile = "notification-origins.json";

// The origins in the file; none when the file does not exist. An unreadable
// file, one longer than 1 MiB, or one that is not a JSON array is an error;
// array entries that are not texts are skipped.
zelvik::Result<std::set<std::string>> read_notification_origins(const std::filesystem::path& file);

// Replaces the file atomically (temporary file, sync, rename, folder sync).
zelvik::Result<void> write_notification_origins(const std::filesystem::path& file,
                                                const std::set<std::string>& origins);

}  // namespace fw
