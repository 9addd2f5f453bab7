// Template part of session.h: access to the slot under its lock.
#pragma once

#include "runtime/poison_mutex.h"

namespace zelvik::viettel {

namespace detail {
PoisonMutex& session_mutex();
std::optional<ViettelRamSession>& session_slot();
}  // namespace detail

template <class F>
auto with_session(F&& f) {
  return detail::session_mutex().with(kSessionLock, [&] { return f(detail::session_slot()); });
}

}  // namespace zelvik::viettel
