// A pulse between coroutines of one event loop: wait() suspends until the next pulse()
// or until the time is up. Waiters that arrive after a pulse wait for the next one. Not
// thread-safe: every call on the loop.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/network/timer_waiters.h"

namespace halvoren {

class AsyncSignal {
 public:
  explicit AsyncSignal(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  AsyncSignal(const AsyncSignal &) = delete;
  AsyncSignal &operator=(const AsyncSignal &) = delete;

  // Wakes every waiter.
  void pulse() {
    ++pulses_;
    for (auto *w : waiters_) w->cancel();
  }

  // How many pulses there have been.
  uint64_t pulses() const { return pulses_; }

  // True when a pulse came within `timeout`.
  boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration timeout) {
    co_return co_await wait_after(pulses_, timeout);
  }

  // True at once when there was a pulse since pulses() was `seen`, else as wait(): a
  // pulse sent while the caller was busy is not lost.
  boost::asio::awaitable<bool> wait_after(uint64_t seen, std::chrono::steady_clock::duration timeout) {
    if (pulses_ != seen) co_return true;
    boost::asio::steady_timer timer(executor_);
    timer.expires_after(timeout);
    boost::system::error_code ec;
    {
      WaiterRegistration registered(waiters_, timer);
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    co_return pulses_ != seen;
  }

 private:
  boost::asio::any_io_executor executor_;
  TimerWaiters waiters_;
  uint64_t pulses_ = 0;
};

}  // namespace halvoren
