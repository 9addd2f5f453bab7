// Blocking jobs: values that are not default-constructible, captures that own
// memory, failures turned into error texts, and pools that start threads only
// as jobs need them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/runtime.h"

namespace zelvik {
namespace {

// Runs the coroutine that `make` returns on the runtime's io context and blocks the test thread on
// the future until it sets a value; `p` outlives the coroutine's use of it because f.get() returns
// only after set_value.
template <class T>
T run_on_runtime(asio::awaitable<T> (*make)()) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(
      Runtime::get().io(),
      [&p, make]() -> asio::awaitable<void> {
        auto task = make();
        p.set_value(co_await std::move(task));
      },
      asio::detached);
  return f.get();
}

// The job itself returns a Result, so awaiting it gives a nested Result: the outer one for the
// blocking job, the inner one the job's own. It captures a shared_ptr and a string, both owning
// memory.
asio::awaitable<Result<Result<std::string>>> owned_capture() {
  auto big = std::make_shared<std::string>(1000, 'x');
  std::string copy = "captured-" + std::to_string(big->size());
  auto job = [copy, big]() -> Result<std::string> { return copy; };
  auto task = run_blocking(std::move(job));
  co_return co_await std::move(task);
}

// The thrown exception becomes the outer Result's error text, prefixed as the test below expects.
asio::awaitable<Result<int>> throwing() {
  auto job = []() -> int { throw std::runtime_error("printer on fire"); };
  auto task = run_blocking(std::move(job));
  co_return co_await std::move(task);
}

TEST(RunBlocking, ResultValuesAndOwningCaptures) {
  auto r = run_on_runtime(&owned_capture);
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r);
  EXPECT_EQ(r->value(), "captured-1000");
}

TEST(RunBlocking, AThrowingJobBecomesAnErrorText) {
  auto r = run_on_runtime(&throwing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error_text(), "blocking job failed: printer on fire");
}

asio::awaitable<Result<int>> one_job_on(DemandPool* pool, int n) {
  auto job = [n]() -> int { return n * 2; };
  auto task = run_blocking_on(*pool, std::move(job));
  co_return co_await std::move(task);
}

// Each job is awaited before the next is posted, so one thread is idle whenever a new job comes
// and the pool never needs a second.
TEST(DemandPool, StartsNoThreadUntilAJobAndReusesAnIdleOne) {
  DemandPool pool(4);
  EXPECT_EQ(pool.threads(), 0u);
  for (int i = 0; i < 5; ++i) {
    std::promise<Result<int>> p;
    auto f = p.get_future();
    asio::co_spawn(
        Runtime::get().io(),
        [&p, &pool, i]() -> asio::awaitable<void> {
          auto task = one_job_on(&pool, i);
          p.set_value(co_await std::move(task));
        },
        asio::detached);
    auto r = f.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, i * 2);
  }
  EXPECT_EQ(pool.threads(), 1u) << "jobs one after another share one thread";
}

// With a limit of 3, five jobs that each block until `open` give three running threads and two
// jobs waiting in the queue.
TEST(DemandPool, BusyThreadsBringNewOnesUpToTheLimitAndTheRestWait) {
  DemandPool pool(3);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool open = false;
  std::vector<std::promise<void>> done(5);
  for (auto& d : done) {
    pool.post([&, d = &d] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      d->set_value();
    });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started == 3; });
  }
  EXPECT_EQ(pool.threads(), 3u);
  {
    std::lock_guard lock(mu);
    // `started` stays 3 even after the wait, which shows the two remaining jobs have not started
    // on a fourth thread.
    EXPECT_EQ(started, 3) << "two jobs wait for a free thread";
    open = true;
  }
  cv.notify_all();
  // Once opened, the queued jobs run on threads that the first three free, so the count stays 3.
  for (auto& d : done) d.get_future().wait();
  EXPECT_EQ(started, 5);
  EXPECT_EQ(pool.threads(), 3u);
}

}  // namespace
}  // namespace zelvik
