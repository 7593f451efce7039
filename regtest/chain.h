// The local network's chain: blocks mined from the regression-test genesis with real
// X11 proof of work, the unspent coins, a mempool, and the indexes an index server
// answers from (transactions by id, histories by script hash). Not thread-safe: one
// thread owns a Chain. A copy is an independent chain that shares the past (servers
// on diverging branches).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/foundations/bytes.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/errors.h"
#include "core/network/header.h"
#include "core/transactions/transaction.h"
#include "regtest/coins.h"
#include "regtest/merkle.h"

namespace halvoren::regtest {

// Compact target of every block: about two hashes find one.
inline constexpr uint32_t REGTEST_BITS = 0x207fffff;
// New coins per block.
inline constexpr int64_t BLOCK_SUBSIDY = 500 * COIN;
// The node's minimum relay fee, mivs per 1000 bytes.
inline constexpr int64_t MIN_RELAY_FEE = 1000;

// The regression-test genesis header (its X11 hash is the network's genesis hash).
RawHeader regtest_genesis_header();

struct ChainTx {
  Hash256 txid;          // internal order
  std::string txid_hex;  // display order
  Bytes raw;
  std::shared_ptr<const Transaction> tx;
};
using ChainTxPtr = std::shared_ptr<const ChainTx>;

// Parses raw network bytes (SerializationError when they are not one transaction).
ChainTxPtr make_chain_tx(Bytes raw);

struct HistoryItem {
  std::string txid;  // display hex
  int height = 0;    // 0: mempool, all inputs confirmed; -1: mempool, spends a mempool output
  std::optional<int64_t> fee;  // mempool items only
};

struct UnspentItem {
  std::string txid;
  uint32_t pos = 0;
  int64_t value = 0;
  int height = 0;  // 0 for mempool outputs
};

struct MerkleProof {
  int height = 0;
  size_t pos = 0;
  std::vector<std::string> branch;  // display hex, lowest first
};

// A transaction the chain holds: its bytes and where it is.
struct FoundTx {
  ChainTxPtr tx;
  int height = 0;  // 0: in the mempool
};

// What a change touched, for the notifications of index servers.
struct ChainChanges {
  bool tip_changed = false;
  std::set<std::string> scripthashes;  // display hex
  // Transactions that entered the mempool through accept() (not those a reorganisation
  // put back), in order.
  std::vector<ChainTxPtr> accepted;
  void merge(const ChainChanges &other);
};

// A chain file that cannot be read back; what() says where it breaks.
class ChainFileError : public HalvorenError {
 public:
  using HalvorenError::HalvorenError;
};

// How a reorganisation treats the transactions of the blocks it removes.
enum class ReorgMode {
  to_mempool,  // back to the mempool; the new branch is mined empty
  mine,        // back to the mempool and mined again in the new branch
  drop,        // forgotten (with everything that spends them)
};

class Chain : public CoinView {
 public:
  // The genesis block alone. `clock` gives block times (seconds; the system clock by default).
  explicit Chain(std::function<int64_t()> clock = {});

  int height() const { return static_cast<int>(blocks_.size()) - 1; }
  const RawHeader &header(int height) const;  // 0 <= height <= height()
  std::string block_hash(int height) const;   // display hex
  // `count` serialized headers from `first`, contiguous (both within the chain).
  std::string_view headers_bytes(int first, int count) const;

  // Mines `count` blocks paying `coinbase_script`, each taking the whole mempool unless
  // `empty`. Returns the new block hashes.
  std::vector<std::string> mine(int count, const Bytes &coinbase_script, bool empty = false,
                                ChainChanges *changes = nullptr);
  // Relay rules, then the mempool. Returns the txid; throws TxRejected.
  std::string accept(const Bytes &raw, ChainChanges *changes = nullptr);
  // Takes the last `depth` blocks away (not the genesis) and mines `new_blocks` blocks in
  // their place (at least depth + 1, so that the new branch is longer).
  void reorganize(int depth, int new_blocks, ReorgMode mode, const Bytes &coinbase_script,
                  ChainChanges *changes = nullptr);

  // Lookups of the index server.
  std::optional<FoundTx> find_tx(std::string_view txid_hex) const;
  // Throws HalvorenError when the transaction is not in the block at `height`.
  MerkleProof merkle_proof(std::string_view txid_hex, int height) const;
  // Throws std::out_of_range for a height or position that does not exist.
  std::string tx_id_at(int height, size_t pos) const;
  MerkleProof merkle_proof_at(int height, size_t pos) const;
  std::vector<HistoryItem> history(const std::string &scripthash) const;
  std::vector<HistoryItem> mempool_history(const std::string &scripthash) const;
  size_t history_size(const std::string &scripthash) const;
  std::vector<UnspentItem> unspent(const std::string &scripthash) const;
  // Confirmed and unconfirmed (mempool) balance change.
  std::pair<int64_t, int64_t> balance(const std::string &scripthash) const;
  // SHA-256 of "txid:height:" over the history, lowercase hex; no value when it is empty.
  std::optional<std::string> status(const std::string &scripthash) const;
  // (fee rate in mivs per byte, bytes) from the highest rate down, one entry per rate.
  std::vector<std::pair<int64_t, int64_t>> fee_histogram() const;
  size_t mempool_size() const { return mempool_.size(); }
  std::vector<std::string> mempool_txids() const;

  CoinLookup lookup(const TxOutpoint &outpoint) const override;

  // Asked for each block built, with its height: the roots (internal order) its CbTx
  // payload carries, or nothing for a plain coinbase. Unset: plain coinbases below the
  // activation height, all-zero roots from there on.
  using CoinbaseRoots = std::function<std::optional<std::pair<Bytes, Bytes>>(const Chain &, int height)>;
  void set_coinbase_roots(CoinbaseRoots roots) { coinbase_roots_ = std::move(roots); }
  // Asked for each block built, after its coinbase: the node's own transactions that
  // follow the coinbase (unfunded special transactions such as masternode registrations).
  using BlockSpecialTxs = std::function<std::vector<Transaction>(const Chain &, int height)>;
  void set_block_special_txs(BlockSpecialTxs txs) { special_txs_ = std::move(txs); }

  // The blocks and the mempool in a file of ours, written atomically.
  void save(const std::filesystem::path &file) const;
  // Reads a chain file: every header must link, meet the target and commit to its
  // transactions, and every transaction must spend coins that exist. Signatures are
  // not checked again. Throws ChainFileError.
  static Chain load(const std::filesystem::path &file, std::function<int64_t()> clock = {});

 private:
  struct Block {
    RawHeader header;
    std::string hash;  // display hex
    std::vector<ChainTxPtr> txs;
    std::vector<Hash256> leaves;
    std::vector<std::pair<std::string, Coin>> undo;  // coins it spent, by outpoint key
  };
  struct MempoolEntry {
    ChainTxPtr tx;
    int64_t fee = 0;
    int64_t size = 0;
    std::vector<std::string> spends;  // outpoint keys
    std::set<std::string> scripthashes;
    uint64_t sequence = 0;
  };
  struct TxPlace {
    int height;
    uint32_t pos;
  };

  Block build_block(const std::vector<ChainTxPtr> &txs, const Bytes &coinbase_script) const;
  ChainTxPtr make_coinbase(int height, const Bytes &script, int64_t value) const;
  static ChainTxPtr node_tx(const Transaction &tx);
  // Adds a block on top; `check` applies the rules a chain file must pass.
  void connect(Block block, bool check, ChainChanges *changes);
  std::vector<ChainTxPtr> disconnect_tip(ChainChanges *changes);
  void add_to_mempool(const ChainTxPtr &tx, ChainChanges *changes, bool check);
  // Empties the mempool and offers `txs` to it again in order; refused ones are dropped.
  void rebuild_mempool(const std::vector<ChainTxPtr> &txs, ChainChanges *changes);
  std::set<std::string> scripthashes_of(const Transaction &tx, const std::vector<Coin> &spent) const;
  const Coin *chain_coin(const std::string &key) const;

  std::function<int64_t()> clock_;
  CoinbaseRoots coinbase_roots_;
  BlockSpecialTxs special_txs_;
  std::vector<Block> blocks_;
  std::string headers_;  // every header back to back, for chunk replies
  std::unordered_map<std::string, Coin> utxo_;  // outpoint key -> confirmed coin
  std::unordered_map<std::string, TxPlace> tx_index_;  // display txid -> place
  // Script hash -> confirmed transactions touching it, in chain order.
  std::unordered_map<std::string, std::vector<TxPlace>> script_index_;
  std::map<std::string, MempoolEntry> mempool_;  // display txid -> entry
  std::unordered_map<std::string, Coin> mempool_coins_;      // outputs of mempool transactions
  std::unordered_map<std::string, std::string> spent_by_mempool_;  // outpoint key -> txid
  std::unordered_map<std::string, std::set<std::string>> mempool_by_script_;
  uint64_t next_sequence_ = 0;
  uint64_t extra_nonce_ = 0;
};

// Outpoint key of the indexes: 32 txid bytes (internal order) and the index, little-endian.
std::string outpoint_key(const Hash256 &txid, uint32_t index);
std::string outpoint_key(const TxOutpoint &outpoint);

}  // namespace halvoren::regtest
