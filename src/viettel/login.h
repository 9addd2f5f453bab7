// Sign-in to the Viettel e-invoice API with the shop's tax code and password.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>

#include "runtime/result.h"
#include "runtime/secret.h"
#include "viettel/records.h"

namespace zelvik::viettel {

struct LoginToken {
  SecretString token;
  std::chrono::steady_clock::time_point expires;
};

// POST {base}/auth/login; the token is used until 60 s before the lifetime
// Viettel grants (at most 12 h; 59 min when no usable lifetime is given).
boost::asio::awaitable<Result<LoginToken>> viettel_login(const Credentials& credentials);

// Seconds the shell keeps using a token, from the answer's expires_in member.
long long token_lifetime_seconds(const nlohmann::json& answer);

// Reads the body of a successful login answer: its non-empty access_token,
// kept until the lifetime from now. Fails with "Invalid Viettel response"
// (not JSON within the nesting limit) or "Đăng nhập Viettel thất bại".
Result<LoginToken> read_login_answer(std::string_view body);

}  // namespace zelvik::viettel
