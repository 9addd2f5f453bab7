// The release manifest reader, fed any bytes as the feed's answer body.
#include <cstdint>
#include <string_view>

#include "update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = zelvik::update::read_manifest(text, {"linux-x86_64-tar", "linux-x86_64"});
  (void)r;
  return 0;
}
