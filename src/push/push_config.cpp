#include "push/push_config.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "push/trust.h"
#include "push_build_config.h"
#include "runtime/endpoints.h"
#include "runtime/json_limited.h"
#include "runtime/regular_file.h"

namespace zelvik::push {

namespace {

PushEndpoints make_defaults() {
  PushEndpoints e;
  e.checkin_host = ZELVIK_PUSH_CHECKIN_HOST;
  e.register_host = ZELVIK_PUSH_REGISTER_HOST;
  e.installations_host = ZELVIK_PUSH_INSTALLATIONS_HOST;
  e.registrations_host = ZELVIK_PUSH_REGISTRATIONS_HOST;
  e.send_origin = ZELVIK_PUSH_SEND_ORIGIN;
  auto mcs = split_host_port(ZELVIK_PUSH_MCS_HOST, 5228);
  if (mcs) {
    e.mcs_host = mcs->first;
    e.mcs_port = mcs->second;
  } else {
    e.mcs_host = ZELVIK_PUSH_MCS_HOST;  // refused later as an invalid server name
  }
  return e;
}

PushEndpoints& slot() {
  static PushEndpoints e = make_defaults();
  return e;
}

}  // namespace

const PushEndpoints& push_endpoints() { return slot(); }

PushClientConfig push_client_config() {
  PushClientConfig c;
  c.app_id = ZELVIK_PUSH_APP_ID;
  c.project_id = ZELVIK_PUSH_PROJECT_ID;
  c.api_key = SecretString(ZELVIK_PUSH_API_KEY);
  c.sender_key = ZELVIK_PUSH_SENDER_KEY;
  c.receiver_domain = ZELVIK_PUSH_RECEIVER_DOMAIN;
  return c;
}

std::string mcs_login_domain() { return ZELVIK_PUSH_LOGIN_DOMAIN; }

Result<std::pair<std::string, std::uint16_t>> split_host_port(const std::string& text,
                                                              std::uint16_t default_port) {
  std::string host = text;
  std::string port;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return Error{"invalid host " + text};
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return Error{"invalid host " + text};
      port = host.substr(close + 2);
    }
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return Error{"invalid host " + text};
  if (port.empty()) return std::make_pair(host, default_port);
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return Error{"invalid port in " + text};
  }
  const unsigned long p = std::stoul(port);
  if (p == 0 || p > 65535) return Error{"invalid port in " + text};
  return std::make_pair(host, static_cast<std::uint16_t>(p));
}

Result<void> load_push_endpoint_overrides(const std::string& json_path) {
  auto text = read_regular_file(json_path, kMaxEndpointsFile + 1);
  if (!text) return Error{"cannot open endpoints file " + json_path + ": " + text.error_text()};
  if (text->size() > kMaxEndpointsFile) {
    return Error{"endpoints file " + json_path + " is longer than " +
                 std::to_string(kMaxEndpointsFile) + " bytes"};
  }
  auto parsed = parse_json_bounded(*text);
  if (!parsed || !parsed->is_object()) return Error{"endpoints file is not a JSON object"};
  nlohmann::json& j = *parsed;
  PushEndpoints& e = slot();
  for (auto [key, field] :
       {std::pair<const char*, std::string*>{"push_checkin_host", &e.checkin_host},
        {"push_register_host", &e.register_host},
        {"push_installations_host", &e.installations_host},
        {"push_registrations_host", &e.registrations_host},
        {"push_send_origin", &e.send_origin}}) {
    if (!j.contains(key)) continue;
    if (!j[key].is_string()) return Error{std::string("endpoint ") + key + " must be a string"};
    *field = j[key].get<std::string>();
  }
  if (j.contains("push_mcs_host")) {
    if (!j["push_mcs_host"].is_string()) return Error{"endpoint push_mcs_host must be a string"};
    auto hp = split_host_port(j["push_mcs_host"].get<std::string>(), 5228);
    if (!hp) return hp.error();
    e.mcs_host = hp->first;
    e.mcs_port = hp->second;
  }
  if (j.contains("extra_ca_file")) {
    if (!j["extra_ca_file"].is_string()) return Error{"endpoint extra_ca_file must be a string"};
    if (auto r = set_extra_ca_file(j["extra_ca_file"].get<std::string>()); !r) return r;
  }
  return {};
}

}  // namespace zelvik::push
