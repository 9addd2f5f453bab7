// A mutex that remembers a failure inside a locked section. When code that
// holds the lock throws, the lock is marked poisoned for the rest of the
// process, and every later attempt to take it reports the caller's error text
// instead of running on state that may be half updated.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "runtime/result.h"

namespace zelvik {

class PoisonMutex {
 public:
  bool poisoned() const { return poisoned_.load(); }
  // Marks the lock poisoned (used when a holder fails abnormally).
  void poison() { poisoned_.store(true); }
  // Only for tests that need a fresh lock after poisoning it on purpose.
  void clear_poison_for_tests() { poisoned_.store(false); }

  // Runs f() under the lock. A poisoned lock gives Error{error_text} without
  // running f; an exception from f poisons the lock and gives the same error.
  // f returns either void or a Result<T>; the result type is Result<T>.
  template <class F>
  auto with(const std::string& error_text, F&& f) {
    using R = std::invoke_result_t<F>;
    using Out = std::conditional_t<std::is_void_v<R>, Result<void>, R>;
    std::unique_lock<std::mutex> lock(m_);
    if (poisoned_.load()) return Out(Error{error_text});
    try {
      if constexpr (std::is_void_v<R>) {
        std::forward<F>(f)();
        return Out();
      } else {
        return std::forward<F>(f)();
      }
    } catch (...) {
      poisoned_.store(true);
      return Out(Error{error_text});
    }
  }

 private:
  std::mutex m_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace zelvik
