// Coins and balances: what each address received and spent, the coin records handed
// to coin selection, balances with their cache, and the spendable coins.
#include <algorithm>

#include "core/wallet/address_synchronizer.h"
#include "core/wallet/wallet_db.h"

namespace halvoren {

// Snapshot of the mixing data that decides a coin's rounds, taken once per query.
class AddressSynchronizer::CoinRounds {
 public:
  // Reads the three mixing tables from the wallet database once, so get_utxos can classify the
  // coins of every address against one snapshot instead of querying per coin.
  explicit CoinRounds(const AddressSynchronizer &wallet)
      : denoms_(wallet.db().get_fuzo_denoms()),
        collaterals_(wallet.db().get_fuzo_collaterals()),
        others_(wallet.db().get_fuzo_others()) {
    // Origin addresses are loaded only when the mixing manager groups origin coins by address;
    // otherwise the set stays empty and rounds() never returns −2.
    if (wallet.mixing_manager().group_origin_coins_by_addr()) origin_addrs_ = wallet.db().get_fuzo_origin_addrs();
  }

  // Rounds of a denomination, −1 collateral, −2 coin on an origin address (when origin
  // coins are grouped), −3 another mixing coin, else none.
  std::optional<int> rounds(const std::string &outpoint, const std::string &address) const {
    if (const json::Value *record = denoms_.find(outpoint)) {
      // A denomination record counts only if it is an array of at least three elements whose third
      // is an integer; a malformed record falls through to the checks below rather than failing.
      if (record->is_array() && record->size() > 2 && record->at(2).is_int())
        return static_cast<int>(record->at(2).as_int());
    }
    // The order of these checks sets precedence: a valid denomination record wins even if the
    // outpoint is also listed as collateral, and the address test comes before the others table.
    if (collaterals_.contains(outpoint)) return -1;
    if (origin_addrs_.contains(address)) return -2;
    if (others_.contains(outpoint)) return -3;
    return std::nullopt;
  }

 private:
  json::Object denoms_;
  json::Object collaterals_;
  json::Object others_;
  std::set<std::string> origin_addrs_;
};

// Takes lock, then transaction_lock, the order every method here uses. Each txid in the address's
// local history adds the outputs it paid to the address and the inputs that spent from it; an
// address with no local history yields empty maps.
AddressIO AddressSynchronizer::get_addr_io(const std::string &address) const {
  std::lock_guard g1(lock);
  std::lock_guard g2(transaction_lock);
  LocalHeightScope height_scope(*this);
  AddressIO io;
  auto it = history_local_.find(address);
  if (it == history_local_.end()) return io;
  for (const auto &txid : it->second) {
    const int height = get_tx_height(txid).height;
    const auto islock = db_->get_islock(txid);
    for (const auto &[n, entry] : db_->get_txo_addr(txid, address))
      io.received[txid + ":" + std::to_string(n)] = {height, entry.first, entry.second, islock};
    // Sent entries are keyed by the spent outpoint in the same "txid:n" form as received ones, so
    // looking up a received key in sent tells whether, and at what height, that coin was spent.
    for (const auto &[outpoint, value] : db_->get_txi_addr(txid, address)) io.sent[outpoint] = {height, islock};
  }
  return io;
}

std::map<std::string, PartialTxInput> AddressSynchronizer::addr_outputs(const std::string &address,
                                                                        const CoinRounds &rounds) const {
  const AddressIO io = get_addr_io(address);
  std::map<std::string, PartialTxInput> coins;
  for (const auto &[outpoint, received] : io.received) {
    // No previous transaction is attached; the coin carries the address, value and heights from
    // the wallet's own records instead.
    PartialTxInput coin(TxOutpoint::from_str(outpoint), std::nullopt, DEFAULT_TXIN_SEQUENCE, received.is_coinbase);
    coin.trusted_address = address;
    coin.trusted_value = received.value;
    coin.block_height = received.height;
    // spent_height is set whenever any transaction in the history spends the coin, mined or not;
    // get_addr_utxo and get_utxos filter on it.
    if (auto spent = io.sent.find(outpoint); spent != io.sent.end()) coin.spent_height = spent->second.height;
    coin.islock = received.islock;
    coin.fuzo_rounds = rounds.rounds(outpoint, address);
    coins.emplace(outpoint, std::move(coin));
  }
  return coins;
}

std::map<std::string, PartialTxInput> AddressSynchronizer::get_addr_outputs(const std::string &address) const {
  return addr_outputs(address, CoinRounds(*this));
}

std::map<std::string, PartialTxInput> AddressSynchronizer::get_addr_utxo(const std::string &address) const {
  auto coins = get_addr_outputs(address);
  // Drops every spent coin, including those spent only by unconfirmed or local transactions.
  std::erase_if(coins, [](const auto &entry) { return entry.second.spent_height.has_value(); });
  return coins;
}

int64_t AddressSynchronizer::get_addr_received(const std::string &address) const {
  int64_t total = 0;
  // Sums every output ever paid to the address, spent or not.
  for (const auto &[outpoint, received] : get_addr_io(address).received) total += received.value;
  return total;
}

Balance AddressSynchronizer::get_addr_balance(const std::string &address, const std::set<std::string> &excluded_coins,
                                              std::optional<int> min_rounds,
                                              const std::set<std::string> &denoms) const {
  // A negative min_rounds means no rounds filter at all.
  if (min_rounds && *min_rounds < 0) min_rounds.reset();
  // Only unfiltered queries use the cache. denoms is not part of the key, which holds because it
  // matters only with min_rounds, and such queries are never cached.
  const bool cacheable = excluded_coins.empty() && !min_rounds;
  if (cacheable) {
    std::lock_guard guard(cache_mutex_);
    if (auto it = balance_cache_.find(address); it != balance_cache_.end()) return it->second;
  }
  std::lock_guard g1(lock);
  std::lock_guard g2(transaction_lock);
  LocalHeightScope height_scope(*this);
  const AddressIO io = get_addr_io(address);
  // The height the next block would have. Example: local height 150 gives 151, and a coinbase coin
  // from height 100 stays unmatured while 100 + COINBASE_MATURITY exceeds 151.
  const int mempool_height = get_local_height() + 1;
  Balance balance;
  for (const auto &[outpoint, received] : io.received) {
    // With a rounds filter, only outpoints in the caller's denoms set are counted.
    if (min_rounds && !denoms.contains(outpoint)) continue;
    if (excluded_coins.contains(outpoint)) continue;
    if (received.is_coinbase && received.height + COINBASE_MATURITY > mempool_height)
      balance.unmatured += received.value;
    else if (received.height > 0 || received.islock)
      balance.confirmed += received.value;
    else
      balance.unconfirmed += received.value;
    // A spent coin is added above and subtracted here by the spender's status: a confirmed coin
    // spent by an unconfirmed transaction raises confirmed and lowers unconfirmed by its value.
    auto spent = io.sent.find(outpoint);
    if (spent == io.sent.end()) continue;
    if (spent->second.height > 0 || spent->second.islock)
      balance.confirmed -= received.value;
    else
      balance.unconfirmed -= received.value;
  }
  if (cacheable) {
    std::lock_guard guard(cache_mutex_);
    balance_cache_[address] = balance;
  }
  return balance;
}

std::set<std::string> AddressSynchronizer::query_domain(const std::optional<std::vector<std::string>> &domain,
                                                       bool include_fuzo, std::optional<int> min_rounds) const {
  if (domain) return {domain->begin(), domain->end()};
  std::set<std::string> result;
  // include_fuzo takes every address; a rounds filter takes the addresses named first in
  // denomination records with at least min_rounds; the default drops mixing addresses.
  if (include_fuzo) {
    for (auto &address : all_addresses()) result.insert(std::move(address));
  } else if (min_rounds) {
    // Only the addresses holding denominations mixed often enough.
    for (const auto &[outpoint, record] : db_->get_fuzo_denoms(*min_rounds))
      if (record.is_array() && record.size() > 0 && record.at(0).is_string()) result.insert(record.at(0).as_string());
  } else {
    // Ordinary payments never touch an address mixing has used or reserved.
    const auto fuzo = db_->get_fuzo_addresses();
    for (auto &address : all_addresses())
      if (!fuzo.contains(address)) result.insert(std::move(address));
  }
  return result;
}

Balance AddressSynchronizer::get_balance(const BalanceQuery &query) const {
  std::optional<int> min_rounds = query.min_rounds;
  if (min_rounds && *min_rounds < 0) min_rounds.reset();
  std::set<std::string> denoms;
  if (min_rounds)
    for (const auto &[outpoint, record] : db_->get_fuzo_denoms(*min_rounds)) denoms.insert(outpoint);
  const auto domain = query_domain(query.domain, query.include_fuzo, min_rounds);
  LocalHeightScope height_scope(*this);
  Balance total;
  for (const auto &address : domain)
    if (!query.excluded_addresses.contains(address))
      total += get_addr_balance(address, query.excluded_coins, min_rounds, denoms);
  return total;
}

Balance AddressSynchronizer::get_balance(const std::vector<std::string> &domain) const {
  BalanceQuery query;
  query.domain = domain;
  return get_balance(query);
}

std::vector<PartialTxInput> AddressSynchronizer::get_utxos(const UtxoQuery &query) const {
  std::optional<int> min_rounds = query.min_rounds;
  if (min_rounds && *min_rounds < 0) min_rounds.reset();
  const auto domain = query_domain(query.domain, query.include_fuzo, min_rounds);
  std::lock_guard g1(lock);
  std::lock_guard g2(transaction_lock);
  LocalHeightScope height_scope(*this);
  const int mempool_height = get_local_height() + 1;
  const CoinRounds rounds(*this);
  std::vector<PartialTxInput> coins;
  for (const auto &address : domain) {
    if (query.excluded_addresses.contains(address)) continue;
    const bool fuzo_ks = is_fuzo_ks_address(address);
    for (auto &[outpoint, coin] : addr_outputs(address, rounds)) {
      if (coin.spent_height) continue;
      coin.is_fuzo_ks = fuzo_ks;
      const int height = coin.block_height.value_or(TX_HEIGHT_LOCAL);
      // Coins with no rounds fail any filter, and as the filter is never negative, collateral
      // (−1), origin (−2) and other mixing (−3) coins drop too; with min_rounds 2 a one-round
      // denomination is skipped.
      if (min_rounds && (!coin.fuzo_rounds || *coin.fuzo_rounds < *min_rounds)) continue;
      // An unmined coin passes confirmed_only only when islocks are considered and the coin has
      // one.
      if (query.confirmed_only && height <= 0 && !(query.consider_islocks && coin.islock)) continue;
      if (query.nonlocal_only && height == TX_HEIGHT_LOCAL) continue;
      if (query.mature_only && coin.is_coinbase_output && height + COINBASE_MATURITY > mempool_height) continue;
      if (query.prevout_timestamp) {
        // The timestamp is filled only when the transaction holding the coin has at least one
        // confirmation.
        auto info = get_tx_height(bh2u(coin.prevout.txid));
        if (info.conf > 0) coin.prevout_timestamp = info.timestamp;
      }
      coins.push_back(std::move(coin));
    }
  }
  return coins;
}

}  // namespace halvoren
