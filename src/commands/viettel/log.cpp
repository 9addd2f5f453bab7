/*
 * Logs text at info level through the logger registered as kLogTarget, if any.
 */
#include "commands/viettel/log.h"

#include <spdlog/spdlog.h>

namespace zelvik::viettel {

void log_info(const std::string& text) {
  if (auto logger = spdlog::get(kLogTarget)) logger->info(text);
}

}  // namespace zelvik::viettel
