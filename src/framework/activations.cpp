/*
 * Keeps the latest user activation per frame and attributes a gesture's navigation only when every
 * live activation has one parseable origin that the Referer also names. Too many frames blank
 * attribution for kLife.
 */
#include "framework/activations.h"

#include <optional>

#include "framework/context.h"

namespace fw {

void ActivationLog::note(std::uint64_t frame_id, const std::string& origin, Clock::time_point now) {
  std::erase_if(latest_, [&](const auto& e) { return now - e.second.at > kLife; });
  // Past kMost frames the whole log is dropped, and gesture_initiator answers empty until kLife
  // passes, so a partial record is never used.
  if (latest_.size() >= kMost) {
    latest_.clear();
    unknown_until_ = now + kLife;
  }
  // The bool key keeps a frame's told and untold activations apart, so both can stand at once.
  latest_[{frame_id, !origin.empty()}] = Entry{origin, now};
}

std::string ActivationLog::gesture_initiator(const std::string& referer,
                                             Clock::time_point now) const {
  if (now < unknown_until_) return "";
  std::optional<OriginParts> who;
  for (const auto& [key, e] : latest_) {
    if (now - e.at > kLife) continue;
    auto parts = parse_origin(e.origin);
    if (!parts || (who && *who != *parts)) return "";
    who = std::move(parts);
  }
  auto named = parse_origin(referer);
  if (!who || !named || *who != *named) return "";
  return serialize_origin(*who);
}

}  // namespace fw
