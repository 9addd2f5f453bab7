// Log records of the Viettel bridge. They go to the shell's log file and to the
// spdlog logger registered under the module's target name, when a test registered one.
#pragma once

#include <string>

namespace zelvik::viettel {

inline constexpr const char* kLogTarget = "zelvik_native_shell_lib::commands::viettel";

void log_info(const std::string& text);

}  // namespace zelvik::viettel
