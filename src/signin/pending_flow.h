// Process-wide slots that record the one pending sign-in and the one pending
// Drive picker session. Each slot holds the cancel flag of its pending flow;
// the flow's blocking wait polls that flag, the cancel commands raise it, and
// the flow's session guard frees the slot when the flow's command ends.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <variant>

namespace zelvik::auth {

// Shared by the slot, the session guard and the blocking wait of one flow.
// Only ever raised, never lowered; every flow makes a new one.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline bool is_raised(const CancelFlag& f) { return f && f->load(std::memory_order_acquire); }
inline void raise(const CancelFlag& f) {
  if (f) f->store(true, std::memory_order_release);
}

class PendingFlowSlot;

// Frees its slot when released or destroyed. Releasing also raises the flow's
// cancel flag, so a wait whose command has gone away ends at its next check
// instead of holding its loopback port.
class SessionGuard {
 public:
  SessionGuard() = default;
  SessionGuard(PendingFlowSlot* slot, CancelFlag flag) : slot_(slot), flag_(std::move(flag)) {}
  SessionGuard(SessionGuard&& o) noexcept : slot_(o.slot_), flag_(std::move(o.flag_)) {
    o.slot_ = nullptr;
  }
  SessionGuard& operator=(SessionGuard&& o) noexcept;
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;
  ~SessionGuard() { release(); }

  // Runs once; later calls do nothing.
  void release();
  const CancelFlag& flag() const { return flag_; }

 private:
  PendingFlowSlot* slot_ = nullptr;
  CancelFlag flag_;
};

using AuthSessionGuard = SessionGuard;
using PickerSessionGuard = SessionGuard;

enum class ClaimFailure { poisoned, busy };

struct Claimed {
  SessionGuard guard;
  CancelFlag flag;  // the reference the blocking wait polls
};

// A mutex around an optional cancel flag. A thread that fails (throws) while
// holding the lock poisons it: from then on claims fail as poisoned, cancels
// report failure and releases change nothing. Nothing here can crash.
class PendingFlowSlot {
 public:
  std::variant<Claimed, ClaimFailure> claim();

  // Raises the held flag, if any. False when the lock is poisoned.
  bool cancel();

  // Empties the slot when it still holds `flag` (by identity) and the lock is
  // not poisoned; otherwise leaves it as it is.
  void release(const CancelFlag& flag);

  // For checks: whether the slot holds exactly this flag / any flag.
  bool holds(const CancelFlag& flag);
  bool empty();

  // Makes a thread fail while it holds the lock, as a fault elsewhere would.
  // Used to show how every operation behaves on a poisoned lock.
  void fail_while_locked();

 private:
  template <class F>
  auto locked(F f) -> decltype(f());

  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  CancelFlag held_;        // guarded by mutex_
};

// The two slots of this process, empty from start.
PendingFlowSlot& active_auth_cancel();
PendingFlowSlot& active_picker_cancel();

}  // namespace zelvik::auth
