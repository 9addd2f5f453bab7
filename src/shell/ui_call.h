// Runs a step on the UI thread for code on another thread that needs its
// answer (the push task asks whether a script was handed to the main web
// view). The wait is bounded: a UI thread that does not take the step in time
// (its loop has ended) gives no answer instead of holding the caller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "framework/app.h"

namespace zelvik::shell {

// The step's answer, or none when the UI thread did not run it within
// `limit`. On the UI thread itself the step runs at once. The step may
// outlive the wait (it then runs later and its answer is dropped), so it owns
// what it uses.
template <class T>
std::optional<T> call_on_ui(std::function<T()> step, std::chrono::milliseconds limit) {
  if (fw::App::on_ui_thread()) return step();
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> answer;
  };
  auto slot = std::make_shared<Slot>();
  fw::App::run_on_ui([slot, step = std::move(step)] {
    T answer = step();
    std::lock_guard lock(slot->mu);
    slot->answer.emplace(std::move(answer));
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_for(lock, limit, [&] { return slot->answer.has_value(); }))
    return std::nullopt;
  return std::move(slot->answer);
}

}  // namespace zelvik::shell
