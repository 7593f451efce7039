#include "core/network/retry_manager.h"

#include <chrono>
#include <random>

namespace halvoren {

double retry_delay_seconds(double initial, double maximum, long attempts) {
  attempts = std::clamp(attempts, 0L, RETRY_MAX_ATTEMPTS);
  if (initial <= 0) return std::min(maximum, 0.0);
  // Doubling stops at the cap, so a huge attempt count costs a few steps, never infinity.
  double delay = initial;
  for (long i = 0; i < attempts && delay < maximum; ++i) delay *= 2;
  return std::min(maximum, delay);
}

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double random_fraction() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace halvoren
