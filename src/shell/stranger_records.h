// Log records that documents outside the grants cause (their downloads, their
// refused and failed launches), bounded in size and in rate, so that however
// much such documents do, they cannot push the web app's records and the
// shell's own out of the kept log files (four files of 1 MiB at most).
//
// An address in such a record is cut to kAddressBytes and the whole text to
// kTextBytes. Of the records, kBurst may come at once, then one every
// kInterval; those that come faster are counted, and one record says how many
// were left out when the next may be written (within kInterval of the last
// one left out). So all such documents together write at most kBurst + 30
// records in their first minute and 30 in each later one, each at most
// kTextBytes of text (about 600 bytes a line with its time, level and target):
// under 24 KiB a minute, 1.1 MiB an hour, against the 3 MiB of older records
// the log keeps.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/log.h"

namespace zelvik::window_handlers {

class StrangerRecords {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kAddressBytes = 100;
  static constexpr std::size_t kTextBytes = 512;
  static constexpr std::size_t kBurst = 10;
  static constexpr std::chrono::milliseconds kInterval{2000};

  // Where admitted records go (the log, with the window rules' target).
  using Sink = std::function<void(log::Level, std::string)>;
  explicit StrangerRecords(Sink sink);
  ~StrangerRecords();
  StrangerRecords(const StrangerRecords&) = delete;
  StrangerRecords& operator=(const StrangerRecords&) = delete;

  // Any thread. Writes `text` (cut to kTextBytes) when the rate allows it,
  // else counts it among those left out.
  void record(log::Level level, std::string_view text, Clock::time_point now = Clock::now());
  // Writes the count of records left out, if any, when the rate allows it
  // (the timer that record() sets calls it; tests call it with their clock).
  void summarize(Clock::time_point now = Clock::now());

 private:
  // Takes one record's allowance; false when there is none now.
  bool take(Clock::time_point now);
  void write_summary();
  void arm_timer(Clock::time_point now);

  Sink sink_;
  std::mutex mu_;
  // Allowances in hand (at most kBurst), and when the next one comes.
  std::size_t tokens_ = kBurst;
  std::optional<Clock::time_point> refill_at_;
  std::uint64_t left_out_ = 0;
  unsigned timer_ = 0;
};

// An address as records of documents outside the grants show it: its first
// kAddressBytes bytes (whole characters), and "…" with its length when it was
// longer.
std::string short_address(std::string_view url);

// The process's records of documents outside the grants (the log's sink).
StrangerRecords& stranger_records();

}  // namespace zelvik::window_handlers
