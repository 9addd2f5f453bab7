// Text of an operating-system error: the system's untranslated message for the
// code followed by " (os error N)".
#pragma once

#include <string>
#include <vector>

#include "runtime/result.h"

namespace zelvik {

std::string os_error_text(int code);
// The text for the current errno.
std::string last_os_error_text();
inline Error os_error(int code) { return Error{os_error_text(code)}; }

// An error's text followed by the text of each underlying cause, joined with " → ".
std::string error_chain_text(const std::string& text, const std::vector<std::string>& causes);

}  // namespace zelvik
