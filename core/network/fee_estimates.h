// Combining the fee estimates of every session into the ones the wallet uses.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace halvoren {

// Confirmation targets asked of servers, in blocks.
inline constexpr std::array<int, 4> FEE_ETA_TARGETS = {25, 10, 5, 2};

// Target (blocks) -> fee rate (mivs per kB).
using FeeEstimates = std::map<int, int64_t>;

// With auto-connect, each target's median over the sessions that have a non-zero
// estimate for it (the mean of the middle two for an even count, truncated); targets no
// session knows are left out. Without it, the main session's estimates as they are.
FeeEstimates combine_fee_estimates(const std::vector<FeeEstimates> &sessions, bool auto_connect,
                                   const FeeEstimates &main_session);

}  // namespace halvoren
