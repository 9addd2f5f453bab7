// Awaiting work that happens elsewhere, from an update task: a job on the
// blocking pool, or an answer that some other thread (the UI thread, for a
// dialog) delivers later. The task resumes on its own executor. Jobs are held
// in shared storage, never as coroutine parameters (GCC 12 destroys those twice).
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "runtime/runtime.h"

namespace zelvik::update {

// A one-shot answer: `deliver` may be called from any thread, once.
template <class T>
using Deliver = std::function<void(T)>;

// Calls `start` with a deliver function and waits until it is called.
template <class T>
asio::awaitable<T> await_answer(std::shared_ptr<std::function<void(Deliver<T>)>> start) {
  auto out = std::make_shared<std::optional<T>>();
  {
    auto pending = asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [out, start](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          (*start)([out, h](T value) {
            out->emplace(std::move(value));
            auto ex = asio::get_associated_executor(*h);
            asio::post(ex, [h]() mutable { std::move (*h)(); });
          });
        },
        asio::use_awaitable);
    co_await std::move(pending);
  }
  co_return std::move(**out);
}

// Runs `job` on the blocking pool; an exception becomes the error text.
template <class T>
asio::awaitable<Result<T>> on_blocking(std::shared_ptr<std::function<Result<T>()>> job) {
  auto start =
      std::make_shared<std::function<void(Deliver<Result<T>>)>>([job](Deliver<Result<T>> deliver) {
        Runtime::get().blocking().post([job, deliver] {
          std::optional<Result<T>> r;
          try {
            r.emplace((*job)());
          } catch (...) {
            r.emplace(Error{"blocking job failed: " + exception_text(std::current_exception())});
          }
          deliver(std::move(*r));
        });
      });
  auto waiting = await_answer<Result<T>>(start);
  co_return co_await std::move(waiting);
}

template <class T>
asio::awaitable<Result<T>> blocking(std::function<Result<T>()> job) {
  return on_blocking<T>(std::make_shared<std::function<Result<T>()>>(std::move(job)));
}

}  // namespace zelvik::update
