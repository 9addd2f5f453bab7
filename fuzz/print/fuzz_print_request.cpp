// The print helper's request reader, fed any bytes as requestJson. It reads
// in place with simdjson's lazy front end; simdjson's validating DOM parser
// checks its verdict: a text the DOM parser refuses must be refused, and one
// it accepts may only be refused for what it holds, never as "invalid JSON".
#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "print/print_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = zelvik::printer::deserialize_print_request(text);
  // The DOM parser takes a NUL byte for the end of a number or a word; the
  // reader refuses every NUL byte, as JSON does.
  if (text.find('\0') != std::string_view::npos) {
    if (r.ok()) __builtin_trap();
    return 0;
  }
  simdjson::dom::parser dom;
  const bool valid = !dom.parse(text.data(), text.size()).error();
  if (!valid && r.ok()) __builtin_trap();
  if (valid && !r.ok() && r.error_text().rfind("invalid JSON", 0) == 0) __builtin_trap();
  return 0;
}
