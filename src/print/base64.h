// Strict standard base64 (RFC 4648 alphabet, padding required, no white
// space, unused trailing bits must be zero), with a description of the fault.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace zelvik::printer {

Result<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);

}  // namespace zelvik::printer
