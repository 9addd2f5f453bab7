/*
 * Holds the process's single set of remote endpoints in a function-local static, built from the
 * compiled-in values on first use. endpoints() hands out a read-only reference to it, and
 * load_endpoint_overrides writes into that same object from a size-capped JSON file, so references
 * taken earlier see the new values.
 */
#include "runtime/endpoints.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "runtime/json_limited.h"
#include "runtime/regular_file.h"

namespace zelvik {

namespace {

Endpoints& slot() {
  static Endpoints e{ZELVIK_OAUTH_TOKEN_URL, ZELVIK_SCRIPT_API_BASE, ZELVIK_VIETTEL_BASE, ""};
  return e;
}

}  // namespace

const Endpoints& endpoints() { return slot(); }

Result<void> load_endpoint_overrides(const std::string& json_path) {
  // Asks for one byte past the cap so that an over-long file is detected rather than cut short: a
  // file of 65537 bytes comes back longer than kMaxEndpointsFile.
  auto text = read_regular_file(json_path, kMaxEndpointsFile + 1);
  if (!text) return Error{"cannot open endpoints file " + json_path + ": " + text.error_text()};
  if (text->size() > kMaxEndpointsFile) {
    return Error{"endpoints file " + json_path + " is longer than " +
                 std::to_string(kMaxEndpointsFile) + " bytes"};
  }
  auto parsed = parse_json_bounded(*text);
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
    // The first key with a non-string value ends the loop with its error; fields already taken
    // before it keep their new values.
    if (auto r = take(k, *f); !r) return r;
  }
  return {};
}

}  // namespace zelvik
