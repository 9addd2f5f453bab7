#include "shell/stranger_records.h"

#include <glib.h>

#include <algorithm>

#include "runtime/utf8.h"
#include "shell/window_handlers.h"

namespace zelvik::window_handlers {

StrangerRecords::StrangerRecords(Sink sink) : sink_(std::move(sink)) {}

StrangerRecords::~StrangerRecords() {
  std::lock_guard lock(mu_);
  if (timer_) g_source_remove(timer_);
}

bool StrangerRecords::take(Clock::time_point now) {
  // One allowance comes back every kInterval, up to kBurst in hand.
  while (refill_at_ && now >= *refill_at_ && tokens_ < kBurst) {
    ++tokens_;
    *refill_at_ += kInterval;
  }
  if (tokens_ == kBurst) refill_at_.reset();
  if (tokens_ == 0) return false;
  if (!refill_at_) refill_at_ = now + kInterval;
  --tokens_;
  return true;
}

void StrangerRecords::write_summary() {
  sink_(log::Level::Info, "[Window] Đã bỏ qua " + std::to_string(left_out_) +
                              " bản ghi của trang ngoài quyền (quá " + std::to_string(kBurst) +
                              " bản ghi liền nhau, hoặc hơn một bản ghi mỗi " +
                              std::to_string(kInterval.count() / 1000) + " giây)");
  left_out_ = 0;
}

void StrangerRecords::arm_timer(Clock::time_point now) {
  if (timer_ || !refill_at_) return;
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*refill_at_ - now);
  // The records' object lives as long as the process (stranger_records());
  // a test's own removes its timer when it goes.
  timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(wait.count(), 0) + 1),
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<StrangerRecords*>(data);
        {
          std::lock_guard lock(self->mu_);
          self->timer_ = 0;
        }
        self->summarize();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void StrangerRecords::record(log::Level level, std::string_view text, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (left_out_ > 0 && take(now)) write_summary();
  if (left_out_ == 0 && take(now)) {
    std::string shown(utf8_prefix(text, kTextBytes));
    if (shown.size() < text.size()) shown += "\u2026";
    sink_(level, std::move(shown));
    return;
  }
  ++left_out_;
  arm_timer(now);
}

void StrangerRecords::summarize(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (left_out_ == 0) return;
  if (take(now)) {
    write_summary();
  } else {
    arm_timer(now);
  }
}

std::string short_address(std::string_view url) {
  if (url.size() <= StrangerRecords::kAddressBytes) return std::string(url);
  return std::string(utf8_prefix(url, StrangerRecords::kAddressBytes)) + "\u2026 (" +
         std::to_string(url.size()) + " bytes)";
}

StrangerRecords& stranger_records() {
  // Lives as long as the process: records come from the UI and the desktop
  // threads until the end.
  static auto* records = new StrangerRecords(
      [](log::Level level, std::string text) { log::record(level, kTarget, text); });
  return *records;
}

}  // namespace zelvik::window_handlers
