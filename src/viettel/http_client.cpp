/*
 * Wraps the shared HTTPS client for blocking POSTs. http_post resets its output, refuses any
 * header with a control character, and builds options: the time limit, the body cap and optional
 * extra CA roots. It then performs the request on a fresh client and maps the client's failure
 * kinds onto HttpExchange outcomes. The time limit sits in an atomic so tests can change it while
 * pool threads read it.
 */
#include "viettel/http_client.h"

#include <atomic>

#include "runtime/endpoints.h"
#include "runtime/https_client.h"

namespace zelvik::viettel {

namespace {

constexpr std::size_t kMaxBody = 64u << 20;  // an answer larger than this is refused

// 45000 ms by default. Atomic because set_http_time_limit may run while requests read the limit on
// other threads.
std::atomic<long long> g_time_limit_ms{45000};

// Setup failures become kClientUnavailable and an error status becomes kHead. Every body-stage
// failure falls out of the switch to kBodyFailed.
HttpExchange::Outcome outcome_of(https::Failure failure) {
  switch (failure) {
    case https::Failure::kNone:
      return HttpExchange::Outcome::kComplete;
    case https::Failure::kNoClient:
    case https::Failure::kBadRequest:
      return HttpExchange::Outcome::kClientUnavailable;
    case https::Failure::kNoAnswer:
      return HttpExchange::Outcome::kNoAnswer;
    case https::Failure::kErrorStatus:
      return HttpExchange::Outcome::kHead;
    case https::Failure::kTooLarge:
    case https::Failure::kBody:
    case https::Failure::kTooSlow:  // options this client does not set
    case https::Failure::kSink:
    case https::Failure::kRedirectRefused:
      break;
  }
  return HttpExchange::Outcome::kBodyFailed;
}

}  // namespace

bool is_header_value(const std::string& value) {
  for (unsigned char c : value) {
    // Example: "a\tb" passes, while any CR (0x0D) or LF (0x0A) fails, so a value can never split
    // into another header line.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::chrono::milliseconds http_time_limit() {
  return std::chrono::milliseconds(g_time_limit_ms.load());
}

namespace testing {
void set_http_time_limit(std::chrono::milliseconds limit) { g_time_limit_ms = limit.count(); }
}  // namespace testing

void http_post(const HttpPost& request, HttpExchange& out) {
  // The output is reset first, so an early return on a bad header leaves kNoAnswer, status 0 and
  // an empty body.
  out.outcome = HttpExchange::Outcome::kNoAnswer;
  out.status = 0;
  wipe(out.body);
  for (const auto& h : request.headers) {
    if (!is_header_value(h.str())) return;  // never let a control character reach the request
  }
  https::ClientOptions options;
  options.time_limit = http_time_limit();
  options.max_body = kMaxBody;
  if (const std::string& file = endpoints().extra_ca_file; !file.empty()) {
    // A file that cannot be read trusts nothing: every handshake fails.
    auto roots = https::CaRoots::from_file(file);
    options.extra_roots = roots ? *roots : https::CaRoots::from_pem({});
  }
  https::Request post;
  post.url = request.url;
  post.method = https::Method::kPost;
  post.headers = request.headers;
  post.headers.emplace_back("Accept:");  // no Accept header at all
  if (request.body) post.body = *request.body;
  post.read_error_body = request.read_body_of_error_status;
  https::Client client(std::move(options));
  https::Response answer = client.perform(post);
  out.outcome = outcome_of(answer.failure);
  // With no answer, status stays 0. On kHead or kBodyFailed the status is kept but the body stays
  // empty.
  if (out.outcome == HttpExchange::Outcome::kNoAnswer) return;
  out.status = answer.status;
  if (out.outcome == HttpExchange::Outcome::kComplete) out.body = std::move(answer.body);
}

}  // namespace zelvik::viettel
