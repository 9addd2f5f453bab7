// The readers of profile.json and instance.json, fed any bytes.
#include <cstdint>
#include <string_view>

#include "profiles/instance.h"
#include "profiles/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = zelvik::profile::deserialize_metadata(text);
  if (m) {
    // What was read must write back into a form the reader accepts again.
    auto again = zelvik::profile::serialize_metadata(*m);
    if (again) {
      auto back = zelvik::profile::deserialize_metadata(*again);
      if (!back || !(*back == *m)) __builtin_trap();
    }
  }
  auto e = zelvik::desktop_instance::deserialize_endpoint(text);
  (void)e;
  return 0;
}
