// The speeds the kernel holds for a terminal, read with TCGETS2 (which gives
// any rate as a number, unlike tcgetattr).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace zelvik::printer::testing {

// {input speed, output speed} in bits per second; nullopt when the ioctl fails.
std::optional<std::pair<std::uint32_t, std::uint32_t>> kernel_line_speeds(int fd);

}  // namespace zelvik::printer::testing
