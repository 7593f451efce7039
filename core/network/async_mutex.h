// A mutex for coroutines of one event loop: lock() suspends instead of blocking the
// thread, so the loop keeps running while a holder waits for the network. Not
// thread-safe: every call on the loop. Holders are served in arrival order.
#pragma once

#include <deque>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvoren {

class AsyncMutex {
 public:
  // Releases the mutex when it goes out of scope.
  class Guard {
   public:
    explicit Guard(AsyncMutex *m) : m_(m) {}
    Guard(Guard &&o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard &operator=(Guard &&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex *m_;
  };

  explicit AsyncMutex(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  AsyncMutex(const AsyncMutex &) = delete;
  AsyncMutex &operator=(const AsyncMutex &) = delete;

  boost::asio::awaitable<Guard> lock() {
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    auto turn = std::make_shared<Waiter>(executor_);
    waiters_.push_back(turn);
    boost::system::error_code ec;
    while (!turn->granted) {
      turn->timer.expires_at(boost::asio::steady_timer::time_point::max());
      co_await turn->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (!turn->granted && ec == boost::asio::error::operation_aborted && !turn->woken) {
        // The waiting coroutine itself was cancelled: give up its place.
        std::erase(waiters_, turn);
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
      turn->woken = false;
    }
    co_return Guard(this);
  }

  bool locked() const { return locked_; }

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor &ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    bool granted = false;
    bool woken = false;
  };

  void unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Handed straight to the next waiter: the mutex stays locked.
    auto next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->woken = true;
    next->timer.cancel();
  }

  boost::asio::any_io_executor executor_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace halvoren
