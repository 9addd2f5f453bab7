// The print helper's request reader, fed any bytes as requestJson.
#include <cstdint>
#include <string_view>

#include "print/print_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = zelvik::printer::deserialize_print_request(text);
  (void)r;
  return 0;
}
