// Parallel-port printing: the job bytes are written straight to the device
// file. LPT1 to LPT3 are /dev/lp0 to /dev/lp2; USB printer-class devices are
// /dev/usb/lpN. No other name is accepted, nothing is created, no program runs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "print/entries.h"
#include "print/print_request.h"
#include "runtime/result.h"

namespace zelvik::printer {

// LPT1, LPT2, LPT3 with the names "Parallel Port LPTn" (not looked up).
std::vector<PortEntry> lpt_port_entries();

// The device path for an accepted port name, or the refusal.
Result<std::string> lpt_device_path(const std::string& port);

// Up to 3 attempts 500 ms apart while nothing has been written.
PrintResponse print_via_lpt(const PrintRequest& request, std::span<const std::uint8_t> job);

}  // namespace zelvik::printer
