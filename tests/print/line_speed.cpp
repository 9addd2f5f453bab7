// Apart from the tests that use it: the kernel's termios2 declarations clash
// with <termios.h>.
#include "line_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace zelvik::printer::testing {

std::optional<std::pair<std::uint32_t, std::uint32_t>> kernel_line_speeds(int fd) {
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return std::nullopt;
  return std::make_pair(static_cast<std::uint32_t>(tio.c_ispeed),
                        static_cast<std::uint32_t>(tio.c_ospeed));
}

}  // namespace zelvik::printer::testing
