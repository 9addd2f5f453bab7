#include "runtime/endpoints.h"

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "build_config.h"
#include "runtime/json_limited.h"

namespace zelvik {

namespace {

Endpoints& slot() {
  static Endpoints e{ZELVIK_OAUTH_TOKEN_URL, ZELVIK_SCRIPT_API_BASE, ZELVIK_VIETTEL_BASE, ""};
  return e;
}

}  // namespace

const Endpoints& endpoints() { return slot(); }

Result<void> load_endpoint_overrides(const std::string& json_path) {
  std::ifstream in(json_path);
  if (!in) return Error{"cannot open endpoints file " + json_path};
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = parse_json_bounded(ss.str());
  if (!parsed || !parsed->is_object()) return Error{"endpoints file is not a JSON object"};
  const nlohmann::json& j = *parsed;
  Endpoints& e = slot();
  auto take = [&](const char* key, std::string& field) -> Result<void> {
    if (!j.contains(key)) return {};
    if (!j[key].is_string()) return Error{std::string("endpoint ") + key + " must be a string"};
    field = j[key].get<std::string>();
    return {};
  };
  for (auto [k, f] : {std::pair<const char*, std::string*>{"oauth_token_url", &e.oauth_token_url},
                      {"script_api_base", &e.script_api_base},
                      {"viettel_base", &e.viettel_base},
                      {"extra_ca_file", &e.extra_ca_file}}) {
    if (auto r = take(k, *f); !r) return r;
  }
  return {};
}

}  // namespace zelvik
