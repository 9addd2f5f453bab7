// Serial line speeds: any rate in bits per second, through the kernel's
// termios2 interface where termios has no constant for it.
#pragma once

#include <cstdint>

#include "runtime/result.h"

namespace zelvik::printer {

// Sets the input and output speed of the open serial port `fd` to `baud` bits
// per second (the other settings stay). The driver may round the rate to one
// its hardware can make; a rate it cannot make at all is its error.
Result<void> set_serial_speed(int fd, std::uint32_t baud);

}  // namespace zelvik::printer
