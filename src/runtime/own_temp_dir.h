// The process's own folder for temporary files: the web engine's processes
// (started by this one, with its environment) write theirs there (IndexedDB
// values, media buffers), not into the machine's shared temporary folder, and
// none outlives the process: the folder goes at the process's end, and a
// start removes the folders of processes that ended without removing theirs
// (killed, or the machine stopped).
//
// Each process's folder is "<root>/p-XXXXXX", locked (flock) by its process
// for its life; a folder whose lock anybody can take belongs to nobody. The
// user's own TMPDIR is kept for the programs the shell starts for the user
// (a browser, a file's application), in ZELVIK_USER_TMPDIR for the shell's own
// processes it starts (which keep it in turn).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/result.h"

namespace zelvik {

// What the environment says of the user's TMPDIR: ZELVIK_USER_TMPDIR when it
// is set (this process was started by a shell process; empty there means
// unset), else TMPDIR. None when unset.
std::optional<std::string> user_tmpdir();

// The user's temporary folder: user_tmpdir() when it is an absolute path,
// else /tmp.
std::filesystem::path user_temp_dir();

// Makes this process's folder under `root` (made private when missing),
// removes the folders of `root` that no process holds, and points TMPDIR at
// the new folder (ZELVIK_USER_TMPDIR keeping the user's). Call before any
// other thread exists (it changes the environment). The folder on success.
Result<std::filesystem::path> take_own_temp_dir(const std::filesystem::path& root);

// The folder take_own_temp_dir() made; empty before (or when it failed).
const std::filesystem::path& own_temp_dir();

// Removes the folder and everything in it, from the thread that ends the
// process; nothing when there is none.
void remove_own_temp_dir();

// The variable that carries the user's TMPDIR to the shell's own processes.
inline constexpr const char* kUserTmpdirVariable = "ZELVIK_USER_TMPDIR";

}  // namespace zelvik
