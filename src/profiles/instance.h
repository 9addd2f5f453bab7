// One process per profile: the exclusive lock on instance.lock, the loopback
// endpoint published in instance.json, the "profile-focus" listener that
// answers focus requests of later starts, and the task that brings the main
// window to the front when one arrives.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/result.h"

namespace zelvik::desktop_instance {

inline constexpr std::string_view kLockFile = "instance.lock";
inline constexpr std::string_view kEndpointFile = "instance.json";
inline constexpr std::string_view kNotAnswering =
    "Profile đang khởi động hoặc chưa phản hồi. Hãy thử mở lại sau.";

// instance.json: where the owner listens and the nonce it expects.
struct Endpoint {
  std::uint16_t port = 0;
  std::string nonce;  // 64 lowercase hex characters when written by an owner
  std::uint32_t pid = 0;
};

// Compact {"port":N,"nonce":"...","pid":N}, no white space, no final newline.
std::string write_endpoint_json(const Endpoint& e);

// Object (any key order, unknown keys ignored, no key twice, all three
// required) or [port, nonce, pid]; only JSON white space may follow.
Result<Endpoint> deserialize_endpoint(std::string_view text);

// 64 characters of 0-9, A-F, a-f: what a later start accepts before it connects.
bool is_valid_endpoint_nonce(std::string_view nonce);

// Held by the profile's owner process. Releasing it (destruction or
// release()) stops the listener at once, deletes instance.json and frees the lock.
class InstanceGuard {
 public:
  struct Impl;
  explicit InstanceGuard(std::unique_ptr<Impl> impl);
  InstanceGuard(InstanceGuard&&) noexcept;
  InstanceGuard& operator=(InstanceGuard&&) noexcept;
  ~InstanceGuard();

  void release();

  const std::filesystem::path& endpoint_path() const;
  // Set by the listener when a valid focus request arrives.
  std::shared_ptr<std::atomic<bool>> focus_requested() const;
  // Set on release; ends the listener and the focus poller.
  std::shared_ptr<std::atomic<bool>> stop() const;

 private:
  std::unique_ptr<Impl> impl_;
};

struct Owner {
  InstanceGuard guard;
};
struct Focused {};
using AcquireOutcome = std::variant<Owner, Focused>;

// Creates the data folder, then either becomes the profile's owner or hands
// the focus to the running owner. A second start retries every 25 ms for 5 s
// and then fails with kNotAnswering. Other failures: the OS error text, or
// "failed to persist temporary file: ..." when instance.json cannot be replaced.
Result<AcquireOutcome> acquire_instance(const std::filesystem::path& data_dir);

// Every 100 ms: takes a pending focus request and calls focus_main_window
// (which unminimises, shows and focuses the window "main" and returns false
// when there is no such window, in which case the request stays pending).
// Ends when `stop` is set.
boost::asio::awaitable<void> focus_poller_task(std::function<bool()> focus_main_window,
                                               std::shared_ptr<std::atomic<bool>> stop,
                                               std::shared_ptr<std::atomic<bool>> focus_requested);

}  // namespace zelvik::desktop_instance
