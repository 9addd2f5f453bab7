// The Viettel bridge's use of the shared HTTPS client (vault calls, Viettel
// login, invoice proxy): POST on a client of its own per request, the system
// CA store (plus the endpoints' extra test CA when one is set), no redirects
// followed, one time limit for the whole exchange, answers up to 64 MiB.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "runtime/secret.h"

namespace zelvik::viettel {

struct HttpExchange {
  enum class Outcome {
    kClientUnavailable,  // the client could not be built
    kNoAnswer,           // not sent, or no response head (connection, TLS, time limit)
    kHead,               // a response head outside 200-299 when the body is not wanted
    kBodyFailed,         // the head arrived but the body could not be read
    kComplete,           // head and whole body
  };
  Outcome outcome = Outcome::kNoAnswer;
  long status = 0;
  std::string body;  // wiped by the destructor: it may hold tokens
  ~HttpExchange() { wipe(body); }
};

struct HttpPost {
  std::string url;
  // Header lines ("Name: value"); wiped after the exchange.
  std::vector<SecretString> headers;
  const std::string* body = nullptr;  // sent as is, not copied
  // When false, an answer whose status is outside 200-299 ends the exchange
  // at its head and its body is never read.
  bool read_body_of_error_status = true;
};

// Blocking: call it on the blocking pool only.
void http_post(const HttpPost& request, HttpExchange& out);

// True when the text may stand in a header value: no control characters
// (tab allowed) and no DEL.
bool is_header_value(const std::string& value);

// The time limit of one exchange (45 s). Tests shorten it.
std::chrono::milliseconds http_time_limit();
namespace testing {
void set_http_time_limit(std::chrono::milliseconds limit);
}

}  // namespace zelvik::viettel
