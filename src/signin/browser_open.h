// Opens an address with the desktop's default handler for its scheme (the
// user's web browser for https), through GIO.
#pragma once

#include <string>

#include "runtime/result.h"

namespace zelvik::auth {

// The error is GIO's description of why no handler could be started.
Result<void> open_with_default_handler(const std::string& uri);

}  // namespace zelvik::auth
