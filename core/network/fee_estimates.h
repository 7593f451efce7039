// Combining the fee estimates of every session into the ones the wallet uses.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace halvoren {

// Target (blocks) -> fee rate (mivs per kB).
using FeeEstimates = std::map<int, int64_t>;

// With auto-connect, each target's median over the sessions that have a non-zero
// estimate for it (the mean of the middle two for an even count, truncated); targets no
// session knows are left out. Without it, the main session's estimates as they are.
FeeEstimates combine_fee_estimates(const std::vector<FeeEstimates> &sessions, bool auto_connect,
                                   const FeeEstimates &main_session);

}  // namespace halvoren
