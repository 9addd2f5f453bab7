// Serial printers: termios 8N1 without flow control on the ports the machine
// has (/dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "print/entries.h"
#include "print/print_request.h"
#include "print/tcp_transport.h"
#include "runtime/result.h"

namespace zelvik::printer {

// The folder where serial device nodes are looked up ("/dev"). The support
// tool and tests may point it at a folder of their own (pseudo-terminal links).
void set_serial_device_dir(std::string dir);

// The serial ports that exist as character devices, sorted by name; each
// entry has the device path as both port and name.
std::vector<PortEntry> list_serial_ports();

// Opens one of the listed ports at `baud` (9600 when 0), 8 data bits, no
// parity, 1 stop bit, no flow control. Any other name is refused.
Result<UniqueFd> open_serial_port(const std::string& name, std::uint32_t baud);

// Writes the job (2 s limit per wait) after up to 3 opens 500 ms apart.
PrintResponse print_via_serial(const PrintRequest& request, std::span<const std::uint8_t> job);

}  // namespace zelvik::printer
