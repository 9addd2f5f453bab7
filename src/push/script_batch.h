// Scripts that the push task hands to the UI thread without waiting for each
// one's outcome. The first script of a batch asks for one turn of the UI
// thread (`schedule`); that turn takes every script waiting at that moment,
// in the order they were given. A burst of messages then costs one wake-up
// of the UI thread instead of two per message (the hand-over and the answer).
// The queue is bounded: a caller that finds `limit` scripts waiting waits, at
// most `wait`, until a turn has taken them; its script is queued either way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "runtime/secret.h"

namespace zelvik::push {

class ScriptBatch {
 public:
  ScriptBatch(std::size_t limit, std::chrono::milliseconds wait) : limit_(limit), wait_(wait) {}

  // Queues `script`; calls `schedule` when it is the first of a batch. False
  // when the queue was full and no turn took it within the wait.
  bool post(SecretString script, const std::function<void()>& schedule);

  // Every script waiting, oldest first (the UI thread's turn).
  std::deque<SecretString> take();

 private:
  const std::size_t limit_;
  const std::chrono::milliseconds wait_;
  std::mutex mu_;
  std::condition_variable taken_;
  std::deque<SecretString> scripts_;
};

}  // namespace zelvik::push
