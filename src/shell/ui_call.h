// Runs a step on the UI thread for code on another thread that needs its
// answer (the push task asks what became of a script it put into the main
// web view). The wait is bounded: a UI thread that does not take the step in time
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

// The answer of a step that answers later: the step runs on the UI thread
// and gets a function to call with its answer, once, from any thread (a
// reply from the web process, say). None when no answer came within `limit`.
// On the UI thread itself the step runs at once and only an answer it gives
// at once counts (waiting there would hold the loop that brings the rest).
// The step may outlive the wait (a later answer is dropped), so it owns what
// it uses.
template <class T>
std::optional<T> await_on_ui(std::function<void(std::function<void(T)>)> step,
                             std::chrono::milliseconds limit) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> answer;
  };
  auto slot = std::make_shared<Slot>();
  std::function<void(T)> answer = [slot](T value) {
    std::lock_guard lock(slot->mu);
    if (slot->answer) return;
    slot->answer.emplace(std::move(value));
    slot->cv.notify_all();
  };
  if (fw::App::on_ui_thread()) {
    step(answer);
    std::lock_guard lock(slot->mu);
    return std::move(slot->answer);
  }
  fw::App::run_on_ui([step = std::move(step), answer] { step(answer); });
  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_for(lock, limit, [&] { return slot->answer.has_value(); }))
    return std::nullopt;
  return std::move(slot->answer);
}

}  // namespace zelvik::shell
