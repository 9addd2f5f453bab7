// Remote endpoints the shell talks to. The shell always uses the compiled-in
// values (config/deployment.cmake); only the headless test and support tools
// replace them, from a JSON file given with --endpoints.
#pragma once

#include <cstddef>
#include <string>

#include "runtime/result.h"

namespace zelvik {

struct Endpoints {
  std::string oauth_token_url;  // OAuth 2.0 token endpoint
  std::string script_api_base;  // script execution API base (vault RPC)
  std::string viettel_base;     // Viettel e-invoice API base
  // PEM file of an extra CA trusted by the HTTPS clients (tests only).
  std::string extra_ca_file;
};

// The endpoints in force for this process.
const Endpoints& endpoints();

// Replaces endpoints from a JSON object whose keys are the field names above;
// absent keys keep their compiled-in value. Used only by the tools. The file
// must be a regular file of at most kMaxEndpointsFile bytes.
Result<void> load_endpoint_overrides(const std::string& json_path);

// The longest endpoints file a tool reads.
inline constexpr std::size_t kMaxEndpointsFile = 64 * 1024;

}  // namespace zelvik
