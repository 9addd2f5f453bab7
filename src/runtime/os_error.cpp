/*
 * Builds error texts from errno codes and joins an error with its causes; the untranslated
 * description comes from glibc's strerrordesc_np.
 */
#include "runtime/os_error.h"

#include <cerrno>
#include <cstring>

namespace zelvik {

std::string os_error_text(int code) {
  // Null for a code the system does not know, hence the fallback text.
  const char* desc = strerrordesc_np(code);
  std::string text = desc ? desc : "Unknown error";
  text += " (os error " + std::to_string(code) + ")";
  return text;
}

std::string last_os_error_text() { return os_error_text(errno); }

std::string error_chain_text(const std::string& text, const std::vector<std::string>& causes) {
  std::string out = text;
  for (const auto& c : causes) {
    out += " → ";
    out += c;
  }
  return out;
}

}  // namespace zelvik
