// The token endpoint's answer reader, fed any bytes as the response body.
#include <cstdint>
#include <string_view>

#include "signin/token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = zelvik::auth::deserialize_token_result(text);
  (void)r;
  return 0;
}
