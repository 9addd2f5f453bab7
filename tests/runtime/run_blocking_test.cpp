// Blocking jobs: values that are not default-constructible, captures that own
// memory, and failures turned into error texts.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "runtime/runtime.h"

namespace zelvik {
namespace {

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

asio::awaitable<Result<Result<std::string>>> owned_capture() {
  auto big = std::make_shared<std::string>(1000, 'x');
  std::string copy = "captured-" + std::to_string(big->size());
  auto job = [copy, big]() -> Result<std::string> { return copy; };
  auto task = run_blocking(std::move(job));
  co_return co_await std::move(task);
}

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

}  // namespace
}  // namespace zelvik
