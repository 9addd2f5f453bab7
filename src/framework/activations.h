// Who started a navigation that came with a user gesture. The engine does not
// say which document started a navigation, and its Referer is the parent's for
// an opaque document (sandboxed, srcdoc), so the web process tells the UI of
// every user activation of a document of the view (its origin as the gate
// reads it; none when it could not tell: the focus went into a frame it cannot
// see into). A gesture's navigation comes from the document the user has just
// activated: it is attributed only when every document activated within the
// life of a gesture is of one origin, not opaque, and the navigation's Referer
// names that origin too; otherwise its start is unknown.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace fw {

class ActivationLog {
 public:
  using Clock = std::chrono::steady_clock;
  // Longer than the engine lets a user activation or a gesture's navigation
  // live after the input.
  static constexpr std::chrono::seconds kLife{10};
  // Documents kept at most; past that, nothing is attributed for kLife.
  static constexpr std::size_t kMost = 256;

  // A user activation of the document in frame `frame_id`, of `origin`
  // (serialized; empty when it could not be told).
  void note(std::uint64_t frame_id, const std::string& origin, Clock::time_point now);
  // The serialized origin that a navigation with a user gesture and the
  // Referer origin `referer` came from, or empty when that cannot be told.
  std::string gesture_initiator(const std::string& referer, Clock::time_point now) const;

 private:
  struct Entry {
    std::string origin;
    Clock::time_point at;
  };
  // By frame, and whether its origin was told.
  std::map<std::pair<std::uint64_t, bool>, Entry> latest_;
  Clock::time_point unknown_until_{};
};

}  // namespace fw
