// log_from_webview: a line from the web app written into the shell's own log
// with the target "webview", next to the native records.
#pragma once

#include <string>

#include "runtime/log.h"

namespace zelvik::webview_log {

// "error", "warn" and "debug" map to their levels; every other text is info.
log::Level level_for(const std::string& level);

// Writes the message exactly as received; never fails.
void log_from_webview(const std::string& level, const std::string& message);

}  // namespace zelvik::webview_log
