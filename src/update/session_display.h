// The user's display, as a start that judges an old version holds it: the
// old version's end counts as its own only while the display it ran on is
// still there and takes connections. A display that went away (the user
// logged out, the machine shuts down, the display server restarted) or that
// refuses new connections (a stale authority cookie) made the old version
// end; that is no failure of the version's.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace zelvik::update {

// True while the display is there: every connection held since it was opened
// still answers, and a new connection to each display is accepted now.
using DisplayCheck = std::function<bool()>;

// Opens a connection to each display the environment names (DISPLAY for X11,
// WAYLAND_DISPLAY for Wayland) and holds it until the check is dropped. A
// refused connection is tried again for `retry` (a display server that resets
// when its last client leaves refuses a connection meanwhile). None when no
// display is named or one cannot be opened.
std::optional<DisplayCheck> hold_session_display(std::chrono::milliseconds retry);

}  // namespace zelvik::update
