// call_on_ui: a step posted from another thread comes back with the step's
// own answer (the push task logs a failed evaluation with its own text), and
// a UI thread that does not take the step in time gives no answer.
#include "shell/ui_call.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "runtime/result.h"

namespace {

using namespace std::chrono_literals;
using Answer = std::optional<zelvik::Result<void>>;

// This thread plays the UI thread: it owns the default main context and runs
// its loop until `done` is ready.
template <class T>
T serve_ui_until(std::future<T>& done) {
  while (done.wait_for(0s) != std::future_status::ready) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::yield();
  }
  return done.get();
}

TEST(UiCall, TheStepsOwnAnswerComesBack) {
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  const struct {
    const char* name;
    Answer answer;
  } cases[] = {
      {"not shown there", std::nullopt},
      {"handed over", zelvik::Result<void>{}},
      {"evaluation failed", zelvik::Result<void>(zelvik::Error{"the window has been destroyed"})},
  };
  for (const auto& c : cases) {
    std::atomic<bool> ran_on_ui{false};
    auto worker = std::async(std::launch::async, [&] {
      return zelvik::shell::call_on_ui<Answer>(
          [&]() -> Answer {
            ran_on_ui = fw::App::on_ui_thread();
            return c.answer;
          },
          60s);
    });
    std::optional<Answer> got = serve_ui_until(worker);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_TRUE(ran_on_ui) << c.name;
    ASSERT_EQ(got->has_value(), c.answer.has_value()) << c.name;
    if (c.answer) {
      EXPECT_EQ((*got)->ok(), c.answer->ok()) << c.name;
      if (!c.answer->ok()) {
        EXPECT_EQ((*got)->error_text(), c.answer->error_text()) << c.name;
      }
    }
  }
  g_main_context_release(nullptr);
}

TEST(UiCall, AUiThreadThatDoesNotTakeTheStepGivesNoAnswer) {
  ASSERT_TRUE(g_main_context_acquire(nullptr));  // owned, but its loop does not run
  std::atomic<int> runs{0};
  auto got = std::async(std::launch::async, [&] {
               return zelvik::shell::call_on_ui<int>([&] { return ++runs; }, 200ms);
             }).get();
  EXPECT_FALSE(got.has_value());
  // The step runs once the loop turns again; its late answer is dropped.
  while (runs.load() == 0) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(runs.load(), 1);
  g_main_context_release(nullptr);
}

}  // namespace
