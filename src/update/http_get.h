// The update's use of the shared HTTPS client: one GET, HTTPS only (redirects
// too, at most 5), never through a proxy, the system CA store plus an
// optional extra CA given as PEM text (test builds), one time limit for the
// whole exchange, a minimum speed and a cap on the body.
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
  // Less than this many bytes a second over a stretch of `slow_window` ends
  // the exchange (0: no minimum).
  std::uint64_t min_bytes_per_second = 0;
  std::chrono::seconds slow_window{60};
  // When set, a 200-299 body goes here as it arrives instead of into
  // GetAnswer::body (with the length the head declared, or -1); a failure
  // it returns is the exchange's failure, with its text.
  std::function<Result<void>(std::string_view piece, std::int64_t declared)> body_sink;
};

struct GetAnswer {
  long status = 0;
  std::string body;  // read only for statuses 200-299, and only without a sink
};

// The text of a download ended by the minimum speed.
std::string too_slow_text(std::uint64_t min_bytes_per_second, std::chrono::seconds window);

// Blocking: run it on the blocking pool. Failures: the client's text for
// transport, TLS and time-limit errors; `too_large_text` for an oversized
// body; too_slow_text() below the minimum speed; "Bản cập nhật phải được tải
// qua HTTPS." for a redirect to another scheme.
Result<GetAnswer> http_get(const GetRequest& request);

}  // namespace zelvik::update
