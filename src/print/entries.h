// Records of the local printer lists and the JSON entries written for them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zelvik::printer {

// One print queue of the system's spooler.
struct SystemPrinter {
  std::string name;
  std::string port;
  bool is_default = false;
};

// One serial or parallel port.
struct PortEntry {
  std::string port;
  std::string name;
};

nlohmann::json list_system_printers_json(const std::vector<SystemPrinter>& printers);
nlohmann::json list_serial_printers_json(const std::vector<PortEntry>& ports);
nlohmann::json list_lpt_printers_json(const std::vector<PortEntry>& ports);
nlohmann::json list_ports_json(const std::vector<PortEntry>& ports);

}  // namespace zelvik::printer
