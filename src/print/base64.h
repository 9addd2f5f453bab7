// Strict standard base64 for print data (padding required, no white space,
// unused trailing bits must be zero), with the print path's description of
// the fault.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace zelvik::printer {

Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);

// The same decoder writing the bytes over the text itself, which is then cut
// to their length. On a fault the text's contents are unspecified.
Result<void> decode_base64_strict_in_place(std::string& text);

}  // namespace zelvik::printer
