#include "push/fcm_desktop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "push/push_error.h"
#include "push/push_handler.h"
#include "push/registration_store.h"
#include "runtime/log.h"
#include "runtime/runtime.h"

namespace zelvik::push {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::mutex g_slot_mu;
std::shared_ptr<RotationChannel> g_sender;

std::mutex g_token_mu;
std::optional<SecretString> g_token;

void set_current_token(std::optional<SecretString> token) {
  std::lock_guard lock(g_token_mu);
  g_token = std::move(token);
}

enum class Wait { kTimer, kRequest, kClosed };

// A wait of `d` that a rotation request (or the channel's end) cuts short.
asio::awaitable<Wait> wait_or_rotation(RotationChannel& rotation, std::chrono::milliseconds d) {
  // What this attempt logged reaches the file now, from this thread, rather
  // than by waking the log's own thread a second later.
  log::flush();
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto race = rotation.wait() || timer.async_wait(kNoThrow);
  auto r = co_await std::move(race);
  if (r.index() == 1) co_return Wait::kTimer;
  co_return std::get<0>(r) == RotationChannel::Wake::kRequest ? Wait::kRequest : Wait::kClosed;
}

}  // namespace

// --- Rotation channel ------------------------------------------------------------

RotationChannel::RotationChannel(boost::asio::any_io_executor ex) : channel_(std::move(ex), 1) {}

Result<void> RotationChannel::request() {
  if (!channel_.is_open()) return Error{"FCM desktop đã dừng"};
  if (!channel_.try_send(boost::system::error_code{})) {
    if (!channel_.is_open()) return Error{"FCM desktop đã dừng"};
    // A request is already pending: this one merges with it.
  }
  return {};
}

void RotationChannel::close() { channel_.close(); }

bool RotationChannel::is_open() const { return const_cast<Channel&>(channel_).is_open(); }

boost::asio::awaitable<RotationChannel::Wake> RotationChannel::wait() {
  auto receive = channel_.async_receive(kNoThrow);
  auto [ec] = co_await std::move(receive);
  if (ec) {
    co_return ec == asio::experimental::channel_errc::channel_closed ? Wake::kClosed
                                                                     : Wake::kCancelled;
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    // Taken by a wait that lost its race: the request is still owed.
    channel_.try_send(boost::system::error_code{});
    co_return Wake::kCancelled;
  }
  co_return Wake::kRequest;
}

// --- Setup and command --------------------------------------------------------------

PushSetup default_push_setup(PushHost host) {
  PushSetup s;
  s.host = std::move(host);
  s.endpoints = push_endpoints();
  s.config = push_client_config();
  s.login_domain = mcs_login_domain();
  return s;
}

void start_fcm_desktop(PushSetup setup) {
  // The task's whole work (its timers, its HTTPS exchanges, the connection)
  // runs on one thread of its own: a retry of a till without network wakes
  // that thread once, and nothing is handed between threads.
  auto executor = own_thread_context("zelvik-push").get_executor();
  auto channel = std::make_shared<RotationChannel>(executor);
  {
    std::lock_guard lock(g_slot_mu);
    if (!g_sender) {
      g_sender = channel;
    } else {
      channel->close();
      log::warn(kFcmTarget, "[FCM Desktop] Rotation channel was already initialized");
    }
  }
  asio::co_spawn(
      executor,
      [setup = std::move(setup), channel]() mutable -> asio::awaitable<void> {
        // The task ends only when its rotation channel closes. Anything else
        // that ends it (an exception of any step) is logged, and after the
        // retry pause the task starts again from a registration, on the
        // same channel, so the command keeps reaching it.
        for (;;) {
          std::string failure;
          try {
            auto task = fcm_desktop_task(setup, channel);
            co_await std::move(task);
            break;
          } catch (const std::exception& e) {
            failure = e.what();
          } catch (...) {
            failure = "unknown exception";
          }
          log::error(kFcmTarget, "[FCM Desktop] Push task failed; restarting in 5s: " + failure);
          auto wait = wait_or_rotation(*channel, setup.timing.retry_wait);
          const Wait w = co_await std::move(wait);
          if (w == Wait::kClosed) break;
          // A rotation asked for during the pause: the registration it
          // rejects is not taken up again.
          if (w == Wait::kRequest) {
            try {
              (void)clear_registration(setup.host, nullptr);
            } catch (const std::exception& e) {
              log::error(kFcmTarget, std::string("[FCM Desktop] Rotation failed: ") + e.what());
            } catch (...) {
              log::error(kFcmTarget, "[FCM Desktop] Rotation failed: unknown exception");
            }
          }
        }
        channel->close();
      },
      asio::detached);
}

Result<void> rotate_fcm_registration() {
  std::shared_ptr<RotationChannel> sender;
  {
    std::lock_guard lock(g_slot_mu);
    sender = g_sender;
  }
  if (!sender) return Error{"FCM desktop chưa khởi động"};
  return sender->request();
}

std::optional<SecretString> current_fcm_token() {
  std::lock_guard lock(g_token_mu);
  return g_token;
}

// --- The task ---------------------------------------------------------------------------

boost::asio::awaitable<void> fcm_desktop_task(PushSetup setup,
                                              std::shared_ptr<RotationChannel> rotation) {
  const PushHost& host = setup.host;
  const PushTiming& timing = setup.timing;
  // The token of the registration the page asked to replace: it is never
  // taken up again, even when its file could not be removed.
  std::optional<SecretString> rejected;
  TokenRemoval removal;
  std::optional<PushHttpClient> client;
  for (;;) {
    // A. Take up a registration.
    std::optional<Registration> reg = load_stored_registration(host);
    if (reg && rejected && reg->fcm_token.str() == rejected->str()) reg.reset();
    std::deque<std::string> ids;
    if (reg) {
      log::info(kFcmTarget, "[FCM Desktop] Using saved registration");
      ids = load_received_ids(host, reg->gcm);
    } else {
      if (auto r = clear_registration(host, &removal); !r) {
        log::warn(kFcmTarget,
                  "[FCM Desktop] Failed to clear obsolete registration: " + r.error_text());
      }
      set_current_token(std::nullopt);
      log::info(kFcmTarget, "[FCM Desktop] Registering with FCM...");
      std::optional<Result<Registration>> made;
      // One client serves the attempts until one succeeds: a till without
      // network retries every 5 s on the same handle and connection cache.
      if (!client) {
        if (auto built = PushHttpClient::build(timing.http_timeout); built) {
          client = std::move(*built);
        } else {
          made.emplace(api_request("FCM registration client", built.error_text()));
        }
      }
      if (client) {
        auto task = fcm_register(*client, setup.config, setup.endpoints, timing.registration);
        auto registered = co_await std::move(task);
        made.emplace(std::move(registered));
      }
      if (!*made) {
        log::error(kFcmTarget,
                   "[FCM Desktop] Registration failed; retrying in 5s: " + made->error_text());
        auto wait = wait_or_rotation(*rotation, timing.retry_wait);
        const Wait w = co_await std::move(wait);
        if (w == Wait::kClosed) co_return;
        if (w == Wait::kRequest) (void)clear_registration(host, &removal);
        continue;
      }
      // The token itself never goes to the log; its length is enough to tell.
      log::info(kFcmTarget, "[FCM Desktop] Registered successfully, token: (" +
                                std::to_string(made->value().fcm_token.size()) + " characters)...");
      persist_registration(host, made->value());
      reg = std::move(made->value());
      client.reset();  // not needed until the next registration
      rejected.reset();
    }

    // B. Hand over and connect.
    inject_fcm_token(host, reg->fcm_token.str(), &removal);
    set_current_token(reg->fcm_token);
    ConnectionSetup conn;
    conn.endpoints = setup.endpoints;
    conn.login_domain = setup.login_domain;
    conn.timing = timing.connection;
    // One check-in client for every connection of this registration: a till
    // without network reconnects every 5 s on the same handle.
    if (auto built = PushHttpClient::build(conn.timing.http_timeout); built) {
      conn.checkin_client = std::move(*built);
    }
    conn.on_message = [&host](std::string_view content) { handle_push_message(host, content); };
    const Session device = reg->gcm;
    conn.save_ids = [&host, device](const std::deque<std::string>& list) {
      persist_received_ids(host, device, list);
    };
    bool rotate = false;
    while (!rotate) {
      auto connection = run_mcs_connection(conn, *reg, ids);
      auto race = rotation->wait() || std::move(connection);
      auto outcome = co_await std::move(race);
      if (outcome.index() == 0) {
        if (std::get<0>(outcome) != RotationChannel::Wake::kRequest) co_return;
        rotate = true;
        break;
      }
      if (const Result<void>& r = std::get<1>(outcome); !r) {
        log::warn(kFcmTarget, "[FCM Desktop] Connection error: " + r.error_text());
      }
      log::info(kFcmTarget, "[FCM Desktop] Disconnected, reconnecting in 5s...");
      auto wait = wait_or_rotation(*rotation, timing.reconnect_wait);
      const Wait w = co_await std::move(wait);
      if (w == Wait::kClosed) co_return;
      rotate = w == Wait::kRequest;
    }

    // C. Rotate.
    log::info(kFcmTarget, "[FCM Desktop] Rotating rejected registration");
    rejected = reg->fcm_token;
    if (auto r = clear_registration(host, &removal); !r) {
      log::error(kFcmTarget, "[FCM Desktop] Rotation failed: " + r.error_text());
    }
    set_current_token(std::nullopt);
  }
}

}  // namespace zelvik::push
