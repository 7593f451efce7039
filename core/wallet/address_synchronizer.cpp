// Life cycle, heights, verification, instant locks, the local history and the
// per-transaction queries of the address history.
#include "core/wallet/address_synchronizer.h"

#include <algorithm>
#include <stdexcept>

#include "core/wallet/wallet_db.h"

namespace halvoren {

namespace {

// One entry per wallet whose local height a LocalHeightScope has pinned on this thread. It is
// keyed by the wallet's address, so several wallets can be pinned at the same time.
struct CachedHeight {
  const AddressSynchronizer *wallet;
  int height;
};
// Outermost scope first; a thread rarely holds more than one or two.
thread_local std::vector<CachedHeight> cached_heights;

}  // namespace

// ---------------------------------------------------------------- life cycle

AddressSynchronizer::AddressSynchronizer(std::shared_ptr<WalletDB> db) : db_(std::move(db)) {
  // A null document is rejected before any hook runs, so every later use of db_ can dereference it
  // without a check.
  if (!db_) throw std::invalid_argument("AddressSynchronizer needs a wallet document");
  auto hooks = wallet_layer_hooks();
  // A factory may be absent or may return null. In both cases a no-op manager is installed, so
  // both manager pointers are non-null after construction and their users never test them.
  if (hooks.make_mixing_manager) mixing_manager_ = hooks.make_mixing_manager(*this);
  if (!mixing_manager_) mixing_manager_ = std::make_unique<NoMixingManager>();
  if (hooks.make_masternode_manager) masternode_manager_ = hooks.make_masternode_manager(*this);
  if (!masternode_manager_) masternode_manager_ = std::make_unique<NoMasternodeManager>();
  // The sink may remain null. Each notifier reads it through event_sink() and checks it before
  // use.
  event_sink_ = std::move(hooks.event_sink);
}

AddressSynchronizer::~AddressSynchronizer() = default;

void AddressSynchronizer::load_and_cleanup() {
  // The whole clean-up holds both locks, in the documented order, so no callback sees a
  // half-rebuilt history.
  std::lock_guard g1(lock);
  std::lock_guard g2(transaction_lock);
  // Local history from the stored bookkeeping.
  history_local_.clear();
  // history_local_ is rebuilt from scratch. A txid listed under both inputs and outputs is
  // inserted twice into the same per-address sets, which leaves one entry.
  for (const auto &txid : db_->list_txi()) add_tx_to_local_history(txid);
  for (const auto &txid : db_->list_txo()) add_tx_to_local_history(txid);
  // Server histories of foreign addresses go; stored transactions that lost their
  // bookkeeping are added again.
  for (const auto &address : db_->get_history()) {
    // Which addresses count as foreign depends on is_mine, which derived classes override. This is
    // why the most derived constructor must call this function.
    if (!is_mine(address)) {
      db_->remove_addr_history(address);
      continue;
    }
    for (const auto &[txid, height] : db_->get_addr_history(address)) {
      // A txid that still has input or output bookkeeping is already indexed. Only a txid with
      // none, whose raw transaction is stored, is re-added, with allow_unrelated set.
      if (!db_->get_txi_addresses(txid).empty() || !db_->get_txo_addresses(txid).empty()) continue;
      if (auto tx = db_->get_transaction(txid)) add_transaction(tx, true);
    }
  }
  // Runs after the removals above, so only the wallet's own histories feed the unverified map.
  // add_unverified_tx itself ignores verified txids that are reported at a mined height.
  for (const auto &address : db_->get_history())
    for (const auto &[txid, height] : db_->get_addr_history(address)) add_unverified_tx(txid, static_cast<int>(height));
  // Local transactions whose raw form is gone cannot be shown or spent.
  std::set<std::string> booked;
  // The lists are fetched again because add_transaction above may have added bookkeeping. The set
  // merges txids that appear in both lists.
  for (auto &txid : db_->list_txi()) booked.insert(std::move(txid));
  for (auto &txid : db_->list_txo()) booked.insert(std::move(txid));
  // is_local_tx reads the unverified map, so this step must follow the fill above.
  for (const auto &txid : booked)
    if (is_local_tx(txid) && !db_->get_transaction(txid)) remove_transaction(txid);
  // The managers load last, after the wallet's own history is consistent.
  mixing_manager_->load_and_cleanup();
  masternode_manager_->load();
}

void AddressSynchronizer::start_network(std::shared_ptr<WalletNetworkView> network) {
  {
    // Only the pointer swap holds network_mutex_. It is released before the jobs start because
    // network_ptr takes the same non-recursive mutex.
    std::lock_guard guard(network_mutex_);
    network_ = network;
  }
  // A null network only clears the pointer and starts nothing.
  if (!network) return;
  network->start_wallet_jobs(*this);
  masternode_manager_->start_network(*network);
  mixing_manager_->start_network(*network);
}

void AddressSynchronizer::stop() {
  // The order matters. Jobs stop first, then the mixing threads. The height is then persisted
  // while network_ is still set, so get_local_height can ask the network. Only after that is the
  // pointer dropped.
  if (auto network = network_ptr()) network->stop_wallet_jobs();
  mixing_manager_->stop_threads();
  // The stored value is the fallback that get_local_height uses when no network is attached.
  db_->put("stored_height", json::Value(static_cast<int64_t>(get_local_height())));
  std::lock_guard guard(network_mutex_);
  network_.reset();
}

std::shared_ptr<WalletNetworkView> AddressSynchronizer::network_ptr() const {
  std::lock_guard guard(network_mutex_);
  // Returns a shared copy, so the caller keeps the network alive even if stop() resets network_
  // meanwhile.
  return network_;
}

// The shared copy is destroyed at the end of this expression, so this call does not keep the
// returned pointer alive.
WalletNetworkView *AddressSynchronizer::network() const { return network_ptr().get(); }

void AddressSynchronizer::set_event_sink(std::shared_ptr<WalletEventSink> sink) { event_sink_ = std::move(sink); }

// ---------------------------------------------------------------- heights

AddressSynchronizer::LocalHeightScope::LocalHeightScope(const AddressSynchronizer &wallet) : wallet_(&wallet) {
  // If this thread already pinned this wallet, this scope is not the owner and its destructor does
  // nothing, so the outermost value is reused.
  if (wallet.cached_local_height()) return;
  // The cache was just found empty, so this call reads the network height or the stored height.
  int height = wallet.get_local_height();
  cached_heights.push_back({&wallet, height});
  owner_ = true;
}

AddressSynchronizer::LocalHeightScope::~LocalHeightScope() {
  if (!owner_) return;
  // Searches backwards and erases only the newest entry for this wallet. This matches the stack
  // order in which scopes are created.
  for (auto it = cached_heights.end(); it != cached_heights.begin();) {
    --it;
    if (it->wallet == wallet_) {
      cached_heights.erase(it);
      return;
    }
  }
}

std::optional<int> AddressSynchronizer::cached_local_height() const {
  // A linear scan over the thread's pinned wallets, which are few.
  for (const auto &entry : cached_heights)
    if (entry.wallet == this) return entry.height;
  return std::nullopt;
}

int AddressSynchronizer::get_local_height() const {
  // The order of sources is: the pinned per-thread value, then the network's height if it reports
  // one, then "stored_height". A stored value that is not an integer gives 0.
  if (auto cached = cached_local_height()) return *cached;
  if (auto network = network_ptr())
    if (auto height = network->get_local_height()) return *height;
  auto stored = db_->get("stored_height", json::Value(int64_t{0}));
  return stored.is_int() ? static_cast<int>(stored.as_int()) : 0;
}

TxMinedInfo AddressSynchronizer::mined_info_from(const std::optional<TxMinedInfo> &verified,
                                                 std::optional<int> unverified_height, int local_height) {
  TxMinedInfo info;
  if (verified) {
    info = *verified;
    // conf counts the block itself. A transaction verified at height 100 with a local height of
    // 105 gives 105-100+1 = 6. A local height of 98 would give -1, which is clamped to 0.
    info.conf = std::max(0, local_height - verified->height + 1);
  } else if (unverified_height) {
    // An unverified transaction gets only its reported height. Every other field keeps
    // TxMinedInfo's default.
    info.height = *unverified_height;
  }
  return info;
}

std::optional<int> AddressSynchronizer::unverified_height(const std::string &txid) const {
  // The caller must hold lock, which guards unverified_tx_.
  auto it = unverified_tx_.find(txid);
  if (it == unverified_tx_.end()) return std::nullopt;
  return it->second;
}

TxMinedInfo AddressSynchronizer::get_tx_height(const std::optional<std::string> &txid) const {
  // With no txid, a default record is returned without taking any lock.
  if (!txid) return TxMinedInfo{};
  std::lock_guard guard(lock);
  auto verified = db_->get_verified_tx(*txid);
  // The local height is only needed for a verified record. For an unverified one mined_info_from
  // ignores it, so 0 is passed instead of querying.
  return mined_info_from(verified, verified ? std::nullopt : unverified_height(*txid),
                         verified ? get_local_height() : 0);
}

bool AddressSynchronizer::is_local_tx(const std::string &txid) const {
  return get_tx_height(txid).height == TX_HEIGHT_LOCAL;
}

// ---------------------------------------------------------------- verification

void AddressSynchronizer::add_unverified_tx(const std::string &txid, int height) {
  {
    std::lock_guard guard(lock);
    if (db_->is_in_verified_tx(txid)) {
      // A verified txid reported at a mined height keeps its proof and nothing changes. Only an
      // unconfirmed or unconfirmed-parent height drops the proof and falls through to the
      // unverified map.
      if (height != TX_HEIGHT_UNCONFIRMED && height != TX_HEIGHT_UNCONF_PARENT) return;
      // Back in the mempool: the proof no longer holds.
      db_->remove_verified_tx(txid);
      if (auto network = network_ptr()) network->remove_spv_proof_for_tx(txid);
    } else if (auto it = unverified_tx_.find(txid); it != unverified_tx_.end() && it->second == height) {
      // The same txid at the same height is a no-op, which spares a needless clearing of the
      // balance cache.
      return;
    }
    unverified_tx_[txid] = height;
    clear_balance_cache_for_tx(txid);
  }
}

void AddressSynchronizer::remove_unverified_tx(const std::string &txid, int height) {
  {
    std::lock_guard guard(lock);
    auto it = unverified_tx_.find(txid);
    // Removes the entry only when the stored height matches. A removal for an outdated height
    // leaves a newer entry in place.
    if (it == unverified_tx_.end() || it->second != height) return;
    unverified_tx_.erase(it);
    clear_balance_cache_for_tx(txid);
  }
}

void AddressSynchronizer::add_verified_tx(const std::string &txid, const TxMinedInfo &info) {
  {
    std::lock_guard guard(lock);
    // Moving the txid out of the unverified map and into the verified records happens in one
    // critical section.
    unverified_tx_.erase(txid);
    db_->add_verified_tx(txid, info);
    clear_balance_cache_for_tx(txid);
  }
  // The event fires after lock is released. get_tx_height takes lock again to report the fresh
  // mined info.
  if (auto *sink = event_sink()) sink->on_verified(*this, txid, get_tx_height(txid));
}

std::map<std::string, int> AddressSynchronizer::get_unverified_txs() const {
  std::lock_guard guard(lock);
  // Returns a copy, so callers can iterate without holding lock.
  return unverified_tx_;
}

std::set<std::string> AddressSynchronizer::undo_verifications(const ChainHeaderView &chain, int above_height) {
  std::set<std::string> undone;
  {
    std::lock_guard guard(lock);
    for (const auto &txid : db_->list_verified_tx()) {
      auto info = db_->get_verified_tx(txid);
      if (!info || info->height <= above_height) continue;
      auto hash = chain.header_hash_at(info->height);
      // Records at or below above_height are kept. Above it, a record survives only when the chain
      // has a header at its height and that header's hash matches the stored one. For example,
      // with above_height 500, a transaction at 501 on a different or missing header goes back to
      // unverified at 501.
      if (hash && info->header_hash && *hash == *info->header_hash) continue;
      db_->remove_verified_tx(txid);
      unverified_tx_[txid] = info->height;
      undone.insert(txid);
      clear_balance_cache_for_tx(txid);
    }
    // Locks of transactions that lost their block go back to height 0.
    if (!undone.empty()) db_->process_and_clear_islocks(get_local_height());
  }
  return undone;
}

void AddressSynchronizer::set_up_to_date(bool up_to_date) {
  bool changed;
  {
    std::lock_guard guard(lock);
    // The comparison and the store happen under lock. Logging and the status event happen outside
    // it, and the event fires even when nothing changed.
    changed = up_to_date_ != up_to_date;
    up_to_date_ = up_to_date;
  }
  if (changed) wallet_log_info(std::string("set_up_to_date: ") + (up_to_date ? "True" : "False"));
  if (auto *sink = event_sink()) sink->on_status(*this);
}

bool AddressSynchronizer::is_up_to_date() const {
  std::lock_guard guard(lock);
  return up_to_date_;
}

std::pair<int64_t, int64_t> AddressSynchronizer::get_history_sync_state_details() const {
  if (auto network = network_ptr()) return network->history_sync_state();
  // Without a network the sync state reads (0, 0).
  return {0, 0};
}

// ---------------------------------------------------------------- chain tip, instant locks

void AddressSynchronizer::on_blockchain_updated() {
  std::lock_guard guard(lock);
  // Maturity and confirmations depend on the tip.
  clear_balance_cache();
  // Runs under lock with the current tip, in the same critical section as the cache clear.
  db_->process_and_clear_islocks(get_local_height());
}

// Requires the transaction to be known to the wallet, either unverified or verified.
// find_islock_pair below skips this check for a transaction that has only just arrived.
void AddressSynchronizer::on_islock(const std::string &txid) { try_islock(txid, true); }

void AddressSynchronizer::find_islock_pair(const std::string &txid) { try_islock(txid, false); }

bool AddressSynchronizer::try_islock(const std::string &txid, bool require_known) {
  // A lock that is already recorded returns false at once, so a repeated lock is not verified,
  // saved or announced again.
  if (db_->get_islock(txid)) return false;
  if (require_known) {
    std::lock_guard guard(lock);
    if (!unverified_tx_.contains(txid) && !db_->is_in_verified_tx(txid)) return false;
  }
  auto network = network_ptr();
  if (!network) return false;
  wallet_log_info("found tx for islock: " + txid);
  // Returns false when none of the network's recent locks matches this txid.
  if (!network->verify_on_recent_islocks(txid)) return false;
  {
    std::lock_guard guard(lock);
    db_->add_islock(txid);
    // The whole cache is dropped, not just the transaction's addresses.
    clear_balance_cache();
  }
  // Saving and notifying happen after lock is released.
  save_db();
  if (auto *sink = event_sink()) sink->on_verified_islock(*this, txid);
  return true;
}

// ---------------------------------------------------------------- balance cache
// Every change that alters how coins count drops the cached balances while holding
// `lock`; balances are computed and cached under `lock` too, so a result computed from
// the old state can never be cached after the drop.

void AddressSynchronizer::clear_balance_cache(const std::vector<std::string> &addresses) const {
  // cache_mutex_ only protects the map itself. Ordering against balance computations comes from
  // callers holding lock.
  std::lock_guard guard(cache_mutex_);
  for (const auto &address : addresses) balance_cache_.erase(address);
}

void AddressSynchronizer::clear_balance_cache() const {
  std::lock_guard guard(cache_mutex_);
  balance_cache_.clear();
}

void AddressSynchronizer::clear_balance_cache_for_tx(const std::string &txid) const {
  // Takes transaction_lock to read the bookkeeping. Callers that hold lock keep the required order
  // of lock before transaction_lock.
  std::lock_guard guard(transaction_lock);
  clear_balance_cache(db_->get_txi_addresses(txid));
  clear_balance_cache(db_->get_txo_addresses(txid));
}

// ---------------------------------------------------------------- local history

void AddressSynchronizer::add_tx_to_local_history(const std::string &txid) {
  std::lock_guard guard(transaction_lock);
  // Both input and output addresses index the txid. The per-address set keeps a single entry for
  // an address that appears on both sides.
  for (const auto &addresses : {db_->get_txi_addresses(txid), db_->get_txo_addresses(txid)}) {
    for (const auto &address : addresses) {
      history_local_[address].insert(txid);
      // Every touched address bumps its change counter and wakes any waiters, even when the txid
      // was already indexed.
      mark_address_history_changed(address);
    }
  }
}

void AddressSynchronizer::remove_tx_from_local_history(const std::string &txid) {
  std::lock_guard guard(transaction_lock);
  for (const auto &addresses : {db_->get_txi_addresses(txid), db_->get_txo_addresses(txid)}) {
    for (const auto &address : addresses) {
      auto it = history_local_.find(address);
      if (it == history_local_.end()) continue;
      it->second.erase(txid);
      // Empty sets are erased, so get_address_history_len returns 0 and is_used reports false for
      // that address.
      if (it->second.empty()) history_local_.erase(it);
    }
  }
}

void AddressSynchronizer::mark_address_history_changed(const std::string &address) {
  {
    std::lock_guard guard(changed_mutex_);
    // The counters only grow. A waiter compares against the value it read when it started waiting.
    ++changed_counts_[address];
  }
  // Notifies after releasing changed_mutex_, so woken waiters can take it at once.
  changed_cv_.notify_all();
}

bool AddressSynchronizer::wait_for_address_history_to_change(const std::string &address,
                                                             std::chrono::milliseconds timeout) const {
  if (!is_mine(address)) throw HalvorenError("address needs to be is_mine to be watched");
  // Called only while the guard below is held, because changed_counts_ is guarded by
  // changed_mutex_.
  auto count = [&] {
    auto it = changed_counts_.find(address);
    return it == changed_counts_.end() ? uint64_t{0} : it->second;
  };
  std::unique_lock guard(changed_mutex_);
  const uint64_t start = count();
  // The predicate handles spurious wakeups. The result is true if the counter moved before the
  // timeout and false otherwise. A change made before the starting value was read is not counted.
  return changed_cv_.wait_for(guard, timeout, [&] { return count() != start; });
}

// ---------------------------------------------------------------- addresses

bool AddressSynchronizer::is_mine(const std::string &address) const { return db_->is_addr_in_history(address); }

std::vector<std::string> AddressSynchronizer::get_addresses() const {
  auto addresses = db_->get_history();
  // Sorted here, so callers do not depend on the document's order.
  std::sort(addresses.begin(), addresses.end());
  return addresses;
}

std::vector<std::string> AddressSynchronizer::get_fuzo_ks_addresses() const {
  auto addresses = db_->get_receiving_addresses({}, {}, true);
  auto change = db_->get_change_addresses({}, {}, true);
  addresses.insert(addresses.end(), change.begin(), change.end());
  // Receiving addresses come first, then change addresses, with no sorting or de-duplication.
  return addresses;
}

bool AddressSynchronizer::is_fuzo_ks_address(const std::string &address) const {
  return db_->get_address_index(address, true).has_value();
}

std::vector<std::string> AddressSynchronizer::all_addresses() const {
  auto addresses = get_addresses();
  auto fuzo = get_fuzo_ks_addresses();
  // The wallet's sorted addresses are followed by the mixing keystore's, with duplicates kept.
  addresses.insert(addresses.end(), fuzo.begin(), fuzo.end());
  return addresses;
}

void AddressSynchronizer::add_address(const std::string &address, bool /*mixing: the document picks the map*/) {
  {
    std::lock_guard guard(lock);
    // Only an address with no history entries creates an entry and marks the wallet as not up to
    // date. set_up_to_date re-enters the recursive lock and sends its event while this lock is
    // held.
    if (db_->get_addr_history(address).empty()) {
      if (!db_->is_addr_in_history(address)) db_->set_addr_history(address, {});
      set_up_to_date(false);
    }
  }
  // The address is subscribed even when it already had history.
  if (auto network = network_ptr()) network->subscribe_address(address);
}

std::vector<AddressHistoryEntry> AddressSynchronizer::get_address_history(const std::string &address) const {
  // Both locks are taken in the documented order. get_tx_height takes lock again, which works
  // because the lock is recursive.
  std::lock_guard g1(lock);
  std::lock_guard g2(transaction_lock);
  std::vector<AddressHistoryEntry> entries;
  auto it = history_local_.find(address);
  if (it == history_local_.end()) return entries;
  entries.reserve(it->second.size());
  // Entries follow the set's txid order, not chain order.
  for (const auto &txid : it->second) entries.push_back({txid, get_tx_height(txid).height, db_->get_islock(txid)});
  return entries;
}

size_t AddressSynchronizer::get_address_history_len(const std::string &address) const {
  // Only transaction_lock is needed, since history_local_ is guarded by it alone.
  std::lock_guard guard(transaction_lock);
  auto it = history_local_.find(address);
  return it == history_local_.end() ? 0 : it->second.size();
}

bool AddressSynchronizer::is_used(const std::string &address) const { return get_address_history_len(address) != 0; }

// Compares the sum of the confirmed, unconfirmed and unmatured parts, so any nonzero part makes
// the address non-empty.
bool AddressSynchronizer::is_empty(const std::string &address) const { return get_addr_balance(address).total() == 0; }

// ---------------------------------------------------------------- inputs, deltas, fees

std::optional<std::string> AddressSynchronizer::get_txin_address(const TxInput &txin) const {
  // The lookup order is: an address carried by a partial input, then none for a coinbase input,
  // then the wallet's output bookkeeping for the prevout, then the stored funding transaction's
  // output.
  if (const auto *partial = dynamic_cast<const PartialTxInput *>(&txin))
    if (auto address = partial->address()) return address;
  if (txin.is_coinbase_input()) return std::nullopt;
  const std::string prevout_txid = bh2u(txin.prevout.txid);
  const int64_t n = txin.prevout.out_idx;
  // Checks each address that has bookkeeping for the prevout txid, and returns the one that holds
  // output n.
  for (const auto &address : db_->get_txo_addresses(prevout_txid))
    if (db_->get_txo_addr(prevout_txid, address).contains(n)) return address;
  if (auto tx = db_->get_transaction(prevout_txid))
    if (static_cast<size_t>(n) < tx->num_outputs()) return tx->txout(n).address();
  return std::nullopt;
}

std::optional<int64_t> AddressSynchronizer::get_txin_value(const TxInput &txin,
                                                           const std::optional<std::string> &address) const {
  if (const auto *partial = dynamic_cast<const PartialTxInput *>(&txin))
    if (auto value = partial->value()) return value;
  if (txin.is_coinbase_input()) return std::nullopt;
  const std::string prevout_txid = bh2u(txin.prevout.txid);
  const int64_t n = txin.prevout.out_idx;
  // A caller-supplied address skips a second get_txin_address lookup, as get_wallet_delta does.
  auto addr = address ? address : get_txin_address(txin);
  if (addr) {
    auto outputs = db_->get_txo_addr(prevout_txid, *addr);
    // The first field of the bookkeeping entry is the output's value.
    if (auto it = outputs.find(n); it != outputs.end()) return it->second.first;
  }
  if (auto tx = db_->get_transaction(prevout_txid))
    if (static_cast<size_t>(n) < tx->num_outputs()) return tx->txout(n).value;
  return std::nullopt;
}

int64_t AddressSynchronizer::get_tx_delta(const std::string &txid, const std::string &address) const {
  std::lock_guard guard(transaction_lock);
  int64_t delta = 0;
  // Spent outputs subtract and received outputs add. Spending 5000 and receiving 1200 of change
  // gives -3800.
  for (const auto &[outpoint, value] : db_->get_txi_addr(txid, address)) delta -= value;
  for (const auto &[n, entry] : db_->get_txo_addr(txid, address)) delta += entry.first;
  return delta;
}

TxWalletDelta AddressSynchronizer::get_wallet_delta(const Transaction &tx) const {
  TxWalletDelta result;
  // Starts as true and turns false at the first foreign input, so a transaction with no inputs
  // keeps it true.
  result.is_all_input_ismine = true;
  // Becomes nullopt once any input value is unknown and stays so. From then on the fee cannot come
  // from the values.
  std::optional<int64_t> v_in = 0;
  int64_t v_in_mine = 0, v_out = 0, v_out_mine = 0;
  {
    std::lock_guard g1(lock);
    std::lock_guard g2(transaction_lock);
    for (size_t i = 0; i < tx.num_inputs(); ++i) {
      const TxInput &txin = tx.txin(i);
      auto address = get_txin_address(txin);
      auto value = get_txin_value(txin, address);
      if (is_mine_opt(address)) {
        result.is_relevant = true;
        result.is_any_input_ismine = true;
        // An input that belongs to the wallet must have a value, or the delta would be wrong, so
        // its absence throws.
        if (!value) throw HalvorenError("value of the wallet's input " + txin.prevout.to_str() + " is unknown");
        v_in_mine += *value;
      } else {
        result.is_all_input_ismine = false;
      }
      if (!value) v_in.reset();
      else if (v_in) *v_in += *value;
    }
    for (size_t i = 0; i < tx.num_outputs(); ++i) {
      const TxOutput &txout = tx.txout(i);
      v_out += txout.value;
      if (is_mine_opt(txout.address())) {
        v_out_mine += txout.value;
        result.is_relevant = true;
      }
    }
  }
  // With wallet inputs of 10000 and wallet outputs of 2500 the delta is -7500. With all inputs
  // totalling 10000 and all outputs 9800, the fee is 200.
  result.delta = v_out_mine - v_in_mine;
  if (v_in) result.fee = *v_in - v_out;
  // The partial transaction's own fee is used only when the input values could not produce one.
  if (!result.fee)
    if (const auto *partial = dynamic_cast<const PartialTransaction *>(&tx)) result.fee = partial->get_fee();
  return result;
}

std::optional<int64_t> AddressSynchronizer::get_tx_fee(const std::string &txid) const {
  // A transaction counts as confirmed when it has at least one confirmation.
  return tx_fee(txid, get_tx_height(txid).conf > 0);
}

std::optional<int64_t> AddressSynchronizer::tx_fee(const std::string &txid, bool confirmed) const {
  auto record = db_->get_tx_fee_record(txid);
  // A fee the wallet computed itself is returned immediately.
  if (record && record->is_calculated_by_us && record->fee) return record->fee;
  // A server's word on the fee is only kept while the transaction is in the mempool.
  if (confirmed && record && !record->is_calculated_by_us && record->fee) {
    // The server fee is cleared both in the document and in the local copy, so the steps below no
    // longer see it.
    db_->add_tx_fee_from_server(txid, std::nullopt);
    record->fee.reset();
  }
  // When the wallet holds fewer of the transaction's inputs than the recorded count, it cannot
  // compute the fee. The server fee is returned only while unconfirmed. For example, a record of 3
  // inputs with 2 held by the wallet gives the server fee, or nullopt once confirmed.
  if (record && record->num_inputs && db_->get_num_ismine_inputs_of_tx(txid) < *record->num_inputs)
    return confirmed ? std::nullopt : record->fee;
  auto tx = db_->get_transaction(txid);
  if (!tx) return std::nullopt;
  std::optional<int64_t> fee;
  {
    std::lock_guard g1(lock);
    std::lock_guard g2(transaction_lock);
    // get_wallet_delta may throw, and in that case nothing is stored.
    fee = get_wallet_delta(*tx).fee;
  }
  db_->add_tx_fee_we_calculated(txid, fee);
  // The input count is stored with the fee, which feeds the comparison above on later calls.
  db_->add_num_inputs_to_tx(txid, static_cast<int64_t>(tx->num_inputs()));
  return fee;
}

int AddressSynchronizer::stored_tx_type(const std::string &txid) const {
  std::lock_guard guard(transaction_lock);
  // Types are cached per txid under transaction_lock. A transaction whose raw form is missing
  // returns 0 without caching, so a later call tries again.
  if (auto it = tx_types_.find(txid); it != tx_types_.end()) return it->second;
  auto tx = db_->get_transaction(txid);
  if (!tx) return 0;
  const int type = tx->tx_type();
  tx_types_.emplace(txid, type);
  return type;
}

}  // namespace halvoren
