// The web cache and the log once lived in the profile's data folder, as
// "webview/cache" and "logs"; they now have folders of their own (the cache
// folder and the state folder). The first start that finds the old folders
// removes the old web cache (the web view builds a new one) and moves the old
// log folder to the state folder; nothing of them is left, so later starts
// find nothing to do.
#pragma once

#include <filesystem>

#include "runtime/result.h"

namespace zelvik::profile {

// `state_dir` is the profile's state folder: the log folder goes to its
// "logs". A log file of the same name already there is kept and the old one
// dropped. Call it while holding the profile's instance lock, before the log
// is opened.
Result<void> move_old_cache_and_log(const std::filesystem::path& data_dir,
                                    const std::filesystem::path& state_dir);

}  // namespace zelvik::profile
