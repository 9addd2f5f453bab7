// Commands of the sign-in flow that the dispatcher calls.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/result.h"

namespace zelvik::auth {

// Quick command: raises the cancel flag of the pending sign-in, if any.
// Answers {"cancelled":true}; fails only when the slot's lock is poisoned.
Result<nlohmann::json> cancel_auth_code();

// Opens `sign_in_url` in the system browser and waits up to 300 s for its
// redirect to http://127.0.0.1:47163/callback. Answers {"code":…,"error":…}.
boost::asio::awaitable<Result<nlohmann::ordered_json>> request_auth_code(std::string sign_in_url);

// Token requests; answer the endpoint's TokenResult, OAuth errors included.
boost::asio::awaitable<Result<nlohmann::ordered_json>> exchange_auth_code(std::string code,
                                                                          std::string code_verifier,
                                                                          std::string client_id);
boost::asio::awaitable<Result<nlohmann::ordered_json>> refresh_token(std::string refresh_token,
                                                                     std::string client_id);

}  // namespace zelvik::auth
