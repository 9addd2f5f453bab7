#include "runtime/log.h"

#include <fcntl.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/private_files.h"

namespace zelvik::log {

namespace {

std::mutex g_mu;
std::shared_ptr<spdlog::logger> g_logger;

std::string hex_escape(unsigned char b) {
  static const char* hex = "0123456789abcdef";
  return std::string("\\x") + hex[b >> 4] + hex[b & 0xF];
}

// The escaped form of the character at s[i], or of the ill-formed bytes
// there (each as \xHH); `used` is set to the number of bytes it takes.
std::string escape_one(std::string_view s, std::size_t i, std::size_t& used) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data() + i);
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(4, s.size() - i));
  std::int32_t j = 0;
  UChar32 c = 0;
  U8_NEXT(p, j, n, c);
  used = static_cast<std::size_t>(j);
  if (c < 0) {
    std::string out;
    for (std::int32_t k = 0; k < j; ++k) out += hex_escape(p[k]);
    return out;
  }
  switch (c) {
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case 0x2028:
      return "\\u2028";
    case 0x2029:
      return "\\u2029";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) return hex_escape(static_cast<unsigned char>(c));
  // C1 controls.
  if (c >= 0x80 && c <= 0x9F) return "\\u00" + hex_escape(static_cast<unsigned char>(c)).substr(2);
  return std::string(s.substr(i, used));
}

// Creates the log file private before the sink opens it, and keeps an
// existing one private.
void make_log_file_private(const spdlog::filename_t& name) {
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
}

}  // namespace

std::string record_text(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxRecordText) + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t used = 0;
    std::string piece = escape_one(text, i, used);
    if (out.size() + piece.size() > kMaxRecordText) {
      out += " \u2026[cut: " + std::to_string(text.size()) + " bytes in all]";
      return out;
    }
    out += piece;
    i += used;
  }
  return out;
}

void init_file_log(const std::filesystem::path& folder) {
  std::lock_guard lock(g_mu);
  if (g_logger) return;
  try {
    if (!make_private_dirs(folder)) return;
    spdlog::file_event_handlers events;
    events.before_open = make_log_file_private;
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (folder / "zelvik.log").string(), 1024 * 1024, 3, false, events);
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
    logger->log(l, "[{}] {}", target, record_text(text));
  } catch (...) {
  }
}

void flush() {
  std::lock_guard lock(g_mu);
  if (g_logger) g_logger->flush();
}

}  // namespace zelvik::log
