// Permission manifests and the resolved grant table of the shell.
#pragma once

#include <string>
#include <vector>

#include "framework/context.h"

namespace zelvik::config {

// Builds the manifests and the grant table for the given web app and picker
// hosts ("host" or "host:port").
fw::CommandAuthority build_command_authority(const std::string& webapp_host,
                                             const std::string& picker_host);

// The sixteen application commands, in byte order.
const std::vector<std::string>& application_commands();

}  // namespace zelvik::config
