// WalletDB: stored transactions and the bookkeeping derived from them, verifications,
// instant locks and fees.
#include <chrono>
#include <stdexcept>

#include "core/wallet/wallet_db.h"
#include "core/wallet/wallet_db_impl.h"

namespace halvoren {

using namespace wallet_db_detail;

namespace {

// Expects a value already type-checked as null or integer. Null maps to nullopt.
std::optional<int64_t> optional_int(const json::Value &v) {
  if (v.is_null()) return std::nullopt;
  return v.as_int();
}

std::shared_ptr<const StoredTxFees> fee_object(const StoredDict &fees, const std::string &txid) {
  return fees.get_object<StoredTxFees>(txid);
}

// A txid with no stored fee object yields a default TxFeesValue, so the updaters below can start
// from it.
TxFeesValue fee_record(const StoredDict &fees, const std::string &txid) {
  auto stored = fee_object(fees, txid);
  return stored ? stored->value() : TxFeesValue{};
}

// Replaces the whole stored object. Callers read the old record first so that the fields they do
// not set are kept.
void store_fee_record(StoredDict &fees, const std::string &txid, TxFeesValue value) {
  fees.set(txid, std::make_shared<StoredTxFees>(std::move(value)));
}

// [height, time] of a stored lock.
std::pair<int64_t, int64_t> islock_record(const json::Value &v, const std::string &txid) {
  if (!v.is_array() || v.size() != 2 || !v.as_array()[0].is_int() || !v.as_array()[1].is_int())
    throw WalletFileException("malformed instant lock record of " + txid);
  return {v.as_array()[0].as_int(), v.as_array()[1].as_int()};
}

}  // namespace

// ---- transactions

void WalletDB::add_transaction(const std::string &txid, std::shared_ptr<const Transaction> tx) {
  if (!tx) throw std::invalid_argument("trying to add a null tx to db");
  // Through text and back: a complete partial transaction is stored as a plain one.
  std::string text = tx->serialize();
  AnyTransaction parsed = tx_from_any(text, true);
  if (txid.empty()) throw std::invalid_argument("trying to add tx to db without txid");
  // The txid is taken from the reparsed transaction. When it has none, the error message shows
  // "None".
  const std::optional<std::string> own = parsed->txid();
  if (own != txid)
    throw std::invalid_argument("trying to add tx to db with inconsistent txid: " + txid + " != " + own.value_or("None"));

  std::lock_guard guard(lock());
  StoredDict &txs = bound(impl_->transactions);
  // An existing complete transaction stays, while a stored partial one is replaced. A stored entry
  // that fails to load throws WalletFileException, which is logged before the new one overwrites
  // it.
  if (auto stored = txs.get_object<StoredTransaction>(txid)) {
    try {
      // A complete one is never overwritten.
      if (!dynamic_cast<const PartialTransaction *>(&stored->transaction(txid))) return;
    } catch (const WalletFileException &e) {
      logger().warning(std::string(e.what()) + "; replaced");
    }
  }
  txs.set(txid, std::make_shared<StoredTransaction>(std::move(text), std::move(parsed)));
}

std::shared_ptr<const Transaction> WalletDB::remove_transaction(const std::string &txid) {
  std::lock_guard guard(lock());
  StoredDict &txs = bound(impl_->transactions);
  auto stored = txs.get_object<StoredTransaction>(txid);
  // The entry is erased even when it is not a StoredTransaction, in which case nullptr is
  // returned.
  if (!txs.erase(txid) || !stored) return nullptr;
  try {
    // Returns a copy because the stored object is gone after the erase. A load failure is logged
    // and gives nullptr instead of throwing.
    return copy_transaction(stored->transaction(txid));
  } catch (const WalletFileException &e) {
    logger().warning(e.what());
    return nullptr;
  }
}

std::shared_ptr<const Transaction> WalletDB::get_transaction(const std::string &txid) const {
  std::lock_guard guard(lock());
  auto stored = bound(impl_->transactions).get_object<StoredTransaction>(txid);
  if (!stored) return nullptr;
  // Returns a copy so callers cannot change the stored transaction. Unlike remove_transaction, a
  // WalletFileException from loading propagates here.
  return copy_transaction(stored->transaction(txid));
}

std::vector<std::string> WalletDB::list_transactions() const {
  std::lock_guard guard(lock());
  return bound(impl_->transactions).keys();
}

// ---- txi and txo

void WalletDB::add_txi_addr(const std::string &txid, const std::string &address, const std::string &outpoint,
                            int64_t value) {
  std::lock_guard guard(lock());
  // Layout is txi[txid][address][outpoint] = value. child_map creates each missing level and
  // throws if a level is not a map.
  child_map(*child_map(bound(impl_->txi), txid), address)->set(outpoint, json::Value(value));
}

void WalletDB::add_txo_addr(const std::string &txid, const std::string &address, int64_t n, int64_t value,
                            bool is_coinbase) {
  std::lock_guard guard(lock());
  // Layout is txo[txid][address][n] = [value, is_coinbase]. n is read back as text through
  // index_from_text in get_txo_addr.
  child_map(*child_map(bound(impl_->txo), txid), address)->set(n, json::Value(json::Array{value, is_coinbase}));
}

std::vector<std::string> WalletDB::get_txi_addresses(const std::string &txid) const {
  std::lock_guard guard(lock());
  auto d = bound(impl_->txi).get_dict(txid);
  // An unknown txid gives an empty list.
  return d ? d->keys() : std::vector<std::string>{};
}

std::vector<std::string> WalletDB::get_txo_addresses(const std::string &txid) const {
  std::lock_guard guard(lock());
  auto d = bound(impl_->txo).get_dict(txid);
  return d ? d->keys() : std::vector<std::string>{};
}

std::vector<std::pair<std::string, int64_t>> WalletDB::get_txi_addr(const std::string &txid,
                                                                    const std::string &address) const {
  std::lock_guard guard(lock());
  std::vector<std::pair<std::string, int64_t>> out;
  auto tx = bound(impl_->txi).get_dict(txid);
  auto coins = tx ? tx->get_dict(address) : nullptr;
  if (!coins) return out;
  coins->for_each([&](const std::string &outpoint, const StoredValue &value) {
    const json::Value *v = value.leaf();
    // Every spent coin must be an integer leaf. Otherwise the whole read throws instead of
    // skipping that coin.
    if (!v || !v->is_int()) throw WalletFileException("malformed spent coin " + outpoint + " of " + txid);
    out.emplace_back(outpoint, v->as_int());
  });
  return out;
}

std::map<int64_t, std::pair<int64_t, bool>> WalletDB::get_txo_addr(const std::string &txid,
                                                                   const std::string &address) const {
  std::lock_guard guard(lock());
  std::map<int64_t, std::pair<int64_t, bool>> out;
  auto tx = bound(impl_->txo).get_dict(txid);
  auto outputs = tx ? tx->get_dict(address) : nullptr;
  if (!outputs) return out;
  outputs->for_each([&](const std::string &n, const StoredValue &value) {
    const json::Value *v = value.leaf();
    if (!v || !v->is_array() || v->size() != 2 || !v->as_array()[0].is_int() || !v->as_array()[1].is_bool())
      throw WalletFileException("malformed output " + n + " of " + txid);
    // Output keys are parsed back to integers, so "1" becomes 1. A non-numeric key throws
    // WalletFileException from index_from_text.
    out[index_from_text(n)] = {v->as_array()[0].as_int(), v->as_array()[1].as_bool()};
  });
  return out;
}

std::vector<std::string> WalletDB::list_txi() const {
  std::lock_guard guard(lock());
  return bound(impl_->txi).keys();
}

std::vector<std::string> WalletDB::list_txo() const {
  std::lock_guard guard(lock());
  return bound(impl_->txo).keys();
}

void WalletDB::remove_txi(const std::string &txid) {
  std::lock_guard guard(lock());
  bound(impl_->txi).erase(txid);
}

void WalletDB::remove_txo(const std::string &txid) {
  std::lock_guard guard(lock());
  bound(impl_->txo).erase(txid);
}

// ---- spent outpoints

void WalletDB::set_spent_outpoint(const std::string &prevout_txid, int64_t n, const std::string &spending_txid) {
  std::lock_guard guard(lock());
  // Records which transaction spends output n of prevout_txid and overwrites any earlier spender
  // of that output.
  child_map(bound(impl_->spent_outpoints), prevout_txid)->set(n, json::Value(spending_txid));
}

std::optional<std::string> WalletDB::get_spent_outpoint(const std::string &prevout_txid, int64_t n) const {
  std::lock_guard guard(lock());
  auto spent = bound(impl_->spent_outpoints).get_dict(prevout_txid);
  if (!spent) return std::nullopt;
  // A missing output or a non-string value both give nullopt.
  const json::Value spender = spent->get(n, json::Value());
  if (!spender.is_string()) return std::nullopt;
  return spender.as_string();
}

std::map<std::string, std::string> WalletDB::get_spent_outpoints(const std::string &prevout_txid) const {
  std::lock_guard guard(lock());
  std::map<std::string, std::string> out;
  auto spent = bound(impl_->spent_outpoints).get_dict(prevout_txid);
  if (!spent) return out;
  spent->for_each([&](const std::string &n, const StoredValue &value) {
    // Non-string values are skipped silently here, unlike the txi and txo readers, which throw.
    if (const json::Value *v = value.leaf(); v && v->is_string()) out.emplace(n, v->as_string());
  });
  return out;
}

std::vector<std::pair<std::string, std::string>> WalletDB::list_spent_outpoints() const {
  std::lock_guard guard(lock());
  std::vector<std::pair<std::string, std::string>> out;
  bound(impl_->spent_outpoints).for_each([&](const std::string &txid, const StoredValue &value) {
    if (auto spent = value.dict()) {
      // Output indexes are returned as the stored text keys, one pair per spent output.
      for (const std::string &n : spent->keys()) out.emplace_back(txid, n);
    }
  });
  return out;
}

void WalletDB::remove_spent_outpoint(const std::string &prevout_txid, int64_t n) {
  std::lock_guard guard(lock());
  StoredDict &all = bound(impl_->spent_outpoints);
  auto spent = all.get_dict(prevout_txid);
  if (!spent) return;
  spent->erase(n);
  // An emptied inner map is dropped so that prevout_txid no longer appears among the keys.
  if (spent->size() == 0) all.erase(prevout_txid);
}

// ---- prevouts by script hash

void WalletDB::add_prevout_by_scripthash(const std::string &scripthash, const std::string &outpoint, int64_t value) {
  std::lock_guard guard(lock());
  StoredDict &all = bound(impl_->prevouts_by_scripthash);
  // Adds to the existing set for the script hash, or creates and stores a new one holding just
  // this entry.
  if (auto set = all.get_object<StoredPrevouts>(scripthash)) {
    set->add({outpoint, value});
    return;
  }
  auto set = std::make_shared<StoredPrevouts>();
  set->add({outpoint, value});
  all.set(scripthash, std::move(set));
}

void WalletDB::remove_prevout_by_scripthash(const std::string &scripthash, const std::string &outpoint,
                                            int64_t value) {
  std::lock_guard guard(lock());
  StoredDict &all = bound(impl_->prevouts_by_scripthash);
  auto set = all.get_object<StoredPrevouts>(scripthash);
  if (!set) return;
  set->remove({outpoint, value});
  // Both outpoint and value must match for the entry to be removed. Once the set is empty, the
  // script hash key is erased.
  if (set->entries().empty()) all.erase(scripthash);
}

std::set<PrevoutEntry> WalletDB::get_prevouts_by_scripthash(const std::string &scripthash) const {
  std::lock_guard guard(lock());
  auto set = bound(impl_->prevouts_by_scripthash).get_object<StoredPrevouts>(scripthash);
  return set ? set->entries() : std::set<PrevoutEntry>{};
}

// ---- verified transactions

void WalletDB::add_verified_tx(const std::string &txid, const TxMinedInfo &info) {
  // Absent optional fields are stored as JSON null, so the record always has four elements.
  const auto opt = [](const auto &v) { return v ? json::Value(*v) : json::Value(); };
  std::lock_guard guard(lock());
  bound(impl_->verified_tx)
      .set(txid, json::Value(json::Array{info.height, opt(info.timestamp), opt(info.txpos), opt(info.header_hash)}));
}

std::optional<TxMinedInfo> WalletDB::get_verified_tx(const std::string &txid) const {
  std::lock_guard guard(lock());
  const auto v = entry_json(bound(impl_->verified_tx), txid);
  if (!v) return std::nullopt;
  const auto malformed = [&] { return WalletFileException("malformed verification record of " + txid); };
  if (!v->is_array() || v->size() != 4) throw malformed();
  const json::Array &a = v->as_array();
  // Height must be an integer. The other three fields may each be null or their expected type
  // (integer, integer, string).
  if (!a[0].is_int() || (!a[1].is_null() && !a[1].is_int()) || (!a[2].is_null() && !a[2].is_int()) ||
      (!a[3].is_null() && !a[3].is_string()))
    throw malformed();
  TxMinedInfo info;
  // Height is narrowed from the stored 64-bit integer to int.
  info.height = static_cast<int>(a[0].as_int());
  info.timestamp = optional_int(a[1]);
  info.txpos = optional_int(a[2]);
  if (a[3].is_string()) info.header_hash = a[3].as_string();
  return info;
}

void WalletDB::remove_verified_tx(const std::string &txid) {
  std::lock_guard guard(lock());
  bound(impl_->verified_tx).erase(txid);
}

bool WalletDB::is_in_verified_tx(const std::string &txid) const {
  std::lock_guard guard(lock());
  return bound(impl_->verified_tx).contains(txid);
}

std::vector<std::string> WalletDB::list_verified_tx() const {
  std::lock_guard guard(lock());
  return bound(impl_->verified_tx).keys();
}

// ---- instant locks

void WalletDB::add_islock(const std::string &txid) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::lock_guard guard(lock());
  // Stored as [0, now]. Height 0 marks a lock whose transaction has not yet been recorded as
  // mined.
  bound(impl_->islocks).set(txid, json::Value(json::Array{0, now}));
}

std::optional<int64_t> WalletDB::get_islock(const std::string &txid) const {
  std::lock_guard guard(lock());
  const auto v = entry_json(bound(impl_->islocks), txid);
  if (!v) return std::nullopt;
  // Only the stored time is returned, not the height.
  return islock_record(*v, txid).second;
}

void WalletDB::process_and_clear_islocks(int64_t local_height) {
  constexpr int64_t kDeleteAtConfirmations = 24;
  std::lock_guard guard(lock());
  StoredDict &locks = bound(impl_->islocks);
  // keys() returns a vector taken before the loop, so erasing or replacing entries inside it does
  // not disturb the iteration.
  for (const std::string &txid : locks.keys()) {
    const auto [height, time] = islock_record(locks.get(txid, json::Value()), txid);
    // The verification record decides the outcome. When it is missing, a recorded height is reset
    // to 0 and the lock is kept.
    const std::optional<TxMinedInfo> mined = get_verified_tx(txid);
    if (!mined) {
      if (height > 0) locks.set(txid, json::Value(json::Array{0, time}));
      continue;
    }
    // Confirmations are counted inclusively and clamped at 0. For example, local height 1000 and
    // mined height 977 give 24, so the lock is erased. Mined height 980 gives 21, so it is kept.
    const int64_t conf = std::max<int64_t>(local_height - mined->height + 1, 0);
    if (conf >= kDeleteAtConfirmations) {
      locks.erase(txid);
    } else if (height <= 0) {
      locks.set(txid, json::Value(json::Array{mined->height, time}));
    }
  }
}

// ---- fees

void WalletDB::add_tx_fee_from_server(const std::string &txid, std::optional<int64_t> fee) {
  std::lock_guard guard(lock());
  StoredDict &fees = bound(impl_->tx_fees);
  TxFeesValue record = fee_record(fees, txid);
  // A fee we calculated is never overwritten by the server's figure.
  if (record.is_calculated_by_us) return;
  record.fee = fee;
  record.is_calculated_by_us = false;
  store_fee_record(fees, txid, std::move(record));
}

void WalletDB::add_tx_fee_we_calculated(const std::string &txid, std::optional<int64_t> fee) {
  // An empty fee would erase nothing useful, so it is ignored and the record stays as it was.
  if (!fee) return;
  std::lock_guard guard(lock());
  StoredDict &fees = bound(impl_->tx_fees);
  TxFeesValue record = fee_record(fees, txid);
  record.fee = fee;
  // Our own figure always replaces whatever was stored and marks the record so that later server
  // fees are ignored.
  record.is_calculated_by_us = true;
  store_fee_record(fees, txid, std::move(record));
}

std::optional<int64_t> WalletDB::get_tx_fee(const std::string &txid, bool trust_server) const {
  std::lock_guard guard(lock());
  const TxFeesValue record = fee_record(bound(impl_->tx_fees), txid);
  // With trust_server false, only a fee we calculated is returned. A server fee gives nullopt.
  if (!trust_server && !record.is_calculated_by_us) return std::nullopt;
  return record.fee;
}

std::optional<TxFeesValue> WalletDB::get_tx_fee_record(const std::string &txid) const {
  std::lock_guard guard(lock());
  auto stored = fee_object(bound(impl_->tx_fees), txid);
  // Unlike fee_record, an absent entry gives nullopt instead of a default record.
  if (!stored) return std::nullopt;
  return stored->value();
}

void WalletDB::add_num_inputs_to_tx(const std::string &txid, int64_t n) {
  std::lock_guard guard(lock());
  StoredDict &fees = bound(impl_->tx_fees);
  TxFeesValue record = fee_record(fees, txid);
  // Only num_inputs changes. The fee fields of an existing record are kept.
  record.num_inputs = n;
  store_fee_record(fees, txid, std::move(record));
}

std::optional<int64_t> WalletDB::get_num_all_inputs_of_tx(const std::string &txid) const {
  std::lock_guard guard(lock());
  return fee_record(bound(impl_->tx_fees), txid).num_inputs;
}

int64_t WalletDB::get_num_ismine_inputs_of_tx(const std::string &txid) const {
  std::lock_guard guard(lock());
  int64_t count = 0;
  auto tx = bound(impl_->txi).get_dict(txid);
  if (!tx) return 0;
  // Counts spent coins over all of the transaction's input addresses. For example, two addresses
  // holding 1 and 2 outpoints give 3.
  tx->for_each([&](const std::string &, const StoredValue &coins) {
    if (auto d = coins.dict()) count += static_cast<int64_t>(d->size());
  });
  return count;
}

void WalletDB::remove_tx_fee(const std::string &txid) {
  std::lock_guard guard(lock());
  bound(impl_->tx_fees).erase(txid);
}

}  // namespace halvoren
