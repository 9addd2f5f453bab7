// Commands of the Viettel bridge: the device identity, the in-memory session's
// status and clear, and viettel_request, the one command through which the
// web app drives the vault, the Viettel login and the invoice operations.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/result.h"
#include "viettel/device_key.h"  // ProfileEnv

namespace zelvik::viettel {

// Empties the in-memory Viettel session and advances the session generation.
// Inline on the UI thread; the command answers null on success. Every other
// caller (page load, the reload menu item, the push handler) ignores failures.
Result<void> clear_viettel_token();

// {"has_token", "mst", "expires_at"} of the in-memory session. Inline.
Result<nlohmann::ordered_json> get_viettel_status();

// {"installation_id", "public_key"} of this installation's device key.
boost::asio::awaitable<Result<nlohmann::ordered_json>> viettel_device_identity(ProfileEnv env);

// Runs one action; one request at a time, in the order they arrive. Both
// argument texts are wiped before they are released.
boost::asio::awaitable<Result<nlohmann::json>> viettel_request(ProfileEnv env, std::string action,
                                                               std::string context_json,
                                                               std::string payload_json);

}  // namespace zelvik::viettel
