// The update's use of the shared HTTPS client: one GET, HTTPS only (redirects
// too, at most 5), never through a proxy, the system CA store plus an
// optional extra CA given as PEM text (test builds), one time limit for the
// whole exchange and a cap on the body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace zelvik::update {

struct GetRequest {
  std::string url;
  std::string accept;      // Accept header value
  std::string user_agent;  // User-Agent header value
  std::chrono::milliseconds time_limit{30000};
  std::uint64_t max_body = 1u << 20;
  std::string too_large_text;  // failure text when the body exceeds max_body
  std::string extra_ca_pem;    // trusted besides the system store when not empty
  // Sees each piece of a 200-299 body as it arrives, in order.
  std::function<void(std::string_view)> on_body_piece;
};

struct GetAnswer {
  long status = 0;
  std::string body;  // read only for statuses 200-299
};

// Blocking: run it on the blocking pool. Failures: the client's text for
// transport, TLS and time-limit errors; `too_large_text` for an oversized body.
Result<GetAnswer> http_get(const GetRequest& request);

}  // namespace zelvik::update
