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
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          using H = std::decay_t<decltype(handler)>;
          auto h = std::make_shared<H>(std::move(handler));
          auto ex = boost::asio::get_associated_executor(*h);
          std::function<void()> resume = [h, ex] {
            boost::asio::post(ex, [h]() mutable { std::move (*h)(); });
          };
          std::unique_lock<std::mutex> l(m_);
          if (!held_) {
            held_ = true;
            l.unlock();
            resume();
          } else {
            waiters_.push_back(std::move(resume));
          }
        },
        boost::asio::use_awaitable);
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
    next();
  }

  std::mutex m_;
  bool held_ = false;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace zelvik::viettel
