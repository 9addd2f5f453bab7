// Work posted to the UI thread from other threads: it waits for the event
// loop however late the loop starts, runs on the UI thread in the order it
// was posted, and a quit posted before the loop runs is not lost.
#include <glib.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "framework/app.h"

namespace {

// Runs the loop until it is quit, or fails the test once the deadline has
// passed (a lost quit would leave the loop running for good).
void run_with_deadline(GMainLoop* loop) {
  struct Watch {
    GMainLoop* loop;
    bool expired = false;
  } watch{loop};
  guint id = g_timeout_add_seconds(
      120,
      +[](gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        w->expired = true;
        g_main_loop_quit(w->loop);
        return G_SOURCE_REMOVE;
      },
      &watch);
  g_main_loop_run(loop);
  if (!watch.expired) g_source_remove(id);
  EXPECT_FALSE(watch.expired) << "the loop was never quit";
}

TEST(EventLoop, WorkPostedBeforeTheLoopRunsWaitsForItOnTheUiThread) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  const auto ui = std::this_thread::get_id();
  std::vector<int> order;
  std::vector<std::thread::id> ran_on;
  bool poster_on_ui = true;
  std::thread poster([&] {
    poster_on_ui = fw::App::on_ui_thread();
    for (int i = 0; i < 3; ++i) {
      fw::App::run_on_ui([&, i] {
        order.push_back(i);
        ran_on.push_back(std::this_thread::get_id());
      });
    }
    // As the headless runner does when its input ends before the loop runs.
    fw::App::run_on_ui([loop] { g_main_loop_quit(loop); });
  });
  poster.join();
  EXPECT_FALSE(poster_on_ui);
  EXPECT_TRUE(order.empty()) << "work ran on the posting thread";

  run_with_deadline(loop);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  for (auto id : ran_on) EXPECT_EQ(id, ui);
  g_main_loop_unref(loop);
}

TEST(EventLoop, WorkPostedBetweenIterationsWaitsForTheUiThread) {
  // Start-up iterates the default context itself (a fatal error's dialog)
  // before the loop runs: between two iterations nobody owns the context.
  ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_main_context_release(g_main_context_default());

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread::id ran_on;
  std::thread poster([&] {
    fw::App::run_on_ui([&] {
      ran_on = std::this_thread::get_id();
      g_main_loop_quit(loop);
    });
  });
  poster.join();
  EXPECT_EQ(ran_on, std::thread::id());
  run_with_deadline(loop);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  g_main_loop_unref(loop);
}

TEST(EventLoop, WorkPostedOnTheUiThreadRunsAtOnce) {
  EXPECT_TRUE(fw::App::on_ui_thread());
  bool ran = false;
  fw::App::run_on_ui([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
