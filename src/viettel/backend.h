// The vault on the product backend: one operation per call through the script
// execution API, with the backend's error codes turned into user texts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "runtime/result.h"
#include "runtime/secret.h"
#include "viettel/device.h"

namespace zelvik::viettel {

// The backend session the web app passes with every request (wiped when released).
struct Context {
  SecretString google_token;
  SecretString deployment_id;
  SecretString owner_email;
};

// Reads contextJson: "Invalid session context" when it does not read,
// "Invalid backend session" for a deployment outside the allow-list or an
// empty token or owner.
Result<Context> parse_session_context(std::string_view context_json);

// True when the id is one of the four built-in vault deployments.
bool is_allowed_deployment(std::string_view id);

// The vault call URL for a deployment.
std::string vault_url(const std::string& deployment_id);

// Sends one vault operation (a JSON object holding "op") and answers the
// operation's result object, or an error text fit for the user.
boost::asio::awaitable<Result<nlohmann::json>> call_backend(nlohmann::json operation,
                                                            const Context& context);

// The result at /response/result of a parsed answer, or the error text of
// its error code.
Result<nlohmann::json> map_backend_result(const nlohmann::json& answer);

// The answer's owner must be the context's owner and its caller the owner.
Result<void> owner_check(const nlohmann::json& result, const Context& context);

// Vault operation objects: {"op": op} and {"device": ..., "op": op}.
nlohmann::json owner_state_op();
nlohmann::json device_op(const std::string& op, const Device& device);

// The member of an object, or null when absent (or when `v` is no object).
const nlohmann::json& member(const nlohmann::json& v, const char* key);
bool has_member(const nlohmann::json& v, const char* key);

// Compares member `key_a` of `a` with member `key_b` of `b` as JSON values: an
// absent member equals only another absent one (never an explicit null).
bool same_member(const nlohmann::json& a, const char* key_a, const nlohmann::json& b,
                 const char* key_b);

}  // namespace zelvik::viettel
