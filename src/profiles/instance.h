// One process per profile: the exclusive lock on instance.lock, the loopback
// endpoint published in instance.json, and the "profile-focus" listener that
// answers focus requests of later starts and hands each one to whoever brings
// the main window to the front.
#pragma once

#include <atomic>
#include <chrono>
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

// Connections the focus listener serves at once, and how long each may last
// in all: a later start sends its 65-byte line in one write, and 2 s leave
// room for a line that comes in a few pieces (each within 250 ms of the last).
inline constexpr std::size_t kMaxFocusConnections = 32;
inline constexpr std::chrono::milliseconds kFocusConnectionDeadline{2000};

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
//
// The listener serves up to kMaxFocusConnections connections at once, each for
// at most kFocusConnectionDeadline, with 250 ms for each read and write; when
// all places are taken, the oldest connection is closed to make room, so idle
// connections held open by anyone cannot keep a later start from being answered.
class InstanceGuard {
 public:
  struct Impl;
  explicit InstanceGuard(std::unique_ptr<Impl> impl);
  InstanceGuard(InstanceGuard&&) noexcept;
  InstanceGuard& operator=(InstanceGuard&&) noexcept;
  ~InstanceGuard();

  void release();

  const std::filesystem::path& endpoint_path() const;
  // Set by the listener when a valid focus request arrives; whoever carries
  // the request out takes it back to false (an exchange, so each request is
  // carried out once and requests close together merge into one).
  std::shared_ptr<std::atomic<bool>> focus_requested() const;
  // Set on release; ends the listener.
  std::shared_ptr<std::atomic<bool>> stop() const;

  // Called on the listener thread after each valid request has set
  // focus_requested, before "ok" is sent. Until one is set, requests only set
  // the flag, and the one who sets it takes a pending request afterwards.
  // `notify` must not block: the shell posts the request to the UI thread.
  void on_focus_request(std::function<void()> notify);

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

// Takes a pending focus request, if any, and calls focus_main_window (which
// unminimises, shows and focuses the window "main" and returns false when there
// is no such window; the request then stays pending for a later call).
void take_focus_request(std::atomic<bool>& focus_requested,
                        const std::function<bool()>& focus_main_window);

}  // namespace zelvik::desktop_instance
