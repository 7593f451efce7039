// A queue between coroutines of one event loop: put() never waits, get() waits until an
// item is there, the queue is closed or the time is up. Not thread-safe: every call on
// the loop.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/network/timer_waiters.h"

namespace halvoren {

template <class T>
class AsyncQueue {
 public:
  explicit AsyncQueue(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  AsyncQueue(const AsyncQueue &) = delete;
  AsyncQueue &operator=(const AsyncQueue &) = delete;

  void put(T item) {
    if (closed_) return;
    items_.push_back(std::move(item));
    if (!waiters_.empty()) waiters_.front()->cancel();
  }

  // The next item; no value once the queue is closed and empty, or after `timeout`.
  boost::asio::awaitable<std::optional<T>> get(
      std::chrono::steady_clock::duration timeout = std::chrono::steady_clock::duration::max()) {
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = timeout >= std::chrono::steady_clock::time_point::max() - now
                              ? std::chrono::steady_clock::time_point::max()
                              : now + timeout;
    while (items_.empty() && !closed_ && std::chrono::steady_clock::now() < deadline) {
      boost::asio::steady_timer wait(executor_);
      wait.expires_at(deadline);
      WaiterRegistration registered(waiters_, wait);
      boost::system::error_code ec;
      co_await wait.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    if (items_.empty()) co_return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    // Another waiter may take what is left.
    if (!items_.empty() && !waiters_.empty()) waiters_.front()->cancel();
    co_return item;
  }

  // Wakes every waiter; later items are dropped, the ones there are still handed out.
  void close() {
    closed_ = true;
    for (auto *w : waiters_) w->cancel();
  }

  bool closed() const { return closed_; }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }

 private:
  boost::asio::any_io_executor executor_;
  std::deque<T> items_;
  TimerWaiters waiters_;
  bool closed_ = false;
};

}  // namespace halvoren
