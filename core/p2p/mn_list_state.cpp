/*
 * Read-only helpers over a list snapshot: the text form of quorum keys, lookups and counts, the
 * two Merkle roots, and the choice of the quorum that answers a request.
 */
#include "core/p2p/mn_list_state.h"

#include <algorithm>
#include <charconv>

#include "core/foundations/hash.h"
#include "core/p2p/mn_list_requests.h"

namespace halvoren {

std::string quorum_key_text(const QuorumKey &key) {
  return hash_encode(key.second) + ":" + std::to_string(static_cast<int>(key.first));
}

std::optional<QuorumKey> parse_quorum_key(std::string_view text) {
  const size_t colon = text.find(':');
  // find gives npos when there is no colon, which also fails this check; a colon at 64 means the
  // text has at least 65 characters, so substr(65) cannot throw.
  if (colon != 64 || !is_hash256_str(text.substr(0, 64))) return std::nullopt;
  const std::string_view digits = text.substr(65);
  unsigned type = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), type);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || type > 255) return std::nullopt;
  // from_chars reads "007" as 7, so the round trip is what rejects leading zeros.
  if (std::to_string(type) != digits) return std::nullopt;  // one spelling per key
  return QuorumKey{static_cast<uint8_t>(type), hash_decode(text.substr(0, 64))};
}

ProTxState MNListState::initial_state() const {
  if (!protx_mns.empty()) return ZEP3_ENABLED;
  // Example: an empty list at height 1000 is disabled; an empty list at height 0 or 1 stays
  // unknown.
  if (protx_height > 1) return ZEP3_DISABLED;
  return ZEP3_UNKNOWN;
}

const ZunoSMLEntry *MNListState::find(const Bytes &pro_reg_tx_hash) const {
  const auto it = protx_mns.find(pro_reg_tx_hash);
  // The pointer points into this snapshot's map and stays valid only as long as the snapshot
  // lives.
  return it == protx_mns.end() ? nullptr : &it->second.entry;
}

std::vector<std::string> MNListState::protx_hashes_hex() const {
  std::vector<std::string> out;
  out.reserve(protx_mns.size());
  for (const auto &[hash, _] : protx_mns) out.push_back(hash_encode(hash));
  return out;
}

int MNListState::llmq_human_height() const {
  // Example: 1000 is shown as 1008; 0 stays 0.
  return llmq_height > 0 ? llmq_height + MN_LIST_LLMQ_OFFSET : llmq_height;
}

size_t MNListState::valid_count() const {
  return static_cast<size_t>(
      std::count_if(protx_mns.begin(), protx_mns.end(), [](const auto &kv) { return kv.second.entry.isValid != 0; }));
}

Bytes calc_merkle_root(std::vector<Bytes> hashes) {
  if (hashes.empty()) return Bytes(32, 0);
  Bytes node(64);
  while (hashes.size() > 1) {
    // Example: [a, b, c] becomes [a, b, c, c], then [H(ab), H(cc)], then one root. Writing
    // hashes[i] in place works because slot i is copied into node in pass floor(i/2), no later
    // than it is overwritten.
    if (hashes.size() % 2) hashes.push_back(hashes.back());
    for (size_t i = 0; i < hashes.size() / 2; ++i) {
      // Each hash must be 32 bytes, since node holds two of them side by side.
      std::copy(hashes[2 * i].begin(), hashes[2 * i].end(), node.begin());
      std::copy(hashes[2 * i + 1].begin(), hashes[2 * i + 1].end(), node.begin() + 32);
      hashes[i] = sha256d(node);
    }
    hashes.resize(hashes.size() / 2);
  }
  return hashes[0];
}

Bytes MNListState::list_merkle_root() const {
  std::vector<Bytes> leaves;
  leaves.reserve(protx_mns.size());
  for (const auto &[_, e] : protx_mns) leaves.push_back(e.hash);  // map order = internal bytes
  return calc_merkle_root(std::move(leaves));
}

Bytes MNListState::quorums_merkle_root() const {
  std::vector<Bytes> leaves;
  leaves.reserve(quorums.size());
  for (const auto &[_, q] : quorums) leaves.push_back(q.hash);
  // The sort is needed because the map is ordered by (type, quorumHash), not by commitment hash.
  std::sort(leaves.begin(), leaves.end());
  return calc_merkle_root(std::move(leaves));
}

std::optional<ZunoQFCommitMsg> MNListState::calc_responsible_quorum(uint8_t llmq_type, const Bytes &request_id) const {
  std::optional<ZunoQFCommitMsg> best;
  Bytes best_score;
  // Keys sort by type first, so the quorums of one type are contiguous.
  for (auto it = quorums.lower_bound(QuorumKey{llmq_type, Bytes()}); it != quorums.end() && it->first.first == llmq_type;
       ++it) {
    Bytes preimage;
    preimage.reserve(65 + request_id.size());
    preimage.push_back(llmq_type);
    append(preimage, it->second.commit.quorumHash);
    append(preimage, request_id);
    Bytes score = sha256d(preimage);
    // Scores compare as byte strings; on a tie the earlier quorum in key order is kept, because
    // only a strictly smaller score replaces it.
    if (!best || score < best_score) {
      best = it->second.commit;
      best_score = std::move(score);
    }
  }
  return best;
}

}  // namespace halvoren
