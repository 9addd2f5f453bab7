// await_on_ui: a step posted from another thread comes back with the answer
// it gives, at once or later from another turn of the UI thread (a reply of
// the web process); the push task logs a failed evaluation with its own text.
// A UI thread that does not take the step in time, or a step whose answer
// never comes, gives no answer.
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

TEST(UiCall, TheStepsOwnAnswerComesBackAtOnceOrLater) {
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  const struct {
    const char* name;
    Answer answer;
  } cases[] = {
      {"not shown there", std::nullopt},
      {"evaluated", zelvik::Result<void>{}},
      {"evaluation failed", zelvik::Result<void>(zelvik::Error{"ReferenceError: x"})},
  };
  for (bool later : {false, true}) {
    for (const auto& c : cases) {
      std::atomic<bool> ran_on_ui{false};
      auto worker = std::async(std::launch::async, [&] {
        return zelvik::shell::await_on_ui<Answer>(
            [&](const std::function<void(Answer)>& reply) {
              ran_on_ui = fw::App::on_ui_thread();
              if (!later) return reply(c.answer);
              // Answered from a later turn, as a reply of the web process is.
              fw::App::run_on_ui([reply, a = c.answer] { reply(a); });
            },
            60s);
      });
      std::optional<Answer> got = serve_ui_until(worker);
      ASSERT_TRUE(got.has_value()) << c.name << later;
      EXPECT_TRUE(ran_on_ui) << c.name;
      ASSERT_EQ(got->has_value(), c.answer.has_value()) << c.name;
      if (c.answer) {
        EXPECT_EQ((*got)->ok(), c.answer->ok()) << c.name;
        if (!c.answer->ok()) {
          EXPECT_EQ((*got)->error_text(), c.answer->error_text()) << c.name;
        }
      }
    }
  }
  g_main_context_release(nullptr);
}

TEST(UiCall, NoAnswerInTimeGivesNone) {
  ASSERT_TRUE(g_main_context_acquire(nullptr));  // owned, but its loop does not run
  std::atomic<int> runs{0};
  auto got = std::async(std::launch::async, [&] {
               return zelvik::shell::await_on_ui<int>(
                   [&](const std::function<void(int)>& reply) { reply(++runs); }, 200ms);
             }).get();
  EXPECT_FALSE(got.has_value());
  // The step runs once the loop turns again; its late answer is dropped.
  while (runs.load() == 0) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(runs.load(), 1);

  // A step that runs but whose answer never comes.
  std::function<void(int)> kept;
  auto worker = std::async(std::launch::async, [&] {
    return zelvik::shell::await_on_ui<int>(
        [&](const std::function<void(int)>& reply) { kept = reply; }, 200ms);
  });
  EXPECT_FALSE(serve_ui_until(worker).has_value());
  kept(1);  // too late, and harmless
  g_main_context_release(nullptr);
}

}  // namespace
