// The push services' use of the shared HTTPS client (check-in, legacy
// registration, installations, registrations): POST, no redirects, the
// system CA store plus the push root set, one time limit for the whole
// exchange, bodies up to 1 MiB. The transfer runs on the caller's executor
// (libcurl's multi interface, no other thread); a caller that is cancelled (a
// rotation) ends it at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "runtime/https_client.h"
#include "runtime/result.h"
#include "runtime/secret.h"

namespace zelvik::push {

struct HttpRequest {
  std::string url;
  std::vector<SecretString> headers;  // "Name: value" lines, sent in this order
  SecretString body;
};

struct HttpAnswer {
  long status = 0;
  SecretString body;
};

// Why an exchange failed: before a response head arrived (the request was
// not sent or not answered) or while its body was read.
struct HttpFailure {
  bool head_received = false;
  std::string text;
};

using HttpOutcome = std::variant<HttpAnswer, HttpFailure>;

// The answer's body, or the failure as the push client reports it for `api`:
// "{api} API request error: ..." when no response head came, "{api} API
// response error: ..." when the body could not be read.
Result<SecretString> body_or_error(HttpOutcome outcome, std::string_view api);

// One client keeps one handle of the shared client, and with it the
// connections it made, for all of its exchanges (one at a time).
class PushHttpClient {
 public:
  // timeout 0: no limit of its own. Fails when the root set cannot be loaded.
  static Result<PushHttpClient> build(std::chrono::milliseconds timeout);

  boost::asio::awaitable<HttpOutcome> post(HttpRequest request) const;

 private:
  std::shared_ptr<https::Client> client_;
};

}  // namespace zelvik::push
