#include "update/session_display.h"

#include <poll.h>
#include <wayland-client.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

namespace zelvik::update {

using Clock = std::chrono::steady_clock;

namespace {

// A display server that does not answer within this is not there for the
// judgement (a hung server: nothing on it can prove itself either).
constexpr auto kAnswerWait = std::chrono::seconds(5);
constexpr auto kRetryPause = std::chrono::milliseconds(100);

int ms_left(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

bool variable_set(const char* variable) {
  const char* value = std::getenv(variable);
  return value && *value;
}

// --- X11 -------------------------------------------------------------------

struct XConnection {
  xcb_connection_t* c = nullptr;
  ~XConnection() {
    if (c) xcb_disconnect(c);
  }
};

// A connection made on a thread of its own: the setup reads the server's
// answer without a bound, and a hung server must not hold the judgement.
std::shared_ptr<XConnection> x_connect() {
  auto made = std::make_shared<std::promise<std::shared_ptr<XConnection>>>();
  auto result = made->get_future();
  try {
    std::thread([made] {
      auto conn = std::make_shared<XConnection>();
      conn->c = xcb_connect(nullptr, nullptr);
      if (xcb_connection_has_error(conn->c)) conn.reset();
      made->set_value(std::move(conn));
    }).detach();
  } catch (...) {
    return nullptr;
  }
  if (result.wait_for(kAnswerWait) != std::future_status::ready) return nullptr;
  return result.get();
}

// One round trip, bounded.
bool x_answers(xcb_connection_t* c) {
  if (xcb_connection_has_error(c)) return false;
  const xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(c);
  if (xcb_flush(c) <= 0) return false;
  const auto deadline = Clock::now() + kAnswerWait;
  while (true) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(c, cookie.sequence, &reply, &error)) {
      const bool answered = reply != nullptr && !xcb_connection_has_error(c);
      std::free(reply);
      std::free(error);
      return answered;
    }
    if (xcb_connection_has_error(c)) return false;
    const int wait = ms_left(deadline);
    if (wait == 0) return false;
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    (void)::poll(&fd, 1, wait);
  }
}

// --- Wayland -----------------------------------------------------------------

struct WaylandConnection {
  wl_display* d = nullptr;
  ~WaylandConnection() {
    if (d) wl_display_disconnect(d);
  }
};

// One round trip, bounded.
bool wayland_answers(wl_display* d) {
  if (wl_display_get_error(d) != 0) return false;
  bool done = false;
  wl_callback* callback = wl_display_sync(d);
  if (!callback) return false;
  static const wl_callback_listener listener = {
      [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback_add_listener(callback, &listener, &done);
  const auto deadline = Clock::now() + kAnswerWait;
  bool ok = true;
  while (ok && !done) {
    // Events already queued are dispatched first.
    if (wl_display_prepare_read(d) != 0) {
      ok = wl_display_dispatch_pending(d) >= 0;
      continue;
    }
    pollfd fd{wl_display_get_fd(d), POLLIN, 0};
    const int wait = ms_left(deadline);
    if ((wl_display_flush(d) < 0 && errno != EAGAIN) || wait == 0 || ::poll(&fd, 1, wait) <= 0) {
      wl_display_cancel_read(d);
      ok = false;
      break;
    }
    ok = wl_display_read_events(d) >= 0 && wl_display_dispatch_pending(d) >= 0;
  }
  wl_callback_destroy(callback);
  return ok && done && wl_display_get_error(d) == 0;
}

std::shared_ptr<WaylandConnection> wayland_connect() {
  auto conn = std::make_shared<WaylandConnection>();
  conn->d = wl_display_connect(nullptr);
  if (!conn->d || !wayland_answers(conn->d)) return nullptr;
  return conn;
}

// --- Both ------------------------------------------------------------------

struct Held {
  std::shared_ptr<XConnection> x;
  std::shared_ptr<WaylandConnection> wayland;
};

// A connection to each named display, or none when one cannot be made.
std::optional<Held> connect_all(bool want_x, bool want_wayland) {
  Held held;
  if (want_x && !(held.x = x_connect())) return std::nullopt;
  if (want_wayland && !(held.wayland = wayland_connect())) return std::nullopt;
  return held;
}

}  // namespace

std::optional<DisplayCheck> hold_session_display(std::chrono::milliseconds retry) {
  const bool want_x = variable_set("DISPLAY");
  const bool want_wayland = variable_set("WAYLAND_DISPLAY");
  if (!want_x && !want_wayland) return std::nullopt;
  const auto deadline = Clock::now() + retry;
  std::optional<Held> held;
  while (!(held = connect_all(want_x, want_wayland))) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kRetryPause);
  }
  auto kept = std::make_shared<Held>(std::move(*held));
  return DisplayCheck([kept, want_x, want_wayland] {
    if (kept->x && !x_answers(kept->x->c)) return false;
    if (kept->wayland && !wayland_answers(kept->wayland->d)) return false;
    // Held connections outlive a refusal of new ones (a stale cookie):
    // a fresh one tells, once, without waiting for a refusal to pass.
    return connect_all(want_x, want_wayland).has_value();
  });
}

}  // namespace zelvik::update
