// Log records with a level, a target and a text. Records go to a rotating log
// file in the profile data folder once init_file_log() has run; before that,
// and in tools that never call it, they go nowhere. Never log a secret.
#pragma once

#include <filesystem>
#include <string_view>

namespace zelvik::log {

enum class Level { Error, Warn, Info, Debug };

// Opens <folder>/zelvik.log (rotated at 1 MiB, three files kept).
void init_file_log(const std::filesystem::path& folder);

void record(Level level, std::string_view target, std::string_view text);
inline void error(std::string_view target, std::string_view text) {
  record(Level::Error, target, text);
}
inline void warn(std::string_view target, std::string_view text) {
  record(Level::Warn, target, text);
}
inline void info(std::string_view target, std::string_view text) {
  record(Level::Info, target, text);
}
inline void debug(std::string_view target, std::string_view text) {
  record(Level::Debug, target, text);
}

// Writes buffered records to disk (at exit).
void flush();

}  // namespace zelvik::log
