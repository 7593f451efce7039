// Taking a masternode-list diff: the two forms it arrives in (a peer's mnlistdiff and
// the index server's protx.diff answer) turned into one, and the check-and-apply step
// that turns the current snapshot into the next one.
//
// accept_mn_list_diff is pure: no I/O, no shared state, so it runs on a worker thread.
// A rejected diff throws and leaves the snapshot it was given untouched.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/foundations/errors.h"
#include "core/foundations/json.h"
#include "core/network/header.h"
#include "core/p2p/mn_list_state.h"
#include "core/p2p/p2p_mnlist.h"
#include "core/p2p/partial_merkle_tree.h"
#include "core/transactions/transaction.h"

namespace halvoren {

enum class DiffSource { Peer, Server };

struct MNListDiff {
  DiffSource source = DiffSource::Peer;
  Bytes base_block_hash;  // internal order; empty when the answer does not say
  Bytes block_hash;
  PartialMerkleTree merkle_tree;  // holds the coinbase
  Transaction cbtx;
  std::vector<Bytes> deleted_mns;  // registration hashes, internal order
  std::vector<ZunoSMLEntry> mn_list;
  std::vector<DeletedQuorum> deleted_quorums;
  std::vector<ZunoQFCommitMsg> new_quorums;

  static MNListDiff from_msg(const ZunoMNListDiffMsg &msg);
  // The protx.diff answer: "cbTx" (hex), "deletedMNs" (display hex list), "mnList"
  // (entry records), "cbTxMerkleTree" (hex), and optionally "baseBlockHash" and
  // "blockHash" (display hex). Every field is type-checked: SerializationError.
  static MNListDiff from_json(const json::Value &answer);
};

enum class DiffRejection {
  Unsupported,       // coinbase type or payload version
  Stale,             // asked from a height the list is no longer at
  BaseMismatch,      // the base block is not the one the list is at
  HeightMismatch,    // the payload's height is not the one asked for
  Malformed,         // duplicates and the like
  ListRootMismatch,
  QuorumsRootMismatch,
  CoinbaseBranch,    // the coinbase is not tied to the header by the tree
  MissingHeader,
};

class DiffRejected : public HalvorenError {
 public:
  DiffRejected(DiffRejection reason, const std::string &message) : HalvorenError(message), reason_(reason) {}
  DiffRejection reason() const { return reason_; }

 private:
  DiffRejection reason_;
};

struct DiffContext {
  int base = 0;    // the request: base height
  int height = 0;  // and height
  std::optional<BlockHeader> header;  // the local header at `height`
  int local_height = 0;  // quorums are taken only up to local_height - LLMQ_OFFSET
  int activation_height = 0;
  bool load_mns = true;  // keep the list at all (the index server's diff always does)
};

struct DiffOutcome {
  std::shared_ptr<const MNListState> state;
  bool list_part = false;
  bool quorum_part = false;
  std::vector<std::string> deleted_mns;  // display hex, as the diff gave them
  std::vector<std::string> diff_hashes;  // registration hashes added or changed
};

// Checks `diff` against `current` and the header, and builds the next snapshot.
// Throws DiffRejected.
DiffOutcome accept_mn_list_diff(const MNListState &current, const MNListDiff &diff, const DiffContext &context);

// Ties the coinbase to the header: the tree must be well formed, match the coinbase as
// its first leaf, and have the header's Merkle root. Throws DiffRejected.
void check_cbtx_merkle_root(const Transaction &cbtx, const PartialMerkleTree &tree,
                            const std::optional<BlockHeader> &header);

}  // namespace halvoren
