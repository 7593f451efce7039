// Which masternode-list diff to ask for next: catching up in chunks of CHUNK_SIZE
// blocks aligned on chunk ends (so every asked block is in the local header chain), and
// keeping quorums LLMQ_OFFSET blocks behind the tip. Pure functions.
#pragma once

#include <optional>
#include <utility>

namespace halvoren {

inline constexpr int MN_LIST_LLMQ_OFFSET = 8;

// The end of the chunk to ask for next from `base`: base + 2016 when base + 1 ends a
// chunk, else the end of base's chunk. `height` does not matter.
int calc_max_height(int base, int height);

// (base height, height) of the next peer request: `base` is the list's height for a
// list request (`get_mns`), the quorums' height otherwise; `local` the local header
// height. Nothing when no diff is due.
std::optional<std::pair<int, int>> peer_diff_params(bool get_mns, int base, int local, int activation_height);

// The same for the index server, which always asks for the list from base `protx_height`
// (0 sent as 1).
std::optional<std::pair<int, int>> server_diff_params(int protx_height, int local, int activation_height);

}  // namespace halvoren
