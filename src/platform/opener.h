// Opening addresses and files with the desktop's default handler, and showing
// a file in its folder (the link-opener services).
//
// The desktop may answer late or never (a file manager that hangs on its
// D-Bus call, a handler that is slow to start), so none of these waits for
// it: each hands its work to one thread of its own, "zelvik-desktop", and
// returns at once. The UI thread may call them. `done`, when given, hears the
// outcome on that thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "runtime/result.h"

namespace zelvik::platform {

using OpenDone = std::function<void(Result<void>)>;

// The longest wait for the file manager's answer to a reveal; past it, the
// folder is opened instead.
inline constexpr std::chrono::milliseconds kRevealAnswerLimit{2000};

// Opens a URL (http, https, mailto, tel, ...) with the default handler.
void open_url(std::string url, OpenDone done = {});
// Opens a file with its default application.
void open_path(std::filesystem::path path, OpenDone done = {});
// Shows the file selected in the file manager (FileManager1 over D-Bus, its
// answer awaited up to kRevealAnswerLimit); falls back to opening its folder
// when there is no file manager, it refuses, or it does not answer in time.
void reveal_in_folder(std::filesystem::path path, OpenDone done = {});

// The user's Downloads and Desktop folders (XDG user directories), if any.
std::filesystem::path downloads_dir();
std::filesystem::path desktop_dir();

}  // namespace zelvik::platform
