// What a window does when the web process behind its web view ends (at its
// memory limit, engine_limits.h, killed, or crashed), or the network process
// (at its limit or past its temporary files' bound): the end is logged and
// the page is loaded again, at most ReloadBudget::kReloads times in any
// ReloadBudget::kWindow; past that the view shows a page that says why
// (failure_page.h) and waits for the user's reload, so that a page that ends
// a process at each load does not load without end. (A page whose network
// process ended can still load, but its documents' IndexedDB connections are
// lost until they are loaded again.)
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>

namespace fw {

class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kReloads = 3;
  static constexpr std::chrono::seconds kWindow{60};
  // True when a reload at `now` is allowed, which then counts: fewer than
  // kReloads were allowed in the kWindow before it.
  bool take(Clock::time_point now);
  // How many reloads were allowed in the kWindow before `now`.
  std::size_t recent(Clock::time_point now);

 private:
  void forget(Clock::time_point now);
  std::deque<Clock::time_point> allowed_;
};

// Why a web process ended, as the engine tells it.
enum class WebProcessEnd { Crashed, ExceededMemoryLimit, TerminatedByShell, NetworkProcessEnded };

// The log record of an end: which window, why (with the limit of the process
// that ended, for a memory end and a network process's end), and what the
// window does about it.
std::string web_process_end_record(const std::string& window, WebProcessEnd why, unsigned limit_mib,
                                   bool reloaded, std::size_t reloads);

}  // namespace fw
