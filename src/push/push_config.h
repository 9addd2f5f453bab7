// Build-time values of the push receiver (config/deployment.cmake): the
// service hosts, the values the service issued for this product, and the
// protocol constants that go with them. The shell uses the compiled-in
// values; only the headless tools replace the hosts, from a JSON file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/result.h"
#include "runtime/secret.h"

namespace zelvik::push {

struct PushEndpoints {
  std::string checkin_host;        // host[:port] of POST /checkin
  std::string register_host;       // host[:port] of POST /c2dm/register3
  std::string installations_host;  // host[:port] of the installations service
  std::string registrations_host;  // host[:port] of the registrations service
  std::string send_origin;         // origin of the announced Web Push endpoint
  std::string mcs_host;            // host name of the push connection (TLS server name)
  std::uint16_t mcs_port = 5228;
};

// What registration sends besides the hosts.
struct PushClientConfig {
  std::string app_id;
  std::string project_id;
  SecretString api_key;
  std::optional<std::string> vapid_key;  // never set by the push task
  std::string sender_key;                // 87 characters, URL-safe base64
  std::string receiver_domain;           // inside the X-subtype
};

const PushEndpoints& push_endpoints();
PushClientConfig push_client_config();
// The domain sent in the MCS login request.
std::string mcs_login_domain();

// Tools only: replaces hosts from a JSON object with any of the keys
// push_checkin_host, push_register_host, push_installations_host,
// push_registrations_host, push_send_origin, push_mcs_host ("host:port"),
// and trusts the PEM file named by extra_ca_file besides the root set.
Result<void> load_push_endpoint_overrides(const std::string& json_path);

// Splits "host:port" (or "[v6]:port", or a host alone with `default_port`).
Result<std::pair<std::string, std::uint16_t>> split_host_port(const std::string& text,
                                                              std::uint16_t default_port);

}  // namespace zelvik::push
