// Process entry and start-up sequence of the shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "framework/context.h"
#include "shell/profile_identifier.h"

namespace zelvik::shell {

// Whether a start that ends at its fatal box says something about the
// version that runs: an update on trial keeps the try of such a start only
// when it does.
enum class FatalCause {
  kOutside,  // the arguments, the folders, the locks: the try is given back
  kVersion,  // the application could not be built: the try stays taken
};

// Writes "Zelvik: " + text (and `reason`, when given, on a line of its own)
// to standard error, then shows a modal error box captioned "Zelvik" with
// `text` alone (standard error alone when no display can be opened). A start
// of an update on trial gives its try back first, unless `cause` is the
// version's own.
void show_fatal_error(const std::string& text, FatalCause cause = FatalCause::kOutside,
                      const std::string& reason = {});

// Clears the create flag of every configured window that has it and returns
// their labels in configuration order.
std::vector<std::string> take_deferred_windows(std::vector<fw::WindowSettings>& windows);

// The start-up sequence. Returns (exit code 0) after a start-up failure or a
// focus hand-over; on success the event loop keeps the thread until the
// process ends.
void run(const std::vector<std::string>& args);

}  // namespace zelvik::shell
