// The async run time: an io_context run by a few worker threads for tasks and
// long-lived coroutines, a blocking pool for jobs that wait on files, devices,
// dialogs or processes, and a separate bounded pool for print jobs so that a
// hung printer never starves other blocking work. Each starts its threads
// when its first work arrives: a shell that only shows its page runs none.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "runtime/result.h"

namespace zelvik {

namespace asio = boost::asio;

class Runtime {
 public:
  // The process-wide run time. Nothing runs until work is handed over.
  static Runtime& get();

  // Each accessor starts its threads on its first call; callers ask for an
  // executor only to hand it work.
  asio::io_context& io();
  asio::thread_pool& blocking();
  asio::thread_pool& print_pool();

 private:
  Runtime() = default;
  std::once_flag io_once_;
  std::once_flag blocking_once_;
  std::once_flag print_once_;
  asio::io_context* io_ = nullptr;
  asio::thread_pool* blocking_ = nullptr;
  asio::thread_pool* print_ = nullptr;
};

// Text for an exception that escaped a task or a job.
std::string exception_text(std::exception_ptr e);

// Starts a detached task on the run time. An exception that escapes the task
// is caught and dropped: no exception crosses the task boundary.
void spawn_task(std::function<asio::awaitable<void>()> make);

// Runs `job` on `pool` and resumes the caller on its own executor. A job that
// throws becomes an Error with the text "blocking job failed: " + the reason.
// Await the returned task as a named local (auto t = run_blocking(...);
// co_await std::move(t);): GCC 12 destroys temporaries that own memory inside
// a co_await expression twice.
template <class F, class R = std::invoke_result_t<F>>
asio::awaitable<Result<R>> run_blocking_on(asio::thread_pool& pool, F job) {
  // The job's value travels in an optional (the completion needs a default
  // value), and the job coroutine is a named local: GCC 12 destroys a
  // temporary lambda inside a co_await expression twice.
  auto body = [j = std::move(job)]() mutable -> asio::awaitable<std::optional<R>> {
    co_return std::optional<R>(j());
  };
  std::exception_ptr failure;
  std::optional<R> out;
  try {
    auto spawned = asio::co_spawn(pool, std::move(body), asio::use_awaitable);
    out = co_await std::move(spawned);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return Error{"blocking job failed: " + exception_text(failure)};
  if (!out) co_return Error{"blocking job failed: no result"};
  co_return std::move(*out);
}

template <class F>
auto run_blocking(F job) {
  return run_blocking_on(Runtime::get().blocking(), std::move(job));
}

// Sleeps on the run time without holding a thread.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

}  // namespace zelvik
