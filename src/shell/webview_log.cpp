#include "shell/webview_log.h"

namespace zelvik::webview_log {

log::Level level_for(const std::string& level) {
  if (level == "error") return log::Level::Error;
  if (level == "warn") return log::Level::Warn;
  if (level == "debug") return log::Level::Debug;
  return log::Level::Info;
}

void log_from_webview(const std::string& level, const std::string& message) {
  // A page's records are written at once: the page may be about to fail,
  // and it asks for each one.
  log::record_at_once(level_for(level), "webview", message);
}

}  // namespace zelvik::webview_log
