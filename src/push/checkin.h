// Device check-in: one protobuf POST to /checkin that yields the device's
// android_id and security_token. The first check-in sends no identity; the
// check-in at the start of every connection sends the saved one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "push/http_client.h"
#include "push/records.h"
#include "push/wire/checkin.pb.h"

namespace zelvik::push {

wire::AndroidCheckinRequest make_checkin_request(const std::optional<Session>& saved);
std::string encode_checkin_request(const wire::AndroidCheckinRequest& request);
// The strict decoder's error text on failure.
Result<wire::AndroidCheckinResponse> decode_checkin_response(std::string_view body);

// Checks a decoded response and gives its Session (errors as the exchange gives them).
Result<Session> session_of(const wire::AndroidCheckinResponse& response);

// POST https://{checkin_host}/checkin.
boost::asio::awaitable<Result<Session>> device_checkin(const PushHttpClient& client,
                                                       const std::string& checkin_host,
                                                       std::optional<Session> saved);

}  // namespace zelvik::push
