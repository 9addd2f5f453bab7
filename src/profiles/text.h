// The shared UTF-8 and white-space helpers under the names the profile
// modules gave them; code includes runtime/utf8.h.
#pragma once

#include "runtime/utf8.h"

namespace zelvik::profile {

using zelvik::count_scalars;
using zelvik::is_unicode_white_space;
using zelvik::is_valid_utf8;
using zelvik::trim_unicode_white_space;
using zelvik::utf8_lossy;

}  // namespace zelvik::profile
