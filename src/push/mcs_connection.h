// One life of the push connection: a check-in with the stored identity, TLS
// to the MCS host (verified against the push root set only), the login, then
// frames until the server ends the stream or something fails. Heartbeats: a
// ping after `idle` without a frame, the end after `heartbeat` without an
// answer; server pings are acknowledged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "push/http_client.h"
#include "push/push_config.h"
#include "push/push_host.h"
#include "push/records.h"
#include "runtime/result.h"

namespace zelvik::push {

struct ConnectionTiming {
  std::chrono::milliseconds http_timeout{30000};
  std::chrono::milliseconds connect{30000};
  std::chrono::milliseconds login{30000};
  std::chrono::milliseconds idle{60000};
  std::chrono::milliseconds heartbeat{20000};
  // Received ids reach their file at most this long after a delivery.
  std::chrono::milliseconds persist_delay{1000};
};

struct ConnectionSetup {
  PushEndpoints endpoints;
  std::string login_domain;
  ConnectionTiming timing;
  // The check-in's client, kept from one connection to the next (a till
  // without network checks in every 5 s). None: each connection builds one
  // with timing.http_timeout.
  std::optional<PushHttpClient> checkin_client;
  // The decrypted content of each data message, in arrival order.
  std::function<void(std::string_view content)> on_message;
  // The received ids changed and should be kept (called at most once per
  // persist_delay, and when the connection ends with changes unsaved).
  std::function<void(const std::deque<std::string>& ids)> save_ids;
};

// Success: the server ended the stream. Otherwise the failure's text.
boost::asio::awaitable<Result<void>> run_mcs_connection(const ConnectionSetup& setup,
                                                        const Registration& registration,
                                                        std::deque<std::string>& received_ids);

// True for an IP literal or a DNS host name usable as the TLS server name.
bool valid_server_name(const std::string& host);

}  // namespace zelvik::push
