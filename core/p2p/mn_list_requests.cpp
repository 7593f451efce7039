/*
 * Pure arithmetic that chooses the (base, height) pair of the next diff request; both request
 * functions fall back to calc_max_height when more than a chunk is missing.
 */
#include "core/p2p/mn_list_requests.h"

#include "core/foundations/chain_params.h"

namespace halvoren {

int calc_max_height(int base, int /*height*/) {
  // With a chunk size of 2016: base 4031 ends a chunk, so the result is 6047; base 5000 gives 7016
  // / 2016 = 3 chunks, so 6047 as well.
  if ((base + 1) % CHUNK_SIZE == 0) return base + CHUNK_SIZE;
  return (base + CHUNK_SIZE) / CHUNK_SIZE * CHUNK_SIZE - 1;
}

std::optional<std::pair<int, int>> peer_diff_params(bool get_mns, int base, int local, int activation_height) {
  constexpr int offset = MN_LIST_LLMQ_OFFSET;
  if (local <= 0) return std::nullopt;
  if (get_mns ? local <= base : local <= base + offset) return std::nullopt;
  if (base <= 1 && local > activation_height) return std::pair{base, activation_height + 1};
  if (local - (base + offset) > CHUNK_SIZE) return std::pair{base, calc_max_height(base, local)};
  // Example: base 6047, local 6100 is 45 blocks past base + 8, so the request is (6047, 6092),
  // eight below the tip.
  if (local - base > offset) return std::pair{base, local - offset};
  return std::nullopt;
}

std::optional<std::pair<int, int>> server_diff_params(int protx_height, int local, int activation_height) {
  const int base = protx_height == 0 ? 1 : protx_height;
  if (local <= 0 || local <= base) return std::nullopt;
  if (base <= 1 && local > activation_height) return std::pair{base, activation_height + 1};
  if (local - base > CHUNK_SIZE) return std::pair{base, calc_max_height(base, local)};
  return std::pair{base, local};
}

}  // namespace halvoren
