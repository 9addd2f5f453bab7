// Strict standard base64 (RFC 4648 alphabet, padding required, no white
// space, unused trailing bits must be zero), with a description of the fault.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace zelvik::printer {

Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);

// The same decoder writing the bytes over the text itself (each group of three
// bytes lands where its four symbols were), which is then cut to their length.
// On a fault the text's contents are unspecified.
Result<void> decode_base64_strict_in_place(std::string& text);

}  // namespace zelvik::printer
