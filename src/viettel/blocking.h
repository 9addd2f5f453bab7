// Runs a job that returns Result<T> on the blocking pool and resumes the
// calling task on its own executor with the job's result (a job that throws
// gives an error text). The job runs as a plain function object: no coroutine
// lambda holds its captures.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/runtime.h"

namespace zelvik::viettel {

template <class T>
boost::asio::awaitable<Result<T>> on_blocking_pool_shared(
    std::shared_ptr<std::function<Result<T>()>> shared_job) {
  namespace asio = boost::asio;
  std::optional<Result<T>> out;
  {
    auto pending = asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&out, shared_job](auto handler) {
          Runtime::get().blocking().post(
              [&out, shared_job, handler = std::move(handler)]() mutable {
                try {
                  out.emplace((*shared_job)());
                } catch (...) {
                  out.emplace(
                      Error{"blocking job failed: " + exception_text(std::current_exception())});
                }
                // The handler itself moves into the post, so that it is
                // consumed exactly once on the task's own executor.
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, std::move(handler));
              });
        },
        asio::use_awaitable);
    co_await std::move(pending);
  }
  co_return std::move(*out);
}

// Not a coroutine itself: the job is moved into shared storage before the
// coroutine starts, so no closure is ever a coroutine parameter.
template <class T, class F>
boost::asio::awaitable<Result<T>> on_blocking_pool(F job) {
  return on_blocking_pool_shared<T>(std::make_shared<std::function<Result<T>()>>(std::move(job)));
}

}  // namespace zelvik::viettel
