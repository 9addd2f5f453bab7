/*
 * Turns a GetRequest into one exchange with the shared HTTPS client and maps the client's failure
 * kind back into an answer or an error text. The request's time limit, body cap, minimum speed,
 * user agent, optional extra CA and body sink become client options, proxy settings are ignored
 * and redirects are capped. An error status still comes back as a GetAnswer with its status, so
 * the caller judges it; only transport, size, speed, sink and redirect failures become errors.
 */
#include "update/http_get.h"

#include "runtime/https_client.h"
#include "update/feed_client.h"

namespace zelvik::update {

namespace {

constexpr long kMaxRedirects = 5;

}  // namespace

std::string too_slow_text(std::uint64_t min_bytes_per_second, std::chrono::seconds window) {
  // Rates that are whole KiB read in KiB and others in bytes: 1024 gives "1 KiB", 1500 gives "1500
  // byte".
  const std::string rate = min_bytes_per_second % 1024 == 0
                               ? std::to_string(min_bytes_per_second / 1024) + " KiB"
                               : std::to_string(min_bytes_per_second) + " byte";
  return "Tải bản cập nhật quá chậm (dưới " + rate + "/giây trong " +
         std::to_string(window.count()) + " giây) nên đã dừng.";
}

Result<GetAnswer> http_get(const GetRequest& request) {
  https::ClientOptions options;
  options.time_limit = request.time_limit;
  options.max_body = request.max_body;
  options.refuse_declared_oversize = true;
  options.max_redirects = kMaxRedirects;
  options.user_agent = request.user_agent;
  options.ignore_proxy_settings = true;
  options.min_speed = {request.min_bytes_per_second, request.slow_window};
  if (!request.extra_ca_pem.empty()) {
    options.extra_roots = https::CaRoots::from_pem(request.extra_ca_pem);
  }
  https::Request get;
  get.url = request.url;
  get.headers.emplace_back("Accept: " + request.accept);
  // The body of a failed answer is never wanted.
  get.read_error_body = false;
  get.body_sink = request.body_sink;
  https::Client client(std::move(options));
  https::Response answer = client.perform(get);
  // An error status is an answer with an empty body, not an error: a 404 reaches the caller as
  // status 404.
  switch (answer.failure) {
    case https::Failure::kNone:
      return GetAnswer{answer.status, std::move(answer.body)};
    case https::Failure::kErrorStatus:
      return GetAnswer{answer.status, {}};
    case https::Failure::kTooLarge:
      return Error{request.too_large_text};
    case https::Failure::kTooSlow:
      return Error{too_slow_text(request.min_bytes_per_second, request.slow_window)};
    // A sink failure passes through with the sink's own text, as GetRequest promises.
    case https::Failure::kSink:
      return Error{answer.error};
    case https::Failure::kRedirectRefused:
      return Error{std::string(kHttpsOnly)};
    case https::Failure::kNoClient:
    case https::Failure::kBadRequest:
      return Error{"failed to create the HTTP client"};
    case https::Failure::kNoAnswer:
    case https::Failure::kBody:
      break;
  }
  // No answer or a broken body ends here: the client's error, then its detail when present,
  // prefixed with the URL.
  std::string text = answer.error;
  if (!answer.detail.empty()) text += ": " + answer.detail;
  return Error{"error sending request for url (" + request.url + "): " + text};
}

}  // namespace zelvik::update
