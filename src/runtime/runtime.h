// The async run time: an io_context run by a few worker threads for tasks and
// long-lived coroutines, one-thread contexts for long-lived tasks that keep
// their whole work on one thread, a blocking pool for jobs that wait on files, devices,
// dialogs or processes, and a separate bounded pool for print jobs so that a
// hung printer never starves other blocking work. Each starts its threads
// when its first work arrives, and a pool adds a thread only when a job finds
// every thread it has busy: a shell that only shows its page runs none.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "runtime/result.h"

namespace zelvik {

namespace asio = boost::asio;

// A thread pool that starts a thread when a job arrives and every thread it
// has is busy, up to `max_threads`; beyond that, jobs wait their turn. Its
// threads stay once started (an idle one sleeps without waking). Jobs go in
// through post() or run_blocking_on(), which count them.
class DemandPool {
 public:
  // `name` names its threads (at most 15 characters), as tools such as top
  // and /proc show them.
  DemandPool(unsigned max_threads, const char* name = "zelvik-pool")
      : max_threads_(max_threads), name_(name) {}
  // Stops the pool: jobs not started are dropped; running ones are waited for.
  ~DemandPool();
  DemandPool(const DemandPool&) = delete;
  DemandPool& operator=(const DemandPool&) = delete;

  template <class F>
  void post(F job) {
    arriving();
    asio::post(context_, [this, job = std::move(job)]() mutable {
      Done done{this};
      job();
    });
  }

  // For co_spawn: the caller calls arriving() first and holds a Done in the
  // spawned body.
  asio::io_context::executor_type executor() { return context_.get_executor(); }
  void arriving();
  struct Done {
    DemandPool* pool;
    ~Done() { pool->finished(); }
  };

  unsigned threads() const;

 private:
  void finished();

  const unsigned max_threads_;
  const char* name_;
  // Every thread of the pool runs this context; the guard keeps an idle one
  // waiting for work.
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{context_.get_executor()};
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;
  unsigned jobs_ = 0;
};

class Runtime {
 public:
  // The process-wide run time. Nothing runs until work is handed over.
  static Runtime& get();

  // Each accessor starts its threads on its first call; callers ask for an
  // executor only to hand it work.
  asio::io_context& io();
  DemandPool& blocking();
  DemandPool& print_pool();

 private:
  Runtime() = default;
  std::once_flag io_once_;
  std::once_flag blocking_once_;
  std::once_flag print_once_;
  asio::io_context* io_ = nullptr;
  asio::executor_work_guard<asio::io_context::executor_type>* io_guard_ = nullptr;
  DemandPool* blocking_ = nullptr;
  DemandPool* print_ = nullptr;
};

// An io_context of its own, run by one thread named `name` (at most 15
// characters) that starts now and lives for the rest of the process. For a
// long-lived task whose every step (timers, sockets, transfers) should run
// where it fired, without waking another thread to hand it over. Blocking
// jobs still go to a pool; a wait of the task's own (on the UI thread)
// blocks only this thread.
asio::io_context& own_thread_context(const char* name);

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
asio::awaitable<Result<R>> run_blocking_on(DemandPool& pool, F job) {
  // The job's value travels in an optional (the completion needs a default
  // value), and the job coroutine is a named local: GCC 12 destroys a
  // temporary lambda inside a co_await expression twice.
  auto body = [j = std::move(job), p = &pool]() mutable -> asio::awaitable<std::optional<R>> {
    DemandPool::Done done{p};
    co_return std::optional<R>(j());
  };
  std::exception_ptr failure;
  std::optional<R> out;
  try {
    pool.arriving();
    auto spawned = asio::co_spawn(pool.executor(), std::move(body), asio::use_awaitable);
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
