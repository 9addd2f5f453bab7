#include "viettel/log.h"

#include <spdlog/spdlog.h>

#include "runtime/log.h"

namespace zelvik::viettel {

void log_info(const std::string& text) {
  // The shell's log file, and a logger registered under the target (tests).
  log::info(kLogTarget, text);
  if (auto logger = spdlog::get(kLogTarget)) logger->info(text);
}

}  // namespace zelvik::viettel
