// Atomic replacement of a small file: write ".tmp" + 6 random characters in
// the target's folder, fsync it, rename it over the target, fsync the folder.
// Readers see the previous file or the complete new one, never a partial one.
// A writer holds a lock on its temporary file until it is renamed, so that a
// temporary file nobody holds is known to be left by a writer that died.
#pragma once

#include <filesystem>
#include <string_view>

#include "runtime/result.h"

namespace zelvik {

// Failure texts: the OS error text for create, write and flush; for the rename
// "failed to persist temporary file: " + the OS error text, or + the
// not_regular_file_text of a target that is there but no regular file (which
// is left in place). On every failure the temporary file is removed and the
// target keeps its previous content.
// Stale temporary files in the folder are removed first.
Result<void> atomic_replace_file(const std::filesystem::path& target, std::string_view contents);

// Removes the temporary files (".tmp" + 6 letters or digits) in the folder
// that no live writer holds: those of writers killed before their rename.
// Never fails; a file it cannot open or lock is left alone.
void remove_stale_temp_files(const std::filesystem::path& folder);

// Writes every byte to the descriptor (retrying short writes and EINTR); the
// OS error text on failure.
Result<void> write_all(int fd, std::string_view data);

}  // namespace zelvik
