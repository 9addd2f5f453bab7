#include "push/checkin.h"

#include "push/proto_strict.h"
#include "push/push_error.h"

namespace zelvik::push {

wire::AndroidCheckinRequest make_checkin_request(const std::optional<Session>& saved) {
  wire::AndroidCheckinRequest req;
  if (saved) {
    req.set_device_id(saved->android_id);
    req.set_security_token(saved->security_token);
  }
  auto* checkin = req.mutable_checkin();
  checkin->set_device_type(3);
  auto* build = checkin->mutable_chrome_build();
  build->set_platform(2);
  build->set_browser_version("63.0.3234.0");
  build->set_release_channel(1);
  req.set_protocol_version(3);
  req.set_user_serial_number(0);
  return req;
}

std::string encode_checkin_request(const wire::AndroidCheckinRequest& request) {
  std::string out;
  request.SerializeToString(&out);
  return out;
}

Result<wire::AndroidCheckinResponse> decode_checkin_response(std::string_view body) {
  wire::AndroidCheckinResponse resp;
  if (auto r = decode_strict(body, resp); !r) return r.error();
  return resp;
}

Result<Session> session_of(const wire::AndroidCheckinResponse& resp) {
  if (!resp.has_android_id()) {
    return api_error("Android device check-in", "response is missing android id");
  }
  if (resp.android_id() >= (1ull << 63)) {
    return api_error("GCM checkin", "responded with non-numeric android id");
  }
  if (!resp.has_security_token()) {
    return api_error("Android device check-in", "response is missing security token");
  }
  return Session{static_cast<std::int64_t>(resp.android_id()), resp.security_token()};
}

boost::asio::awaitable<Result<Session>> device_checkin(const PushHttpClient& client,
                                                       const std::string& checkin_host,
                                                       std::optional<Session> saved) {
  HttpRequest req;
  req.url = "https://" + checkin_host + "/checkin";
  req.headers.emplace_back("Content-Type: application/x-protobuf");
  req.body = SecretString(encode_checkin_request(make_checkin_request(saved)));
  auto exchange = client.post(std::move(req));
  HttpOutcome outcome = co_await std::move(exchange);
  auto body = body_or_error(std::move(outcome), "GCM checkin");
  if (!body) co_return body.error();
  auto resp = decode_checkin_response(body->str());
  if (!resp) co_return protobuf_decode("android checkin response", resp.error_text());
  co_return session_of(*resp);
}

}  // namespace zelvik::push
