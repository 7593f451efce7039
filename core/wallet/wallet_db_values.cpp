/*
 * Turns chosen maps of the wallet document into stored objects and writes them back as JSON.
 * wallet_convert_value maps "transactions", "tx_fees" and "prevouts_by_scripthash" entries, and
 * the list form of address maps, to StoredTransaction, StoredTxFees, StoredPrevouts and
 * AddressList. wallet_keeps_plain_map names the keystore keys that stay plain. Each from_json
 * checks the shape and throws WalletFileException on anything else, and each to_json writes the
 * same shape back. StoredPrevouts calls mark_modified only on a real change, and AddressList on
 * every append.
 */
#include "core/wallet/wallet_db_values.h"

#include <array>

#include "core/foundations/errors.h"

namespace halvoren {

namespace {

// A JSON null gives an empty optional; any other value goes to as_int, so the caller checks is_int
// first.
std::optional<int64_t> optional_int(const json::Value &v) {
  if (v.is_null()) return std::nullopt;
  return v.as_int();
}

// The inverse of optional_int: an empty optional is written as JSON null.
json::Value optional_json(const std::optional<int64_t> &v) { return v ? json::Value(*v) : json::Value(); }

}  // namespace

// ---- TxFeesValue

json::Value TxFeesValue::to_json() const {
  // Always a three-element array [fee, is_calculated_by_us, num_inputs], the positions from_json
  // and StoredTxFees::attributes read.
  return json::Array{optional_json(fee), is_calculated_by_us, optional_json(num_inputs)};
}

TxFeesValue TxFeesValue::from_json(const json::Value &value) {
  const auto malformed = [&] { return WalletFileException("malformed fee record: " + json::dump(value)); };
  // Needs exactly three elements: fee and num_inputs null or integer, the flag a boolean. The
  // error shows the whole record as dumped.
  if (!value.is_array() || value.size() != 3) throw malformed();
  const json::Array &a = value.as_array();
  if ((!a[0].is_null() && !a[0].is_int()) || !a[1].is_bool() || (!a[2].is_null() && !a[2].is_int()))
    throw malformed();
  return TxFeesValue{optional_int(a[0]), a[1].as_bool(), optional_int(a[2])};
}

// ---- StoredTransaction

StoredTransaction::StoredTransaction(std::string text) : text_(std::move(text)) {}

StoredTransaction::StoredTransaction(std::string text, std::unique_ptr<Transaction> tx)
    : text_(std::move(text)), tx_(std::move(tx)) {}

// `txid` is used only in the error text. On first use the text is parsed with tx_from_any, then
// replaced by its serialize() form, so the file is written back in that form. Both members are
// assigned only after parsing and serializing succeed, so a failure leaves the object unparsed and
// the next call tries again. Any std::exception becomes a WalletFileException.
const Transaction &StoredTransaction::transaction(std::string_view txid) const {
  if (!tx_) {
    try {
      AnyTransaction tx = tx_from_any(text_, true);
      std::string normal = tx->serialize();
      tx_ = std::move(tx);
      text_ = std::move(normal);
    } catch (const std::exception &e) {
      throw WalletFileException("Cannot read stored transaction " + std::string(txid) + ": " + e.what());
    }
  }
  return *tx_;
}

// The dynamic_cast keeps a PartialTransaction's partial data, which a copy through the base class
// would slice off.
std::shared_ptr<const Transaction> copy_transaction(const Transaction &tx) {
  if (const auto *partial = dynamic_cast<const PartialTransaction *>(&tx))
    return std::make_shared<const PartialTransaction>(*partial);
  return std::make_shared<const Transaction>(tx);
}

// ---- StoredTxFees

json::Object StoredTxFees::attributes() const {
  // Reuses TxFeesValue's array, so the names follow its positions: 0 fee, 1 flag, 2 num_inputs.
  const json::Array a = value_.to_json().as_array();
  return {{"fee", a[0]}, {"is_calculated_by_us", a[1]}, {"num_inputs", a[2]}};
}

// ---- StoredPrevouts

std::shared_ptr<StoredPrevouts> StoredPrevouts::from_json(const json::Value &list) {
  auto out = std::make_shared<StoredPrevouts>();
  const auto malformed = [&] { return WalletFileException("malformed prevouts record: " + json::dump(list)); };
  if (!list.is_array()) throw malformed();
  for (const json::Value &pair : list.as_array()) {
    if (!pair.is_array() || pair.size() != 2) throw malformed();
    const json::Array &a = pair.as_array();
    if (!a[0].is_string() || !a[1].is_int()) throw malformed();
    // Entries go into a set, so a pair repeated in the file is kept once. An empty list gives an
    // empty set.
    out->entries_.emplace(a[0].as_string(), a[1].as_int());
  }
  return out;
}

json::Object StoredPrevouts::attributes() const { return {{"entries", to_json()}}; }

json::Value StoredPrevouts::to_json() const {
  json::Array out;
  out.reserve(entries_.size());
  // Written in set order, so the output is sorted and has no duplicates, whatever order the file
  // had.
  for (const auto &[outpoint, value] : entries_) out.push_back(json::Array{outpoint, value});
  return out;
}

void StoredPrevouts::add(const PrevoutEntry &entry) {
  // `.second` is true only for a new pair, so adding a pair already held leaves the object
  // unmodified.
  if (entries_.insert(entry).second) mark_modified();
}

void StoredPrevouts::remove(const PrevoutEntry &entry) {
  // Marks the object modified only when a pair was actually removed.
  if (entries_.erase(entry) != 0) mark_modified();
}

// ---- AddressList

std::shared_ptr<AddressList> AddressList::from_json(const json::Value &list) {
  if (!list.is_array()) throw WalletFileException("malformed address list: " + json::dump(list));
  auto out = std::make_shared<AddressList>();
  out->addresses_.reserve(list.size());
  for (const json::Value &address : list.as_array()) {
    if (!address.is_string()) throw WalletFileException("malformed address list entry: " + json::dump(address));
    out->addresses_.push_back(address.as_string());
  }
  return out;
}

json::Object AddressList::attributes() const { return {{"addresses", to_json()}}; }

json::Value AddressList::to_json() const {
  json::Array out;
  out.reserve(addresses_.size());
  for (const std::string &a : addresses_) out.emplace_back(a);
  return out;
}

void AddressList::append(std::string address) {
  addresses_.push_back(std::move(address));
  // Always marks modified; an address already in the list is appended again.
  mark_modified();
}

// ---- the document's hooks

namespace {

// A map of objects made from the entries of a plain map.
template <class Make>
StoredValue map_of_objects(json::Value value, Make make) {
  std::vector<std::pair<std::string, StoredValue>> entries;
  entries.reserve(value.size());
  for (auto &[key, entry] : value.as_object()) {
    // `make` sees `key` before it is moved into `entries`, so errors can still name it.
    StoredValue object = make(key, std::move(entry));
    entries.emplace_back(std::move(key), std::move(object));
  }
  return StoredDict::create(std::move(entries));
}

}  // namespace

bool wallet_keeps_plain_map(std::string_view key) {
  // The wallet's own keystore maps stay plain.
  if (key == "keystore" || key == "fuzo_keystore") return true;
  // Cosigner keystores "x1/" to "x15/".
  if (key.size() < 3 || key.size() > 4 || key.front() != 'x' || key.back() != '/') return false;
  const std::string_view digits = key.substr(1, key.size() - 2);
  // A leading zero is rejected, so "x01/" is not cosigner 1. Traces: "x15/" gives n=15 (plain);
  // "x16/" gives 16 (not plain); "x0/" fails here.
  if (digits.front() == '0') return false;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 15;
}

StoredValue wallet_convert_value(std::string_view key, json::Value value) {
  if (key == "transactions") {
    return map_of_objects(std::move(value), [](const std::string &txid, json::Value raw) -> StoredValue {
      // A non-text entry fails with the same message prefix that StoredTransaction::transaction
      // uses.
      if (!raw.is_string()) throw WalletFileException("Cannot read stored transaction " + txid + ": not a text");
      return std::make_shared<StoredTransaction>(std::move(raw.as_string()));
    });
  }
  if (key == "tx_fees") {
    return map_of_objects(std::move(value), [](const std::string &txid, json::Value record) -> StoredValue {
      try {
        return std::make_shared<StoredTxFees>(TxFeesValue::from_json(record));
      } catch (const WalletFileException &e) {
        // The inner error text gets the txid in front.
        throw WalletFileException("fee record of " + txid + ": " + e.what());
      }
    });
  }
  if (key == "prevouts_by_scripthash") {
    return map_of_objects(std::move(value), [](const std::string &, json::Value list) -> StoredValue {
      // The script hash key is unused, so a bad list's error shows only the list itself.
      return StoredPrevouts::from_json(list);
    });
  }
  if (key == "addresses" || key == "fuzo_ks_addrs") {
    // Only the list form of a deterministic wallet; an imported wallet's map of address
    // details stays as it is.
    const json::Value *receiving = value.find("receiving");
    const json::Value *change = value.find("change");
    // Converts only when "receiving" or "change" is an array. All other entries, including a
    // non-array "receiving" or "change", are moved over unchanged.
    if ((receiving && receiving->is_array()) || (change && change->is_array())) {
      auto dict = StoredDict::create();
      for (auto &[name, entry] : value.as_object()) {
        if ((name == "receiving" || name == "change") && entry.is_array()) {
          dict->set(name, AddressList::from_json(entry));
        } else {
          dict->set(name, std::move(entry));
        }
      }
      return dict;
    }
  }
  // Any other key, and an address map without list entries, stays as given.
  return value;
}

}  // namespace halvoren
