// Address history and balances: the base of every wallet.
//
// From the transactions stored in the wallet document and the address histories the
// index server reports, AddressSynchronizer keeps the per-address bookkeeping ("txi",
// "txo", "spent_outpoints") consistent, resolves conflicting transactions, tracks which
// transactions are local, unconfirmed, unverified or verified, records instant locks,
// and answers which coins are spendable, what the balances are and what the history
// looks like with a running balance.
//
// Locks: `lock` guards the wallet state (unverified map, server histories, verified
// records), `transaction_lock` the transactions and their bookkeeping. Code needing both
// takes `lock` first. The document's own lock is taken inside these.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/foundations/chain_params.h"  // COINBASE_MATURITY
#include "core/foundations/errors.h"
#include "core/transactions/transaction.h"
#include "core/wallet/tx_mined_info.h"
#include "core/wallet/wallet_interfaces.h"

namespace halvoren {

class WalletDB;

// The history walk did not end at a zero balance: the bookkeeping is inconsistent.
class HistorySanityError : public HalvorenError {
 public:
  HistorySanityError() : HalvorenError("wallet.get_history() failed balance sanity-check") {}
};

// (confirmed, unconfirmed, unmatured) in mivs.
struct Balance {
  int64_t confirmed = 0;
  int64_t unconfirmed = 0;
  int64_t unmatured = 0;

  int64_t total() const { return confirmed + unconfirmed + unmatured; }
  Balance &operator+=(const Balance &o) {
    confirmed += o.confirmed;
    unconfirmed += o.unconfirmed;
    unmatured += o.unmatured;
    return *this;
  }
  bool operator==(const Balance &) const = default;
};

// Effect of a transaction on the wallet.
struct TxWalletDelta {
  bool is_relevant = false;
  bool is_any_input_ismine = false;
  bool is_all_input_ismine = false;
  int64_t delta = 0;
  std::optional<int64_t> fee;
  bool operator==(const TxWalletDelta &) const = default;
};

// One transaction of an address's history.
struct AddressHistoryEntry {
  std::string txid;
  int height = TX_HEIGHT_LOCAL;
  std::optional<int64_t> islock;  // time of the instant lock
  bool operator==(const AddressHistoryEntry &) const = default;
};

// The group a head of consecutive mixing transactions stands for.
struct HistoryGroupData {
  int64_t delta = 0;                // sum of the group's deltas
  int64_t balance = 0;              // balance after the newest member
  std::vector<std::string> txids;   // newest first
  bool operator==(const HistoryGroupData &) const = default;
};

// One transaction of a history.
struct HistoryItem {
  std::string txid;
  TxMinedInfo tx_mined_status;
  int64_t delta = 0;
  std::optional<int64_t> fee;
  int64_t balance = 0;  // running balance after this transaction
  int tx_type = 0;      // special or mixing type, 0 for an ordinary one
  std::optional<int64_t> islock;
  std::optional<std::string> group_txid;        // set on grouped members other than the head
  std::optional<HistoryGroupData> group_data;   // set on the head of a group of two or more
};

// A coin received by an address: (height of the funding tx, value, coinbase, lock time).
struct ReceivedCoin {
  int height = TX_HEIGHT_LOCAL;
  int64_t value = 0;
  bool is_coinbase = false;
  std::optional<int64_t> islock;
};
// Where a received coin went: (height of the spending tx, its lock time).
struct SpentCoin {
  int height = TX_HEIGHT_LOCAL;
  std::optional<int64_t> islock;
};
// Both keyed by outpoint text.
struct AddressIO {
  std::map<std::string, ReceivedCoin> received;
  std::map<std::string, SpentCoin> sent;
};

// Filters of get_balance. A rounds filter below 0 counts as none.
struct BalanceQuery {
  std::optional<std::vector<std::string>> domain;  // default: see get_balance
  std::set<std::string> excluded_addresses;
  std::set<std::string> excluded_coins;  // outpoint texts
  bool include_fuzo = true;
  std::optional<int> min_rounds;
};

// Filters of get_utxos. A rounds filter below 0 counts as none.
struct UtxoQuery {
  std::optional<std::vector<std::string>> domain;  // default: see get_utxos
  std::set<std::string> excluded_addresses;
  bool mature_only = false;
  bool confirmed_only = false;
  bool nonlocal_only = false;
  bool consider_islocks = false;
  bool include_fuzo = false;
  std::optional<int> min_rounds;
  bool prevout_timestamp = false;
};

class AddressSynchronizer {
 public:
  // Creates the mixing and masternode managers (factories of wallet_layer_hooks()).
  // The load clean-up needs the final is_mine, so the most derived class calls
  // load_and_cleanup() at the end of its constructor.
  explicit AddressSynchronizer(std::shared_ptr<WalletDB> db);
  // The network's jobs refer to the wallet: stop() before destroying a started wallet.
  virtual ~AddressSynchronizer();
  AddressSynchronizer(const AddressSynchronizer &) = delete;
  AddressSynchronizer &operator=(const AddressSynchronizer &) = delete;

  // ---- life cycle
  // Attaches the network: synchronizer and verifier jobs, the managers' network parts.
  virtual void start_network(std::shared_ptr<WalletNetworkView> network);
  // Stops the jobs and the mixing threads, stores "stored_height". Safe without network.
  virtual void stop();
  WalletNetworkView *network() const;
  void set_event_sink(std::shared_ptr<WalletEventSink> sink);
  WalletDB &db() const { return *db_; }
  MixingManagerHooks &mixing_manager() const { return *mixing_manager_; }
  MasternodeManagerHooks &masternode_manager() const { return *masternode_manager_; }

  // ---- entry points for the synchronizer and verifier
  // Stores the server's history of `address` and updates verification accordingly.
  void receive_history_callback(const std::string &address, const std::vector<std::pair<std::string, int64_t>> &history,
                                const std::map<std::string, std::optional<int64_t>> &fees);
  // A transaction fetched from the server. Wallets extend this (request status).
  virtual void receive_tx_callback(const std::string &txid, const std::shared_ptr<const Transaction> &tx, int height);
  void add_unverified_tx(const std::string &txid, int height);
  void remove_unverified_tx(const std::string &txid, int height);
  void add_verified_tx(const std::string &txid, const TxMinedInfo &info);
  std::map<std::string, int> get_unverified_txs() const;
  // After a reorganisation: verified transactions above `above_height` whose header is
  // gone or different go back to the unverified map. Returns their txids.
  // Wallets extend this (drop what they derived from the old block times).
  virtual std::set<std::string> undo_verifications(const ChainHeaderView &chain, int above_height);
  // Wallets extend this (save the file when it becomes true).
  virtual void set_up_to_date(bool up_to_date);
  // Creates new addresses as the wallet's gap limit asks; nothing in the base. The
  // synchronizer runs it on a worker thread.
  virtual void synchronize() {}
  bool is_up_to_date() const;
  std::pair<int64_t, int64_t> get_history_sync_state_details() const;
  // "blockchain_updated": clears the balance cache and runs the instant-lock bookkeeping.
  void on_blockchain_updated();
  // "zuno-islock" from the peer network.
  void on_islock(const std::string &txid);
  // Looks for a recent instant lock of a transaction that just arrived.
  void find_islock_pair(const std::string &txid);

  // ---- changing the history
  // Gives the address a history entry when it has none (the wallet is then not up to
  // date) and subscribes it at the synchronizer.
  void add_address(const std::string &address, bool mixing = false);
  // Returns whether the transaction was added. Throws UnrelatedTransactionException,
  // HalvorenError for a tx without txid or a conflict with itself. Wallets extend this.
  virtual bool add_transaction(const std::shared_ptr<const Transaction> &tx, bool allow_unrelated = false);
  void remove_transaction(const std::string &txid);
  std::set<std::string> get_conflicting_transactions(const std::string &txid, const Transaction &tx,
                                                     bool include_self = false) const;
  // Every child and grandchild of the transaction in the wallet (iterative walk).
  std::set<std::string> get_depending_transactions(const std::string &txid) const;
  virtual void clear_history();

  // ---- queries
  // Base versions: an address is the wallet's when it has a history entry; the
  // addresses are those with entries, sorted.
  virtual bool is_mine(const std::string &address) const;
  virtual std::vector<std::string> get_addresses() const;
  // The mixing keystore's addresses (receiving then change) and the membership test.
  virtual std::vector<std::string> get_fuzo_ks_addresses() const;
  virtual bool is_fuzo_ks_address(const std::string &address) const;

  std::vector<AddressHistoryEntry> get_address_history(const std::string &address) const;
  size_t get_address_history_len(const std::string &address) const;
  std::optional<std::string> get_txin_address(const TxInput &txin) const;
  std::optional<int64_t> get_txin_value(const TxInput &txin,
                                        const std::optional<std::string> &address = std::nullopt) const;
  TxMinedInfo get_tx_height(const std::optional<std::string> &txid) const;
  bool is_local_tx(const std::string &txid) const;
  int get_local_height() const;
  int64_t get_tx_delta(const std::string &txid, const std::string &address) const;
  // Throws HalvorenError when an input of the wallet has no known value.
  TxWalletDelta get_wallet_delta(const Transaction &tx) const;
  // Stores a fee it computes (and drops a server fee once the tx is confirmed).
  std::optional<int64_t> get_tx_fee(const std::string &txid) const;
  AddressIO get_addr_io(const std::string &address) const;
  std::map<std::string, PartialTxInput> get_addr_outputs(const std::string &address) const;
  std::map<std::string, PartialTxInput> get_addr_utxo(const std::string &address) const;
  int64_t get_addr_received(const std::string &address) const;
  // `denoms`: outpoints that pass the rounds filter (used only with min_rounds).
  Balance get_addr_balance(const std::string &address, const std::set<std::string> &excluded_coins = {},
                           std::optional<int> min_rounds = std::nullopt,
                           const std::set<std::string> &denoms = {}) const;
  Balance get_balance(const BalanceQuery &query = {}) const;
  Balance get_balance(const std::vector<std::string> &domain) const;
  std::vector<PartialTxInput> get_utxos(const UtxoQuery &query = {}) const;
  bool is_used(const std::string &address) const;
  bool is_empty(const std::string &address) const;
  // Oldest first. Throws HistorySanityError when the running balance does not end at 0.
  std::vector<HistoryItem> get_history(const std::optional<std::vector<std::string>> &domain = std::nullopt,
                                       const WalletConfigView *config = nullptr, bool group_fuzo = false) const;
  // Blocks until a transaction is added to the address's history or `timeout` passes;
  // returns whether it changed. Throws HalvorenError "address needs to be is_mine to be
  // watched" for a foreign address.
  bool wait_for_address_history_to_change(const std::string &address, std::chrono::milliseconds timeout) const;

  // Position of a transaction in the newest-first order (see get_history).
  std::pair<int64_t, int64_t> get_txpos(const std::string &txid, std::optional<int64_t> islock) const;

  // Re-entrant locks (see the file comment). Public: wallets and views built on the
  // history hold them across several queries.
  mutable std::recursive_mutex lock;
  mutable std::recursive_mutex transaction_lock;

  // Fixes the local height for the calling thread while in scope; nested scopes (and
  // nested queries) reuse the outermost value.
  class LocalHeightScope {
   public:
    explicit LocalHeightScope(const AddressSynchronizer &wallet);
    ~LocalHeightScope();
    LocalHeightScope(const LocalHeightScope &) = delete;
    LocalHeightScope &operator=(const LocalHeightScope &) = delete;

   private:
    const AddressSynchronizer *wallet_;
    bool owner_ = false;
  };

 protected:
  // The load clean-up: local history, foreign server histories dropped, stored
  // transactions re-added, unverified map filled, unstored local ones removed, the
  // managers' data loaded. Call once, from the most derived constructor.
  void load_and_cleanup();
  // Saves the wallet file (no storage in the base).
  virtual void save_db() {}
  WalletEventSink *event_sink() const { return event_sink_.get(); }
  // Drops the cached balances of the given addresses / of all addresses. Call while
  // holding `lock` (balances are computed and cached under it).
  void clear_balance_cache(const std::vector<std::string> &addresses) const;
  void clear_balance_cache() const;
  // Drops the cached balances of every address a transaction's bookkeeping involves.
  void clear_balance_cache_for_tx(const std::string &txid) const;
  // The mixing rounds of a coin from the document's mixing data (see get_addr_outputs).
  class CoinRounds;

 private:
  void add_tx_to_local_history(const std::string &txid);
  void remove_tx_from_local_history(const std::string &txid);
  void mark_address_history_changed(const std::string &address);
  void remove_from_spent_outpoints(const std::string &txid, const Transaction *tx);
  void add_value_from_prev_output(const std::string &txid, const TxOutpoint &prevout);
  bool try_islock(const std::string &txid, bool require_known);
  std::optional<int> cached_local_height() const;
  // Chain place of a transaction from its verified record and unverified height (one
  // lookup each, shared by get_tx_height, get_txpos and get_history).
  static TxMinedInfo mined_info_from(const std::optional<TxMinedInfo> &verified, std::optional<int> unverified_height,
                                     int local_height);
  static std::pair<int64_t, int64_t> txpos_from(const std::optional<TxMinedInfo> &verified,
                                                std::optional<int> unverified_height, std::optional<int64_t> islock);
  std::optional<int> unverified_height(const std::string &txid) const;  // under lock
  std::optional<int64_t> tx_fee(const std::string &txid, bool confirmed) const;
  // Special type of a stored transaction (cached: it never changes for a txid).
  int stored_tx_type(const std::string &txid) const;
  std::shared_ptr<WalletNetworkView> network_ptr() const;
  bool is_mine_opt(const std::optional<std::string> &address) const { return address && is_mine(*address); }
  std::vector<std::string> all_addresses() const;  // wallet plus mixing keystore
  // The addresses a balance or coin query covers (see get_balance, get_utxos).
  std::set<std::string> query_domain(const std::optional<std::vector<std::string>> &domain, bool include_fuzo,
                                     std::optional<int> min_rounds) const;
  std::map<std::string, PartialTxInput> addr_outputs(const std::string &address, const CoinRounds &rounds) const;

  std::shared_ptr<WalletDB> db_;
  std::unique_ptr<MixingManagerHooks> mixing_manager_;
  std::unique_ptr<MasternodeManagerHooks> masternode_manager_;
  mutable std::mutex network_mutex_;
  std::shared_ptr<WalletNetworkView> network_;  // under network_mutex_
  std::shared_ptr<WalletEventSink> event_sink_;

  std::map<std::string, int> unverified_tx_;                                    // under lock
  std::unordered_map<std::string, std::set<std::string>> history_local_;        // under transaction_lock
  mutable std::unordered_map<std::string, int> tx_types_;                       // under transaction_lock
  bool up_to_date_ = false;                                                     // under lock

  mutable std::mutex cache_mutex_;
  mutable std::unordered_map<std::string, Balance> balance_cache_;

  mutable std::mutex changed_mutex_;
  mutable std::condition_variable changed_cv_;
  std::unordered_map<std::string, uint64_t> changed_counts_;  // under changed_mutex_
};

}  // namespace halvoren
