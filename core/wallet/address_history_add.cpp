// Changing the address history: adding and removing transactions with their
// bookkeeping, conflicts and descendants, and the server's reports.
#include <algorithm>

#include "core/foundations/address.h"
#include "core/wallet/address_synchronizer.h"
#include "core/wallet/wallet_db.h"

namespace halvoren {

namespace {

bool is_coinbase_tx(const Transaction &tx) { return tx.num_inputs() > 0 && tx.txin(0).is_coinbase_input(); }

std::string output_scripthash(const TxOutput &txout) { return script_to_scripthash(bh2u(txout.scriptpubkey)); }

std::string outpoint_text(const std::string &txid, size_t n) { return txid + ":" + std::to_string(n); }

}  // namespace

// Collects the recorded spenders of each non-coinbase input's prevout. If the transaction itself
// is among them it is already stored, so any second spender means the history holds a double spend
// and is an error; include_self decides whether its own txid is returned.
std::set<std::string> AddressSynchronizer::get_conflicting_transactions(const std::string &txid, const Transaction &tx,
                                                                        bool include_self) const {
  std::set<std::string> conflicts;
  std::lock_guard guard(transaction_lock);
  for (size_t i = 0; i < tx.num_inputs(); ++i) {
    const TxInput &txin = tx.txin(i);
    if (txin.is_coinbase_input()) continue;
    auto spender = db_->get_spent_outpoint(bh2u(txin.prevout.txid), txin.prevout.out_idx);
    if (!spender) continue;
    // The load clean-up guarantees every recorded spender is stored.
    if (!db_->get_transaction(*spender))
      throw HalvorenError("spending tx " + *spender + " not in wallet db");
    conflicts.insert(*spender);
  }
  if (conflicts.contains(txid)) {
    // Already in the history: it conflicts with itself, and with nothing else.
    if (conflicts.size() > 1) throw HalvorenError("Found conflicting transactions already in wallet history.");
    if (!include_self) conflicts.erase(txid);
  }
  return conflicts;
}

std::set<std::string> AddressSynchronizer::get_depending_transactions(const std::string &txid) const {
  std::lock_guard guard(transaction_lock);
  // Iterative: chains of unconfirmed spends can be arbitrarily long.
  std::set<std::string> children;
  // Depth-first walk over recorded spenders; inserting into children doubles as the visited check,
  // so a transaction reached by two paths is expanded once.
  std::vector<std::string> pending{txid};
  while (!pending.empty()) {
    const std::string current = std::move(pending.back());
    pending.pop_back();
    for (auto &[n, spender] : db_->get_spent_outpoints(current))
      if (children.insert(spender).second) pending.push_back(spender);
  }
  children.erase(txid);
  return children;
}

// Looks for the address the spent output paid and, if it is the wallet's, records the value
// against it for this spender. The loop stops at the first address holding that index, mine or
// not; with the previous transaction unknown nothing is recorded, and adding it later fills the
// value in.
void AddressSynchronizer::add_value_from_prev_output(const std::string &txid, const TxOutpoint &prevout) {
  const std::string prevout_txid = bh2u(prevout.txid);
  for (const auto &address : db_->get_txo_addresses(prevout_txid)) {
    auto outputs = db_->get_txo_addr(prevout_txid, address);
    auto it = outputs.find(prevout.out_idx);
    if (it == outputs.end()) continue;
    if (is_mine(address)) {
      db_->add_txi_addr(txid, address, prevout.to_str(), it->second.first);
      clear_balance_cache({address});
    }
    return;
  }
}

// Returns false only when a conflict rule below rejects the transaction; an unrelated one throws
// unless allowed.
bool AddressSynchronizer::add_transaction(const std::shared_ptr<const Transaction> &tx, bool allow_unrelated) {
  if (!tx) throw std::invalid_argument("add_transaction: no transaction");
  const auto txid_opt = tx->txid();
  if (!txid_opt) throw HalvorenError("cannot add tx without txid to wallet history");
  const std::string &txid = *txid_opt;
  std::lock_guard g1(lock);
  std::lock_guard g2(transaction_lock);
  const size_t num_inputs = tx->num_inputs(), num_outputs = tx->num_outputs();
  if (!allow_unrelated) {
    bool related = false;
    for (size_t i = 0; i < num_inputs && !related; ++i) related = is_mine_opt(get_txin_address(tx->txin(i)));
    for (size_t i = 0; i < num_outputs && !related; ++i) related = is_mine_opt(tx->txout(i).address());
    if (!related) throw UnrelatedTransactionException();
  }
  // The height is whatever status was recorded before this call, which is why receive_tx_callback
  // registers the height first.
  const int tx_height = get_tx_height(txid).height;
  const auto conflicts = get_conflicting_transactions(txid, *tx);
  if (!conflicts.empty()) {
    bool existing_mempool = false, existing_mined = false;
    for (const auto &other : conflicts) {
      const int height = get_tx_height(other).height;
      existing_mempool |= height == TX_HEIGHT_UNCONFIRMED || height == TX_HEIGHT_UNCONF_PARENT;
      existing_mined |= height > 0;
    }
    // What the chain (or the mempool) already holds beats what we only believe.
    if (existing_mined && tx_height <= 0) return false;
    // Example: a new local transaction against a conflicting mempool one is dropped, while a new
    // mempool transaction against a conflicting local one wins and the local one goes with its
    // descendants.
    if (existing_mempool && tx_height == TX_HEIGHT_LOCAL) return false;
    std::set<std::string> to_remove = conflicts;
    // Descendants go too, since they spend outputs that vanish with their parent; the set merge
    // removes duplicates.
    for (const auto &other : conflicts) to_remove.merge(get_depending_transactions(other));
    for (const auto &other : to_remove) remove_transaction(other);
  }
  for (size_t i = 0; i < num_inputs; ++i) {
    const TxInput &txin = tx->txin(i);
    if (txin.is_coinbase_input()) continue;
    // The spend is marked before the value lookup; the marker is also what lets a parent added
    // later find this child.
    db_->set_spent_outpoint(bh2u(txin.prevout.txid), txin.prevout.out_idx, txid);
    add_value_from_prev_output(txid, txin.prevout);
  }
  const bool is_coinbase = is_coinbase_tx(*tx);
  for (size_t n = 0; n < num_outputs; ++n) {
    const TxOutput &txout = tx->txout(n);
    const std::string outpoint = outpoint_text(txid, n);
    db_->add_prevout_by_scripthash(output_scripthash(txout), outpoint, txout.value);
    auto address = txout.address();
    if (!address || !is_mine(*address)) continue;
    db_->add_txo_addr(txid, *address, static_cast<int64_t>(n), txout.value, is_coinbase);
    clear_balance_cache({*address});
    // A child that arrived first learns the value of the coin it spends.
    if (auto spender = db_->get_spent_outpoint(txid, static_cast<int64_t>(n))) {
      db_->add_txi_addr(*spender, *address, outpoint, txout.value);
      // The child is added to local history again because it now touches this address.
      add_tx_to_local_history(*spender);
    }
  }
  add_tx_to_local_history(txid);
  // Checked before storing, so the mixing manager and the new-transaction event fire only on the
  // first addition, not on re-adds after a height change.
  const bool was_stored = db_->get_transaction(txid) != nullptr;
  tx_types_[txid] = tx->tx_type();
  db_->add_transaction(txid, tx);
  db_->add_num_inputs_to_tx(txid, static_cast<int64_t>(num_inputs));
  if (!was_stored) {
    if (mixing_manager_->enabled()) mixing_manager_->on_add_tx(txid, *tx);
    if (!is_local_tx(txid) && network_ptr())
      if (auto *sink = event_sink()) sink->on_new_transaction(*this, tx);
  }
  return true;
}

// With the transaction, only entries still pointing at this txid are cleared, so a conflicting
// spender recorded later keeps its claim; without it, every spend record is scanned.
void AddressSynchronizer::remove_from_spent_outpoints(const std::string &txid, const Transaction *tx) {
  if (tx) {
    for (size_t i = 0; i < tx->num_inputs(); ++i) {
      const TxInput &txin = tx->txin(i);
      if (txin.is_coinbase_input()) continue;
      const std::string prevout_txid = bh2u(txin.prevout.txid);
      if (db_->get_spent_outpoint(prevout_txid, txin.prevout.out_idx) == txid)
        db_->remove_spent_outpoint(prevout_txid, txin.prevout.out_idx);
    }
    return;
  }
  // Without the raw transaction only a scan finds what it spent.
  for (const auto &[prevout_txid, index] : db_->list_spent_outpoints()) {
    const int64_t n = std::stoll(index);
    if (db_->get_spent_outpoint(prevout_txid, n) == txid) db_->remove_spent_outpoint(prevout_txid, n);
  }
}

// The mixing manager is told before the database drops the transaction. Removal goes on when the
// database held no raw transaction; only the scripthash entries, which need the outputs, are then
// left.
void AddressSynchronizer::remove_transaction(const std::string &txid) {
  std::lock_guard g1(lock);
  std::lock_guard g2(transaction_lock);
  wallet_log_info("removing tx from history " + txid);
  if (mixing_manager_->enabled()) mixing_manager_->on_remove_tx(txid);
  const auto tx = db_->remove_transaction(txid);
  remove_from_spent_outpoints(txid, tx.get());
  remove_tx_from_local_history(txid);
  clear_balance_cache_for_tx(txid);
  db_->remove_txi(txid);
  db_->remove_txo(txid);
  db_->remove_tx_fee(txid);
  db_->remove_verified_tx(txid);
  unverified_tx_.erase(txid);
  tx_types_.erase(txid);
  if (!tx) return;
  for (size_t n = 0; n < tx->num_outputs(); ++n) {
    const TxOutput &txout = tx->txout(n);
    db_->remove_prevout_by_scripthash(output_scripthash(txout), outpoint_text(txid, n), txout.value);
  }
}

// Resets the database history, the in-memory maps and the whole balance cache together, so none
// outlives the others.
void AddressSynchronizer::clear_history() {
  std::lock_guard g1(lock);
  std::lock_guard g2(transaction_lock);
  db_->clear_history();
  history_local_.clear();
  unverified_tx_.clear();
  tx_types_.clear();
  clear_balance_cache();
}

// A stored (txid, height) pair the server no longer reports loses its verification, SPV proof and
// cached balances; the list is then stored, each height recorded and each transaction already held
// re-added, so the conflict rules run with the new heights.
void AddressSynchronizer::receive_history_callback(const std::string &address,
                                                   const std::vector<std::pair<std::string, int64_t>> &history,
                                                   const std::map<std::string, std::optional<int64_t>> &fees) {
  const auto network = network_ptr();
  std::set<std::string> known;
  {
    std::lock_guard guard(lock);
    const std::set<std::pair<std::string, int64_t>> reported(history.begin(), history.end());
    for (const auto &entry : get_address_history(address)) {
      // Entries stored above local height count as already reported; the rest are local.
      if (entry.height > TX_HEIGHT_LOCAL) known.insert(entry.txid);
      if (reported.contains({entry.txid, entry.height})) continue;
      // The server no longer vouches for this (txid, height).
      unverified_tx_.erase(entry.txid);
      db_->remove_verified_tx(entry.txid);
      if (network) network->remove_spv_proof_for_tx(entry.txid);
      clear_balance_cache_for_tx(entry.txid);
    }
    db_->set_addr_history(address, history);
  }
  std::vector<std::string> now_known;  // local transactions the server reports now
  // This runs outside lock; add_transaction takes the locks itself.
  for (const auto &[txid, height] : history) {
    // A local transaction the server now reports gets an islock search and the new-transaction
    // event below, but only when a network is present.
    if (!known.contains(txid) && is_local_tx(txid)) now_known.push_back(txid);
    add_unverified_tx(txid, static_cast<int>(height));
    if (auto tx = db_->get_transaction(txid)) add_transaction(tx, true);
  }
  // Server fees are stored for every listed txid, including ones without a value.
  for (const auto &[txid, fee] : fees) db_->add_tx_fee_from_server(txid, fee);
  if (mixing_manager_->enabled()) mixing_manager_->check_spent_addresses(address, history);
  if (!network) return;
  for (const auto &txid : now_known) {
    auto tx = db_->get_transaction(txid);
    if (!tx) continue;
    find_islock_pair(txid);
    if (auto *sink = event_sink()) sink->on_new_transaction(*this, tx);
  }
}

void AddressSynchronizer::receive_tx_callback(const std::string &txid, const std::shared_ptr<const Transaction> &tx,
                                              int height) {
  // Rejects a null transaction or one whose txid differs, then records the height before adding.
  if (!tx || tx->txid() != txid) throw HalvorenError("received tx does not match expected txid " + txid);
  add_unverified_tx(txid, height);
  add_transaction(tx, true);
  find_islock_pair(txid);
}

}  // namespace halvoren
