// Waiting in tests for a condition that another process or thread brings
// about: polled until it holds or a deadline passes, never for a counted
// number of rounds (a loaded or slow machine takes longer, not fewer).
#pragma once

#include <chrono>
#include <thread>

namespace zelvik::test {

// True once `done()` holds; false when `limit` has passed first.
template <class F>
bool wait_until(F done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zelvik::test
