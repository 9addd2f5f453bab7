// URL-safe base64 without padding (A-Z a-z 0-9 - _), as the push keys are
// written in JSON and in the Web Push headers.
#pragma once

#include <string>
#include <string_view>

#include "runtime/result.h"

namespace zelvik::push {

std::string b64url_encode(std::string_view bytes);

// Strict: no padding, no character outside the alphabet, and the unused low
// bits of the last character must be zero. The error text names the fault.
Result<std::string> b64url_decode(std::string_view text);

}  // namespace zelvik::push
