#include "update/http_get.h"

#include "runtime/https_client.h"

namespace zelvik::update {

namespace {

constexpr long kMaxRedirects = 5;

}  // namespace

Result<GetAnswer> http_get(const GetRequest& request) {
  https::ClientOptions options;
  options.time_limit = request.time_limit;
  options.max_body = request.max_body;
  options.refuse_declared_oversize = true;
  options.max_redirects = kMaxRedirects;
  options.user_agent = request.user_agent;
  options.ignore_proxy_settings = true;
  if (!request.extra_ca_pem.empty()) {
    options.extra_roots = https::CaRoots::from_pem(request.extra_ca_pem);
  }
  https::Request get;
  get.url = request.url;
  get.headers.emplace_back("Accept: " + request.accept);
  // The body of a failed answer is never wanted.
  get.read_error_body = false;
  get.on_body_piece = request.on_body_piece;
  https::Client client(std::move(options));
  https::Response answer = client.perform(get);
  switch (answer.failure) {
    case https::Failure::kNone:
      return GetAnswer{answer.status, std::move(answer.body)};
    case https::Failure::kErrorStatus:
      return GetAnswer{answer.status, {}};
    case https::Failure::kTooLarge:
      return Error{request.too_large_text};
    case https::Failure::kNoClient:
    case https::Failure::kBadRequest:
      return Error{"failed to create the HTTP client"};
    case https::Failure::kNoAnswer:
    case https::Failure::kBody:
      break;
  }
  std::string text = answer.error;
  if (!answer.detail.empty()) text += ": " + answer.detail;
  return Error{"error sending request for url (" + request.url + "): " + text};
}

}  // namespace zelvik::update
