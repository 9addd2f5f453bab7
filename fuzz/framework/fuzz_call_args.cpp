// The page bridge's argument reader, fed any text as a page call's arguments,
// against the generic JSON reader: both must read the same value, or both
// refuse the text. A text nested deeper than the nesting limit of 128 levels,
// or with a NUL byte, must be refused.
#include <cstdint>
#include <string_view>

#include "framework/call_args.h"

namespace {

std::size_t depth_of(std::string_view text) {
  std::size_t depth = 0, most = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '[' || c == '{') most = std::max(most, ++depth);
    if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return most;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = fw::parse_call_args(text);
  // Deeper than the limit, or with a NUL byte (the bridge's text is a C
  // string; the generic reader stops at one): refused.
  if (depth_of(text) > 128 || text.find('\0') != std::string_view::npos) {
    if (ours.ok()) __builtin_trap();
    return 0;
  }
  nlohmann::json generic = nlohmann::json::parse(text, nullptr, false);
  if (generic.is_discarded() == ours.ok()) __builtin_trap();
  if (ours.ok() && *ours != generic) __builtin_trap();
  return 0;
}
