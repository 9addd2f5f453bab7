#include "push/http_client.h"

#include "push/push_error.h"
#include "push/trust.h"

namespace zelvik::push {

namespace {

constexpr std::size_t kMaxBody = 1u << 20;

// libcurl's description of a failure: its error buffer, else its code's text.
std::string failure_text(const https::Response& r) { return r.detail.empty() ? r.error : r.detail; }

HttpOutcome outcome_of(https::Response r) {
  switch (r.failure) {
    case https::Failure::kNone:
      return HttpAnswer{r.status, SecretString(std::move(r.body))};
    case https::Failure::kNoClient:
      return HttpFailure{false, "failed to build the HTTP client"};
    case https::Failure::kBadRequest:
      return HttpFailure{false, "failed to build the HTTP request"};
    case https::Failure::kNoAnswer:
      return HttpFailure{false, failure_text(r)};
    case https::Failure::kTooLarge:
      return HttpFailure{true, "response body larger than 1 MiB"};
    case https::Failure::kErrorStatus:
    case https::Failure::kBody:
    case https::Failure::kTooSlow:  // options this client does not set
    case https::Failure::kSink:
    case https::Failure::kRedirectRefused:
      break;
  }
  return HttpFailure{true, failure_text(r)};
}

}  // namespace

Result<SecretString> body_or_error(HttpOutcome outcome, std::string_view api) {
  if (auto* f = std::get_if<HttpFailure>(&outcome)) {
    return f->head_received ? api_response(api, f->text) : api_request(api, f->text);
  }
  return std::move(std::get<HttpAnswer>(outcome).body);
}

Result<PushHttpClient> PushHttpClient::build(std::chrono::milliseconds timeout) {
  auto roots = push_roots();
  if (!roots) return roots.error();
  https::ClientOptions options;
  options.time_limit = timeout;
  options.max_body = kMaxBody;
  options.extra_roots = *roots;
  PushHttpClient c;
  c.client_ = std::make_shared<https::Client>(std::move(options));
  return c;
}

boost::asio::awaitable<HttpOutcome> PushHttpClient::post(HttpRequest request) const {
  https::Request req;
  req.url = std::move(request.url);
  req.method = https::Method::kPost;
  req.headers = std::move(request.headers);
  req.body = request.body.str();
  auto exchange = https::perform_async(client_, std::move(req));
  https::Response response = co_await std::move(exchange);
  co_return outcome_of(std::move(response));
}

}  // namespace zelvik::push
