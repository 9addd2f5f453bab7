#include "runtime/log.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace zelvik::log {

namespace {

std::mutex g_mu;
std::shared_ptr<spdlog::logger> g_logger;

}  // namespace

void init_file_log(const std::filesystem::path& folder) {
  std::lock_guard lock(g_mu);
  if (g_logger) return;
  try {
    std::filesystem::create_directories(folder);
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (folder / "zelvik.log").string(), 1024 * 1024, 3);
    auto logger = std::make_shared<spdlog::logger>("zelvik", sink);
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %l %v");
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::debug);
    g_logger = logger;
  } catch (...) {
    // No log file: records go nowhere, as before.
  }
}

void record(Level level, std::string_view target, std::string_view text) {
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(g_mu);
    logger = g_logger;
  }
  if (!logger) return;
  spdlog::level::level_enum l = spdlog::level::info;
  switch (level) {
    case Level::Error:
      l = spdlog::level::err;
      break;
    case Level::Warn:
      l = spdlog::level::warn;
      break;
    case Level::Info:
      l = spdlog::level::info;
      break;
    case Level::Debug:
      l = spdlog::level::debug;
      break;
  }
  try {
    logger->log(l, "[{}] {}", target, text);
  } catch (...) {
  }
}

void flush() {
  std::lock_guard lock(g_mu);
  if (g_logger) g_logger->flush();
}

}  // namespace zelvik::log
