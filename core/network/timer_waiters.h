// The list of timers that coroutines wait on, for primitives that wake their waiters by
// cancelling the timers.
#pragma once

#include <algorithm>
#include <vector>

#include <boost/asio/steady_timer.hpp>

namespace halvoren {

using TimerWaiters = std::vector<boost::asio::steady_timer *>;

// Keeps `timer` in `waiters` for one wait, however the wait ends: a wait can also end by
// throwing (a coroutine already cancelled is refused at its next wait), and a timer left
// in the list would be woken after it is gone.
class WaiterRegistration {
 public:
  WaiterRegistration(TimerWaiters &waiters, boost::asio::steady_timer &timer) : waiters_(waiters), timer_(&timer) {
    waiters_.push_back(timer_);
  }
  ~WaiterRegistration() {
    if (auto it = std::find(waiters_.begin(), waiters_.end(), timer_); it != waiters_.end()) waiters_.erase(it);
  }
  WaiterRegistration(const WaiterRegistration &) = delete;
  WaiterRegistration &operator=(const WaiterRegistration &) = delete;

 private:
  TimerWaiters &waiters_;
  boost::asio::steady_timer *timer_;
};

}  // namespace halvoren
