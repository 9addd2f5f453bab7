#include "print/entries.h"

namespace zelvik::printer {

using nlohmann::json;

json list_system_printers_json(const std::vector<SystemPrinter>& printers) {
  json out = json::array();
  for (const auto& p : printers) {
    out.push_back({{"type", "system"},
                   {"id", p.name},
                   {"name", p.name},
                   {"port", p.port},
                   {"is_default", p.is_default}});
  }
  return out;
}

json list_serial_printers_json(const std::vector<PortEntry>& ports) {
  json out = json::array();
  for (const auto& p : ports) {
    out.push_back({{"type", "serial"}, {"id", p.port}, {"name", p.name}, {"serial_port", p.port}});
  }
  return out;
}

json list_lpt_printers_json(const std::vector<PortEntry>& ports) {
  json out = json::array();
  for (const auto& p : ports) {
    out.push_back({{"type", "lpt"}, {"id", p.port}, {"name", p.name}, {"lpt_port", p.port}});
  }
  return out;
}

json list_ports_json(const std::vector<PortEntry>& ports) {
  json out = json::array();
  for (const auto& p : ports) out.push_back({{"port", p.port}, {"name", p.name}});
  return out;
}

}  // namespace zelvik::printer
