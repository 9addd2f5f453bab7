// A small window that shows that something slow is being done before the
// shell has a window of its own (the old version starting after a roll-back).
#pragma once

#include <functional>
#include <string>

namespace zelvik::update {

// Runs `work` on a thread of its own while a window titled `title` shows
// `text` over a moving bar, on this thread (the process's main thread, before
// the toolkit is used anywhere else); returns once `work` is done and the
// window is gone. The window cannot be closed. Without a display, or without
// a thread, `work` runs alone on this thread.
void run_with_progress_window(const std::string& title, const std::string& text,
                              const std::function<void()>& work);

}  // namespace zelvik::update
