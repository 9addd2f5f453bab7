// Folders of the shell's own data (profile data, logs, web data, updates)
// hold tokens, grants and page records: they are private to the user.
#pragma once

#include <filesystem>

#include "runtime/result.h"

namespace zelvik {

// Creates the folder and any missing parent with mode 0700, and sets the
// folder itself to 0700 when it already exists. The OS error text on failure.
Result<void> make_private_dirs(const std::filesystem::path& folder);

}  // namespace zelvik
