// Kept apart from the termios code: the kernel's termios2 declarations and the
// C library's <termios.h> define the same names and cannot share a file.
#include "print/serial_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "runtime/os_error.h"

namespace zelvik::printer {

Result<void> set_serial_speed(int fd, std::uint32_t baud) {
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return os_error(errno);
  // BOTHER: the speeds are the numbers in c_ispeed and c_ospeed, not one of
  // the fixed constants.
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = baud;
  tio.c_ospeed = baud;
  if (::ioctl(fd, TCSETS2, &tio) != 0) return os_error(errno);
  return {};
}

}  // namespace zelvik::printer
