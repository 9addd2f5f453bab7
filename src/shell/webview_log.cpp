#include "shell/webview_log.h"

namespace zelvik::webview_log {

log::Level level_for(const std::string& level) {
  if (level == "error") return log::Level::Error;
  if (level == "warn") return log::Level::Warn;
  if (level == "debug") return log::Level::Debug;
  return log::Level::Info;
}

void log_from_webview(const std::string& level, const std::string& message) {
  log::record(level_for(level), "webview", message);
}

}  // namespace zelvik::webview_log
