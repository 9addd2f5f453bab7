#include "signin/token.h"

#include <array>
#include <memory>
#include <variant>
#include <vector>

#include "runtime/endpoints.h"
#include "runtime/https_client.h"
#include "runtime/json_limited.h"
#include "runtime/log.h"
#include "runtime/os_error.h"
#include "runtime/runtime.h"
#include "runtime/secret.h"
#include "signin/sign_in.h"

namespace zelvik::auth {

namespace {

using json = nlohmann::json;

constexpr std::array<const char*, 6> kTokenKeys = {"access_token", "id_token", "refresh_token",
                                                   "expires_in",   "error",    "error_description"};

void wipe_opt(std::optional<std::string>& s) {
  if (s) wipe(*s);
}

Result<void> read_text(const json& v, const char* key, std::optional<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_string())
    return Error{std::string("invalid type for `") + key + "`: expected a string"};
  out = v.get<std::string>();
  return {};
}

Result<void> read_expiry(const json& v, std::optional<std::int64_t>& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return {};
  }
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return {};
  }
  return Error{"invalid type for `expires_in`: expected a signed 64-bit integer"};
}

Result<void> read_field(std::size_t index, const json& v, TokenResult& r) {
  switch (index) {
    case 0:
      return read_text(v, kTokenKeys[0], r.access_token);
    case 1:
      return read_text(v, kTokenKeys[1], r.id_token);
    case 2:
      return read_text(v, kTokenKeys[2], r.refresh_token);
    case 3:
      return read_expiry(v, r.expires_in);
    case 4:
      return read_text(v, kTokenKeys[4], r.error);
    default:
      return read_text(v, kTokenKeys[5], r.error_description);
  }
}

// --- the HTTP client -----------------------------------------------------

struct TokenClient {
  std::string url;
  std::unique_ptr<https::Client> http;  // one handle for every attempt
  std::string body;                     // the form, kept for every attempt

  TokenClient() = default;
  TokenClient(const TokenClient&) = delete;
  TokenClient& operator=(const TokenClient&) = delete;
  ~TokenClient() { wipe(body); }
};

Result<std::unique_ptr<TokenClient>> build_client(const TokenRequestOptions& o) {
  https::ClientOptions options;
  options.time_limit = o.request_timeout;
  options.max_body = o.max_body;
  options.user_agent = "zelvik-native-shell";
  if (!o.extra_ca_file.empty()) {
    auto roots = https::CaRoots::from_file(o.extra_ca_file);
    if (!roots) {
      return Error{error_chain_text("failed to build the HTTP client", {roots.error_text()})};
    }
    options.extra_roots = *roots;
  }
  auto client = std::make_unique<TokenClient>();
  client->url = o.url;
  client->http = std::make_unique<https::Client>(std::move(options));
  return client;
}

struct ClientFailure {};
struct SendFailure {
  std::string text;  // with its causes
};
struct BodyFailure {
  std::string text;  // the client's own description
};
struct Response {
  long status;
  std::string body;
};
using Attempt = std::variant<ClientFailure, SendFailure, BodyFailure, Response>;

Attempt attempt(TokenClient& client, std::size_t max_body) {
  https::Request post;
  post.url = client.url;
  post.method = https::Method::kPost;
  post.headers.emplace_back("Accept: application/json");
  post.headers.emplace_back("Content-Type: application/x-www-form-urlencoded");
  post.body = client.body;
  https::Response answer = client.http->perform(post);
  switch (answer.failure) {
    case https::Failure::kNone:
      return Response{answer.status, std::move(answer.body)};
    case https::Failure::kNoClient:
    case https::Failure::kBadRequest:
      return ClientFailure{};
    case https::Failure::kTooLarge:
      return BodyFailure{"response body exceeds " + std::to_string(max_body) + " bytes"};
    case https::Failure::kErrorStatus:
    case https::Failure::kBody:
    case https::Failure::kTooSlow:  // options this client does not set
    case https::Failure::kSink:
    case https::Failure::kRedirectRefused:
      // The answer's head arrived whole; what failed was reading its body.
      return BodyFailure{answer.detail.empty() ? answer.error : answer.detail};
    case https::Failure::kNoAnswer:
      // No whole head, even when its status line came: the answer did not
      // arrive, and the request is sent again.
      break;
  }
  std::vector<std::string> causes;
  if (!answer.detail.empty() && answer.detail != answer.error) causes.push_back(answer.detail);
  return SendFailure{error_chain_text(answer.error, causes)};
}

struct AttemptJob {
  TokenClient* client;
  std::size_t max_body;
  Attempt operator()() const { return attempt(*client, max_body); }
};

}  // namespace

// --- records ---------------------------------------------------------------

TokenResult::~TokenResult() {
  wipe_opt(access_token);
  wipe_opt(id_token);
  wipe_opt(refresh_token);
}

Result<TokenResult> deserialize_token_result(std::string_view body) {
  // A key given twice fails only in the answer's own object; nested values
  // are ignored whatever they hold.
  auto parsed = parse_json_bounded(body, JsonLimits{kJsonNestingLimit, 1});
  if (!parsed) return parsed.error();
  json& doc = *parsed;
  struct Wiper {
    json& j;
    ~Wiper() { wipe_json(j); }
  } wiper{doc};
  TokenResult r;
  if (doc.is_object()) {
    for (std::size_t i = 0; i < kTokenKeys.size(); ++i) {
      auto it = doc.find(kTokenKeys[i]);
      if (it == doc.end()) continue;
      if (auto ok = read_field(i, *it, r); !ok) return ok.error();
    }
    return r;
  }
  if (doc.is_array()) {
    if (doc.size() != kTokenKeys.size()) {
      return Error{"invalid length " + std::to_string(doc.size()) +
                   ", expected an array of 6 values"};
    }
    for (std::size_t i = 0; i < kTokenKeys.size(); ++i) {
      if (auto ok = read_field(i, doc[i], r); !ok) return ok.error();
    }
    return r;
  }
  return Error{"invalid type: expected a token object or an array of 6 values"};
}

nlohmann::ordered_json serialize_token_result(const TokenResult& r) {
  auto text = [](const std::optional<std::string>& s) {
    return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["access_token"] = text(r.access_token);
  j["id_token"] = text(r.id_token);
  j["refresh_token"] = text(r.refresh_token);
  j["expires_in"] = r.expires_in ? nlohmann::ordered_json(*r.expires_in) : nullptr;
  j["error"] = text(r.error);
  j["error_description"] = text(r.error_description);
  return j;
}

// --- client table and forms ---------------------------------------------------

std::optional<std::string> client_secret_in(std::span<const OAuthClient> table,
                                            std::string_view client_id) {
  if (client_id.size() < 71 || client_id.size() > 73) return std::nullopt;
  for (const auto& c : table) {
    if (c.id == client_id) return std::string(c.secret);
  }
  return std::nullopt;
}

std::optional<std::string> client_secret_for(std::string_view client_id) {
  return client_secret_in(builtin_clients(), client_id);
}

FormPairs exchange_form(std::string code, std::string code_verifier, std::string client_id,
                        std::span<const OAuthClient> table) {
  auto secret = client_secret_in(table, client_id);
  FormPairs form;
  form.emplace_back("client_id", std::move(client_id));
  form.emplace_back("code", std::move(code));
  form.emplace_back("code_verifier", std::move(code_verifier));
  form.emplace_back("redirect_uri", sign_in_redirect_uri());
  form.emplace_back("grant_type", "authorization_code");
  if (secret) form.emplace_back("client_secret", std::move(*secret));
  return form;
}

FormPairs refresh_form(std::string refresh_token, std::string client_id,
                       std::span<const OAuthClient> table) {
  auto secret = client_secret_in(table, client_id);
  FormPairs form;
  form.emplace_back("client_id", std::move(client_id));
  form.emplace_back("refresh_token", std::move(refresh_token));
  form.emplace_back("grant_type", "refresh_token");
  if (secret) form.emplace_back("client_secret", std::move(*secret));
  return form;
}

// --- the request -----------------------------------------------------------------

TokenRequestOptions default_token_options() {
  TokenRequestOptions o;
  o.url = endpoints().oauth_token_url;
  o.extra_ca_file = endpoints().extra_ca_file;
  return o;
}

boost::asio::awaitable<Result<TokenResult>> post_token_request(FormPairs form,
                                                               TokenRequestOptions options) {
  auto built = build_client(options);
  if (!built) {
    for (auto& [n, v] : form) wipe(v);
    co_return built.error();
  }
  std::unique_ptr<TokenClient> client = std::move(*built);
  client->body = encode_form(form);
  for (auto& [n, v] : form) wipe(v);

  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto task = run_blocking(AttemptJob{client.get(), options.max_body});
    auto done = co_await std::move(task);
    if (!done) co_return done.error();
    if (std::holds_alternative<ClientFailure>(*done)) {
      co_return Error{"failed to build the HTTP client"};
    }
    if (auto* failure = std::get_if<SendFailure>(&*done)) {
      if (std::chrono::steady_clock::now() - start >= options.retry_window) {
        co_return Error{failure->text};
      }
      log::warn(kLogTarget, std::string(kRetryLogPrefix) + failure->text);
      auto pause = sleep_for(options.retry_pause);
      co_await std::move(pause);
      continue;
    }
    if (auto* failure = std::get_if<BodyFailure>(&*done)) {
      co_return Error{std::string(kInvalidTokenResponse) + failure->text};
    }
    auto& response = std::get<Response>(*done);
    auto result = deserialize_token_result(response.body);
    wipe(response.body);
    if (!result) co_return Error{std::string(kInvalidTokenResponse) + result.error_text()};
    co_return std::move(*result);
  }
}

}  // namespace zelvik::auth
