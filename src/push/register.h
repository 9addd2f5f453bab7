// Push registration from scratch: check-in, the legacy registration (up to
// eleven attempts for rejections), a Firebase installation, a new Web Push
// key set and the Web Push registration. Gives the token the web app needs,
// the device Session and the key set.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "push/http_client.h"
#include "push/push_config.h"
#include "push/records.h"

namespace zelvik::push {

struct RegisterTiming {
  std::chrono::milliseconds legacy_pause{250};
  // Each legacy attempt has a client of its own, bounded by this limit
  // (a timeout counts as a failed send).
  std::chrono::milliseconds legacy_timeout{30000};
};

// How a legacy registration answer reads: the token, or the rejection reason.
struct LegacyAnswer {
  bool accepted = false;
  std::string token_or_reason;
};
LegacyAnswer classify_legacy_answer(std::string_view body);

// "wp:" + receiver domain + "#" + a random UUID version 4.
std::string make_x_subtype(const std::string& receiver_domain);
std::string random_uuid_v4();

boost::asio::awaitable<Result<Registration>> fcm_register(const PushHttpClient& client,
                                                          const PushClientConfig& config,
                                                          const PushEndpoints& endpoints,
                                                          RegisterTiming timing = {});

}  // namespace zelvik::push
