// Opening addresses and files with the desktop's default handler, and showing
// a file in its folder (the link-opener services).
#pragma once

#include <filesystem>
#include <string>

#include "runtime/result.h"

namespace zelvik::platform {

// Opens a URL (http, https, mailto, tel, ...) with the default handler.
Result<void> open_url(const std::string& url);
// Opens a file with its default application.
Result<void> open_path(const std::filesystem::path& path);
// Shows the file selected in the file manager (FileManager1 over D-Bus); falls
// back to opening its folder.
Result<void> reveal_in_folder(const std::filesystem::path& path);

// The user's Downloads and Desktop folders (XDG user directories), if any.
std::filesystem::path downloads_dir();
std::filesystem::path desktop_dir();

}  // namespace zelvik::platform
