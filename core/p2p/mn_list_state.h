// The verified masternode list and quorum commitments as of one block each: an
// immutable snapshot. A diff never edits a snapshot; it produces a new one, published
// as std::shared_ptr<const MNListState>, so a reader on any thread sees either the old
// tables or the new ones, never a mix.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundations/bytes.h"
#include "core/p2p/p2p_mnlist.h"

namespace halvoren {

enum ProTxState : int { ZEP3_DISABLED = 0, ZEP3_ENABLED = 1, ZEP3_UNKNOWN = 2 };
enum LLMQState : int { LLMQ_DISABLED = 0, LLMQ_ENABLED = 1, LLMQ_UNKNOWN = 2 };

// A list entry with its entry hash (sha256d of its 151 bytes).
struct MNListEntry {
  ZunoSMLEntry entry;
  Bytes hash;
  bool operator==(const MNListEntry &) const = default;
};

// A quorum commitment with its hash.
struct MNListQuorum {
  ZunoQFCommitMsg commit;
  Bytes hash;
  bool operator==(const MNListQuorum &) const = default;
};

// (llmqType, quorumHash in internal order).
using QuorumKey = std::pair<uint8_t, Bytes>;

// "<quorumHash display hex>:<decimal llmqType>", the key text of files and screens.
std::string quorum_key_text(const QuorumKey &key);
// The reverse; nothing for malformed text.
std::optional<QuorumKey> parse_quorum_key(std::string_view text);

struct MNListState {
  int protx_height = 0;  // block of the masternode list
  int llmq_height = 0;   // block of the quorums
  // Hashes (internal order) of those blocks; empty when not known (list read from an
  // older file, or a diff that did not say).
  Bytes protx_block_hash;
  Bytes llmq_block_hash;
  ProTxState protx_state = ZEP3_UNKNOWN;
  // Keyed by the registration hash in internal order, which is the order the list's
  // Merkle root is taken in.
  std::map<Bytes, MNListEntry> protx_mns;
  std::map<QuorumKey, MNListQuorum> quorums;

  // The state a list starts in: enabled with entries, disabled when empty above height
  // 1, unknown otherwise.
  ProTxState initial_state() const;

  const ZunoSMLEntry *find(const Bytes &pro_reg_tx_hash) const;
  // The registration hashes as display hex, in internal-byte order.
  std::vector<std::string> protx_hashes_hex() const;
  size_t valid_count() const;
  // The quorums' height as shown to the user: the block they were chosen for, which is
  // LLMQ_OFFSET blocks above llmq_height; 0 while there is none.
  int llmq_human_height() const;

  // Merkle root of the entry hashes in registration-hash order; of the commitment
  // hashes sorted as bytes. Internal order.
  Bytes list_merkle_root() const;
  Bytes quorums_merkle_root() const;

  // Among the quorums of `llmq_type`, the one with the smallest sha256d(type ‖
  // quorumHash ‖ request_id); nothing when there is none of that type.
  std::optional<ZunoQFCommitMsg> calc_responsible_quorum(uint8_t llmq_type, const Bytes &request_id) const;

  bool operator==(const MNListState &) const = default;
};

// Bitcoin-style Merkle root of `hashes` (internal order): an empty list counts as one
// all-zero hash; an odd level repeats its last hash.
Bytes calc_merkle_root(std::vector<Bytes> hashes);

}  // namespace halvoren
