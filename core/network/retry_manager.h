// When to try a server (or anything else keyed) again after failures: the wait doubles
// with each failed attempt, from `initial` up to `maximum` seconds. Thread-safe.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace halvoren {

// Attempts are counted up to this many; more change nothing.
inline constexpr long RETRY_MAX_ATTEMPTS = 100000;

// min(maximum, initial × 2^attempts), without overflow for any attempt count.
double retry_delay_seconds(double initial, double maximum, long attempts);
// Seconds of a monotonic clock.
double monotonic_seconds();
// A uniform random number in [0, 1).
double random_fraction();

template <typename Key, typename Hash = std::hash<Key>>
class NetworkRetryManager {
 public:
  using Clock = std::function<double()>;   // now, in seconds
  using Random = std::function<double()>;  // in [0, 1)

  explicit NetworkRetryManager(Clock clock = monotonic_seconds, Random random = random_fraction)
      : clock_(std::move(clock)), random_(std::move(random)) {}

  // A try is starting. The random fraction of a second spreads retries of many keys.
  void attempt(const Key &key) {
    std::lock_guard lock(mutex_);
    Entry &entry = entries_[key];
    entry.last = clock_() + random_();
    entry.attempts = std::min(entry.attempts + 1, RETRY_MAX_ATTEMPTS);
  }

  // The key worked: the next failure starts from the initial delay again.
  void success(const Key &key) {
    std::lock_guard lock(mutex_);
    entries_[key] = Entry{clock_(), 0};
  }

  // Whether the delay for the key's attempts has passed since its last try; true for
  // a key never tried.
  bool can_retry(const Key &key, double initial, double maximum) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return true;
    return it->second.last + retry_delay_seconds(initial, maximum, it->second.attempts) < clock_();
  }

  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  struct Entry {
    double last = 0;
    long attempts = 0;
  };

  Clock clock_;
  Random random_;
  mutable std::mutex mutex_;
  std::unordered_map<Key, Entry, Hash> entries_;
};

}  // namespace halvoren
