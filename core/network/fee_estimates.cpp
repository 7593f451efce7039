#include "core/network/fee_estimates.h"

#include <algorithm>

namespace halvoren {

FeeEstimates combine_fee_estimates(const std::vector<FeeEstimates> &sessions, bool auto_connect,
                                   const FeeEstimates &main_session) {
  if (!auto_connect) return main_session;
  std::map<int, std::vector<int64_t>> by_target;
  for (const FeeEstimates &s : sessions)
    for (const auto &[target, fee] : s)
      if (fee > 0) by_target[target].push_back(fee);
  FeeEstimates out;
  for (auto &[target, fees] : by_target) {
    std::sort(fees.begin(), fees.end());
    const size_t n = fees.size();
    const int64_t a = fees[(n - 1) / 2], b = fees[n / 2];
    out[target] = a / 2 + b / 2 + (a % 2 + b % 2) / 2;  // (a + b) / 2 without overflow
  }
  return out;
}

}  // namespace halvoren
