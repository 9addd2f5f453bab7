// OAuth 2.0 token requests: the authorization-code exchange and the refresh,
// posted as forms to the token endpoint over HTTPS, with the client secret of
// the web app's OAuth client added from the table compiled into this build.
// The endpoint's JSON answer is handed back as it is, OAuth errors included.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.h"
#include "signin/form_url.h"

namespace zelvik::auth {

struct TokenResult {
  std::optional<std::string> access_token;
  std::optional<std::string> id_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> error;
  std::optional<std::string> error_description;

  TokenResult() = default;
  TokenResult(const TokenResult&) = default;
  TokenResult(TokenResult&&) = default;
  TokenResult& operator=(const TokenResult&) = default;
  TokenResult& operator=(TokenResult&&) = default;
  ~TokenResult();  // zeroes the tokens
};

// Reads the endpoint's body: a JSON object whose six keys may each be missing
// or null (other keys are ignored, a key given twice fails), or a JSON array
// of exactly six values in the order of the fields above. `expires_in` must be
// an integer within the signed 64-bit range.
Result<TokenResult> deserialize_token_result(std::string_view body);

// All six keys in declared order, null when absent.
nlohmann::ordered_json serialize_token_result(const TokenResult& r);

struct OAuthClient {
  std::string_view id;
  std::string_view secret;
};

// The secret of a client in `table`: exact, case-sensitive match of the whole
// identifier; identifiers that are not 71, 72 or 73 characters long never match.
std::optional<std::string> client_secret_in(std::span<const OAuthClient> table,
                                            std::string_view client_id);
// The same over the table compiled into this build.
std::optional<std::string> client_secret_for(std::string_view client_id);
std::span<const OAuthClient> builtin_clients();

// The forms, in the order the endpoint receives their pairs; `client_secret`
// comes last and only for a known client.
FormPairs exchange_form(std::string code, std::string code_verifier, std::string client_id,
                        std::span<const OAuthClient> table);
FormPairs refresh_form(std::string refresh_token, std::string client_id,
                       std::span<const OAuthClient> table);

struct TokenRequestOptions {
  std::string url;            // the token endpoint (https)
  std::string extra_ca_file;  // PEM CA trusted besides the system store; empty for none
  std::chrono::milliseconds request_timeout = std::chrono::seconds(20);
  std::chrono::milliseconds retry_window = std::chrono::seconds(120);
  std::chrono::milliseconds retry_pause = std::chrono::seconds(2);
  std::size_t max_body = 1024 * 1024;  // a longer answer is refused
};

// The endpoint and CA of this process (compiled in, or given to the tools).
TokenRequestOptions default_token_options();

// Posts the form. A request that cannot be sent is tried again after the
// pause until one fails when the retry window has passed since the start; the
// error is then that failure's text with its causes. A response, whatever its
// status, is read as a TokenResult. The form is zeroed when done.
boost::asio::awaitable<Result<TokenResult>> post_token_request(FormPairs form,
                                                               TokenRequestOptions options);

inline constexpr std::string_view kLogTarget = "zelvik_native_shell_lib::commands::auth";
inline constexpr std::string_view kInvalidTokenResponse = "Phản hồi token không hợp lệ: ";
inline constexpr std::string_view kRetryLogPrefix =
    "[auth] Gửi yêu cầu token lỗi, thử lại sau 2 giây: ";

}  // namespace zelvik::auth
