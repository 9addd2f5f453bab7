// Log records with a level, a target and a text. Records go to a rotating log
// file in the profile's state folder once init_file_log() has run; before that,
// and in tools that never call it, they go nowhere. Never log a secret.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace zelvik::log {

enum class Level { Error, Warn, Info, Debug };

// Opens <folder>/zelvik.log (rotated at 1 MiB, three older files kept). The
// folder is made private (0700) and every log file is 0600. Each record is
// written whole or not at all (at a full disk). Fails, and records go nowhere,
// when the folder cannot be made or the file is no regular file (see
// regular_file.h) or cannot be opened.
Result<void> init_file_log(const std::filesystem::path& folder);

// The longest text of one record, in bytes; a longer one is cut.
inline constexpr std::size_t kMaxRecordText = 16 * 1024;

// The text as a record holds it: every record is one line, so that no text
// (a page's, a server's) can forge further records. Backslash and control
// characters are escaped (\\, \n, \r, \t, \xHH for other C0 bytes and DEL,
// \uXXXX for C1 controls and the Unicode line and paragraph separators);
// text past kMaxRecordText bytes is cut at a character boundary and marked
// with " …[cut N bytes]", N being the length of the text as given.
std::string record_text(std::string_view text);

// Writes record_text(text) with the level and the target. Warnings and
// errors reach the file at once (with every record before them); other
// records within a second, at flush() or at a normal exit.
void record(Level level, std::string_view target, std::string_view text);
// record(), then everything waiting is written at once, whatever the level.
void record_at_once(Level level, std::string_view target, std::string_view text);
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

// Writes the records still waiting (before an exit that skips the exit
// handlers, such as _exit).
void flush();

}  // namespace zelvik::log
