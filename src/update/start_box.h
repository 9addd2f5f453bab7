// A modal box shown before the shell's main loop runs (a start's fatal text,
// the update's notices at start): the only place the user reads why a start
// went as it did, so a display that refuses the connection for a moment is
// tried again for a little while. The text always goes to standard error
// first.
#pragma once

#include <string>

namespace zelvik::update {

// The title of the update's own message boxes.
inline constexpr const char* kUpdateBoxTitle = "Cập nhật Zelvik App";

enum class StartBoxKind { kError, kWarning };

enum class StartDisplay { kOpen, kNoneNamed, kRefused };

// Opens the toolkit's display: a named display that refuses is tried again
// for 2 s; with none named (no DISPLAY, no WAYLAND_DISPLAY) one try.
StartDisplay open_start_display();

// Writes "Zelvik: " + text to standard error and shows it in a modal box
// titled `title`; true once the user has closed it (false when no display is
// named or it cannot be opened: the text stays on standard error alone).
bool show_start_box(const std::string& text, const char* title, StartBoxKind kind);

}  // namespace zelvik::update
