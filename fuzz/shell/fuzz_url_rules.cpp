// The gate's origin patterns and the download rule's file names, fed any text
// as the caller's origin or the page address.
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/context.h"
#include "framework/menu.h"
#include "shell/window_handlers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  bool granted = fw::origin_matches_pattern("https://app.zelvik.example/*", text);
  // Nothing but the web app's own https origin may match its pattern, and
  // only as an origin: no path, query or user information.
  if (granted &&
      (text.rfind("https://", 0) != 0 ||
       text.find_first_of("/?#@", std::string_view("https://").size()) != std::string::npos)) {
    __builtin_trap();
  }
  (void)fw::origin_matches_pattern(text, "https://app.zelvik.example");
  const fw::CallOrigin caller = fw::call_origin_of(text);
  if (caller.local && text != "zelvik://localhost") __builtin_trap();
  (void)fw::main_frame_caller_matches(text, true, "https://app.zelvik.example");
  std::string name = zelvik::window_handlers::download_file_name(text, text);
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
    __builtin_trap();
  }
  (void)fw::parse_accelerator(text);
  (void)fw::glob_match(text, "main");
  return 0;
}
