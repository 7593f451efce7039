// The local network's simulated masternode set and its quorums.
//
// Masternodes are deterministic: the i-th one registered gets the address 127.0.0.<i>
// (wrapping after 254), and operator (BLS), owner and voting keys derived from its number.
// Changes asked for (add, new service or operator key, removal) are queued and take
// effect in the next block built, which carries each as a special transaction with its
// payload: a ProRegTx (whose id is the registration hash), ProUpServTx, ProUpRegTx or
// ProUpRevTx. The simulated masternodes have no funds, so these transactions have one
// input that spends nothing and one empty data output (tx_check.h); payloads the operator signs carry its real BLS signature, those the
// owner or the collateral would sign are left unsigned. The changes of each height are
// remembered, so a block rebuilt at the same height after a reorganisation carries them
// again.
//
// Coinbases from CBTX_HEIGHT on carry a version 2 CbTx payload with the real Merkle roots
// of the list and of the active quorum commitments as of that block; blocks below keep a
// plain coinbase. A quorum of LLMQ_50_60 is formed on every block at a multiple of
// QUORUM_INTERVAL (its quorum hash is that block's hash) and enters the commitments of the
// next block; the last KEEP_QUORUMS stay active. LLMQ_400_60 does the same at twice the
// interval, keeping half as many. The network holds every quorum's secret key.
//
// A snapshot of the list per height makes diffs between any two heights. Not
// thread-safe: the thread that owns the chain owns the set.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/foundations/bytes.h"
#include "core/p2p/mn_list_state.h"
#include "core/p2p/p2p_mnlist.h"
#include "core/transactions/transaction.h"

namespace halvoren::regtest {

class Chain;

// First height whose coinbase carries the CbTx payload while masternodes are on.
inline constexpr int CBTX_HEIGHT = 2;
// Height at which the masternodes of --masternodes N appear.
inline constexpr int INITIAL_MASTERNODES_HEIGHT = 2;
inline constexpr int QUORUM_INTERVAL = 24;
inline constexpr int KEEP_QUORUMS = 4;
// Instant locks are signed by a quorum active this many blocks below the tip, the
// height whose quorums a wallet's list holds.
inline constexpr int SIGNING_OFFSET = 8;

// What a diff answer is made to get wrong.
enum class DiffFault {
  none,
  wrong_list_root,  // an entry the coinbase's list root does not commit to
  wrong_branch,     // a coinbase tree whose root is not the header's
};

struct QuorumSecret {
  ZunoQFCommitMsg commit;
  Bytes secret_key;  // 32 bytes
};

class MasternodeSet {
 public:
  // Queued for the next block. add() returns the registration hash (display hex);
  // the others throw std::invalid_argument for a masternode that is not registered
  // (counting the queue).
  std::string add();
  void change_service(const std::string &protx_hash, const std::string &ip, uint16_t port);
  void change_operator_key(const std::string &protx_hash);
  void remove(const std::string &protx_hash);
  // The network's proof-of-service ban: the entry stays in the list, marked not valid,
  // until a new service address (ProUpServTx) revives it. Not a transaction.
  void ban(const std::string &protx_hash);

  // The CbTx payload roots (internal order) of the block at `height` on `chain`, whose
  // blocks below `height` exist: applies the changes of that height and records its
  // snapshot. Nothing below CBTX_HEIGHT.
  std::optional<std::pair<Bytes, Bytes>> build(const Chain &chain, int height);
  // The special transactions of the changes that took effect at `height` (after build()
  // for that height).
  std::vector<Transaction> special_txs(int height) const;
  // A set empty so far takes up the history written in `chain`'s blocks (a chain read
  // back from its file): the masternode transactions of every block, checked against the
  // roots its coinbase carries. False, with the set left empty, when the chain holds no
  // masternode transactions or they do not give its roots.
  bool replay(const Chain &chain);

  // The list and commitments as of `height`: an empty list below the first snapshot,
  // the last one built above it.
  const MNListState &state(int height) const;
  // The secret of a quorum active at `height`; nothing when it is not.
  std::optional<QuorumSecret> quorum_secret(const QuorumKey &key, int height) const;
  // The quorum responsible for `request_id` among those of `llmq_type` active at
  // `height`, and (with `wrong`) one of the same type that is not responsible.
  std::optional<QuorumSecret> signing_quorum(uint8_t llmq_type, const Bytes &request_id, int height,
                                             bool wrong = false) const;

  // The peers' mnlistdiff between two heights of `chain` (base <= height).
  ZunoMNListDiffMsg diff(const Chain &chain, int base, int height, DiffFault fault = DiffFault::none) const;
  // The index server's protx.diff answer for the same.
  static json::Value diff_json(const ZunoMNListDiffMsg &diff, int base, int height);
  // protx.info of a masternode registered as of `height`; nothing when unknown.
  std::optional<json::Value> info(const std::string &protx_hash, int height) const;

 private:
  enum class ChangeKind { add, service, operator_key, remove, ban };
  struct Change {
    ChangeKind kind;
    int number = 0;  // the masternode's number (from 1)
    std::string ip;
    uint16_t port = 0;
    int generation = 0;  // of the operator key: the new one, or the one that signs
  };
  struct Registered {
    int number = 0;
    int generation = 0;  // operator key changes
  };

  int number_of(const std::string &protx_hash) const;
  const Bytes &protx_hash_of(int number) const { return protx_hashes_.at(number); }
  Transaction special_tx(const Change &change, int height) const;
  // Queues the change a masternode transaction of a block stands for, as the control
  // calls would have.
  void take_up(const Transaction &tx);

  std::vector<Change> pending_;
  std::map<int, std::vector<Change>> changes_;  // by the height they took effect at
  std::map<int, MNListState> states_;
  std::map<std::string, Registered> registered_;  // display hash -> where it stands
  std::map<int, Bytes> protx_hashes_;             // number -> registration hash (internal order)
  // Every quorum made so far with its secret (each commitment costs a BLS signing).
  std::map<QuorumKey, QuorumSecret> quorums_;
  int next_number_ = 1;
};

// The ProRegTx that registers masternode `number` at its default address; its id is
// the masternode's registration hash.
Transaction masternode_registration_tx(int number);
// The operator's 48-byte BLS public key after `generation` key changes.
Bytes masternode_operator_key(int number, int generation);

}  // namespace halvoren::regtest
