// The push task: takes up a registration (the stored one or a new one), hands
// the token to the page, keeps the push connection up (reconnecting 5 s after
// every end), and starts over with a fresh registration when the web app asks
// for one through rotate_fcm_registration.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "push/mcs_connection.h"
#include "push/push_config.h"
#include "push/push_host.h"
#include "push/register.h"

namespace zelvik::push {

struct PushTiming {
  std::chrono::milliseconds retry_wait{5000};      // after a failed registration
  std::chrono::milliseconds reconnect_wait{5000};  // after a connection ended
  std::chrono::milliseconds http_timeout{30000};   // the registration's client
  ConnectionTiming connection;
  RegisterTiming registration;
};

struct PushSetup {
  PushHost host;
  PushEndpoints endpoints;
  PushClientConfig config;
  std::string login_domain;
  PushTiming timing;
};

// The compiled-in endpoints, client configuration and login domain.
PushSetup default_push_setup(PushHost host);

// Rotation requests from the command to the task. A request made while one
// is still pending merges with it, so a page that repeats the command causes
// one rotation, not one registration per call.
class RotationChannel {
 public:
  explicit RotationChannel(boost::asio::any_io_executor ex);
  // Queues a request; "FCM desktop đã dừng" once the task has ended.
  Result<void> request();
  void close();
  bool is_open() const;

  enum class Wake { kRequest, kClosed, kCancelled };
  // Waits for a request. A request taken by a wait that lost a race is put back.
  boost::asio::awaitable<Wake> wait();

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  Channel channel_;
};

// Called once by the setup hook: creates the channel, keeps its sender in the
// process-wide slot and starts the task on the run time.
void start_fcm_desktop(PushSetup setup);

// The command: queues a rotation. "FCM desktop chưa khởi động" before
// start_fcm_desktop, "FCM desktop đã dừng" once the task has ended.
Result<void> rotate_fcm_registration();

boost::asio::awaitable<void> fcm_desktop_task(PushSetup setup,
                                              std::shared_ptr<RotationChannel> rotation);

// The token the task has handed to the page, for the page-load handler to
// inject again into each new page of the main web view; none while there is
// no registration.
std::optional<SecretString> current_fcm_token();

}  // namespace zelvik::push
