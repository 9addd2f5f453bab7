#include "signin/pending_flow.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>

namespace zelvik::auth {

SessionGuard& SessionGuard::operator=(SessionGuard&& o) noexcept {
  if (this != &o) {
    release();
    slot_ = o.slot_;
    flag_ = std::move(o.flag_);
    o.slot_ = nullptr;
  }
  return *this;
}

void SessionGuard::release() {
  if (!slot_) return;
  raise(flag_);
  slot_->release(flag_);
  slot_ = nullptr;
}

// Runs f under the lock; if f throws, the lock is marked poisoned before the
// exception leaves the critical section.
template <class F>
auto PendingFlowSlot::locked(F f) -> decltype(f()) {
  std::lock_guard lock(mutex_);
  try {
    return f();
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

std::variant<Claimed, ClaimFailure> PendingFlowSlot::claim() {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::optional<ClaimFailure> failure = locked([&]() -> std::optional<ClaimFailure> {
    if (poisoned_) return ClaimFailure::poisoned;
    if (held_) return ClaimFailure::busy;
    held_ = flag;
    return std::nullopt;
  });
  if (failure) return *failure;
  return Claimed{SessionGuard(this, flag), flag};
}

bool PendingFlowSlot::cancel() {
  return locked([&] {
    if (poisoned_) return false;
    raise(held_);
    return true;
  });
}

void PendingFlowSlot::release(const CancelFlag& flag) {
  locked([&] {
    if (!poisoned_ && held_ && held_ == flag) held_.reset();
  });
}

bool PendingFlowSlot::holds(const CancelFlag& flag) {
  return locked([&] { return held_ && held_ == flag; });
}

bool PendingFlowSlot::empty() {
  return locked([&] { return !held_; });
}

void PendingFlowSlot::fail_while_locked() {
  std::thread([this] {
    try {
      locked([]() -> void { throw std::runtime_error("failure inside the slot lock"); });
    } catch (...) {
    }
  }).join();
}

PendingFlowSlot& active_auth_cancel() {
  static PendingFlowSlot slot;
  return slot;
}

PendingFlowSlot& active_picker_cancel() {
  static PendingFlowSlot slot;
  return slot;
}

}  // namespace zelvik::auth
