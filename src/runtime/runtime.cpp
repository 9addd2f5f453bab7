/*
 * Owns the process's shared asio io_context and its workers, pools whose threads grow with demand,
 * and helpers that spawn and sleep in coroutines. Runtime::get hands out one instance, and each of
 * its members is built once, on first use.
 */
#include "runtime/runtime.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>

namespace zelvik {

// Pools and the io_context are deliberately never destroyed: tasks may still
// run while the process exits.

asio::io_context& Runtime::io() {
  std::call_once(io_once_, [this] {
    io_ = new asio::io_context();
    // Kept where the leak checker sees it: it lives as long as the process.
    io_guard_ = new asio::executor_work_guard<asio::io_context::executor_type>(io_->get_executor());
    unsigned hw = std::thread::hardware_concurrency();
    // Between two and four workers: 8 hardware threads give 4, while 1, or an unknown count of 0,
    // gives 2.
    unsigned workers = hw < 2 ? 2 : (hw > 4 ? 4 : hw);
    for (unsigned i = 0; i < workers; ++i) {
      std::thread([io = io_] {
        pthread_setname_np(pthread_self(), "zelvik-io");
        io->run();
      }).detach();
    }
  });
  return *io_;
}

asio::io_context& own_thread_context(const char* name) {
  // A concurrency hint of 1: the scheduler never wakes another thread to
  // take over its reactor.
  auto* io = new asio::io_context(1);
  // The work guard captured by the thread keeps run() from returning while the context has nothing
  // to do.
  std::thread([io, name, guard = asio::make_work_guard(*io)] {
    pthread_setname_np(pthread_self(), name);
    io->run();
  }).detach();
  return *io;
}

DemandPool::~DemandPool() {
  // Dropping the guard and stopping the context makes run() return in every worker, so the joins
  // below end.
  guard_.reset();
  context_.stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void DemandPool::arriving() {
  std::lock_guard lock(mu_);
  ++jobs_;
  // A thread starts only when jobs outnumber threads and the cap is not reached: with 2 threads, a
  // third concurrent job starts one, up to max_threads_.
  if (jobs_ <= threads_.size() || threads_.size() >= max_threads_) return;
  threads_.emplace_back([this] {
    pthread_setname_np(pthread_self(), name_);
    context_.run();
  });
}

void DemandPool::finished() {
  std::lock_guard lock(mu_);
  --jobs_;
}

unsigned DemandPool::threads() const {
  std::lock_guard lock(mu_);
  return static_cast<unsigned>(threads_.size());
}

DemandPool& Runtime::blocking() {
  // The blocking pool may grow to 16 threads and the print pool to 4.
  std::call_once(blocking_once_, [this] { blocking_ = new DemandPool(16, "zelvik-blocking"); });
  return *blocking_;
}

DemandPool& Runtime::print_pool() {
  std::call_once(print_once_, [this] { print_ = new DemandPool(4, "zelvik-print"); });
  return *print_;
}

Runtime& Runtime::get() {
  static Runtime* rt = new Runtime();
  return *rt;
}

std::string exception_text(std::exception_ptr e) {
  try {
    // A null pointer means no failure was stored and reads as "cancelled".
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
  return "cancelled";
}

void spawn_task(std::function<asio::awaitable<void>()> make) {
  asio::co_spawn(
      Runtime::get().io(),
      [make = std::move(make)]() -> asio::awaitable<void> {
        // Exceptions from building or running the task are swallowed here, and nothing reports
        // them.
        try {
          auto task = make();
          co_await std::move(task);
        } catch (...) {
        }
      },
      asio::detached);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  // redirect_error keeps a cancelled or failed wait from throwing; the error is ignored, so the
  // sleep simply ends.
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace zelvik
