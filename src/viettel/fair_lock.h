// An async lock for coroutines on the run time: waiters get it strictly in the
// order in which they asked, and waiting never holds a thread.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

namespace zelvik::viettel {

class FairAsyncLock {
 public:
  class Guard {
   public:
    explicit Guard(FairAsyncLock* l) : lock_(l) {}
    Guard(Guard&& o) noexcept : lock_(o.lock_) { o.lock_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->unlock();
    }

   private:
    FairAsyncLock* lock_;
  };

  // Waits for the lock; the returned guard releases it.
  boost::asio::awaitable<Guard> acquire() {
    {
      auto pending = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
          [this](auto handler) {
            using H = std::decay_t<decltype(handler)>;
            auto waiter = std::make_unique<WaiterOf<H>>(std::move(handler));
            std::unique_lock<std::mutex> l(m_);
            if (!held_) {
              held_ = true;
              l.unlock();
              waiter->resume();
            } else {
              waiters_.push_back(std::move(waiter));
            }
          },
          boost::asio::use_awaitable);
      co_await std::move(pending);
    }
    co_return Guard(this);
  }

 private:
  void unlock() {
    std::unique_lock<std::mutex> l(m_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // Ownership passes straight to the oldest waiter.
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    l.unlock();
    next->resume();
  }

  std::mutex m_;
  bool held_ = false;
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;
  };
  // Holds a waiting task's completion handler; resuming moves the handler
  // into a post on the task's own executor, where it is consumed once.
  template <class H>
  struct WaiterOf final : Waiter {
    explicit WaiterOf(H&& h) : handler(std::move(h)) {}
    void resume() override {
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, std::move(handler));
    }
    H handler;
  };

  std::deque<std::unique_ptr<Waiter>> waiters_;
};

}  // namespace zelvik::viettel
