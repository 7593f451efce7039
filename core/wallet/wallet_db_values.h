// The values the wallet document keeps as objects instead of plain JSON, and the hooks
// that tell the document which maps become such objects when it is loaded or a map is
// stored:
//   "transactions"            txid → StoredTransaction (raw text, parsed at first use)
//   "tx_fees"                 txid → StoredTxFees
//   "prevouts_by_scripthash"  script hash → StoredPrevouts (a set of (outpoint, value))
//   "addresses", "fuzo_ks_addrs": their "receiving" and "change" lists → AddressList
// and the keystore maps stay plain. Used by WalletDB only.
//
// These objects are changed and read under the document lock only; WalletDB's accessors
// hand out copies of what they hold.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/json.h"
#include "core/transactions/transaction.h"
#include "core/wallet/json_db.h"
#include "core/wallet/wallet_db.h"

namespace halvoren {

// A stored transaction: its text (network hex, or PSBT Base64 while partial) as the file
// holds it, parsed at first use. Written back as the serialize() text.
class StoredTransaction : public StoredObject {
 public:
  // Text from the file; parsed later.
  explicit StoredTransaction(std::string text);
  // A transaction the wallet adds: `tx` is already parsed from `text`.
  StoredTransaction(std::string text, std::unique_ptr<Transaction> tx);

  json::Object attributes() const override { return {{"raw", text_}}; }
  json::Value to_json() const override { return text_; }

  // The parsed transaction (parsed now when it was not yet). Throws WalletFileException
  // "Cannot read stored transaction <txid>: <reason>" when the text is not a transaction.
  const Transaction &transaction(std::string_view txid) const;
  bool is_parsed() const { return tx_ != nullptr; }

 private:
  mutable std::string text_;
  mutable std::unique_ptr<Transaction> tx_;
};

// A copy of `tx` of the same kind (plain or partial), which its receiver owns alone:
// parsed transactions fill caches as they are read, so they are never shared.
std::shared_ptr<const Transaction> copy_transaction(const Transaction &tx);

// A fee record; replaced whole on every change.
class StoredTxFees : public StoredObject {
 public:
  explicit StoredTxFees(TxFeesValue value) : value_(std::move(value)) {}
  json::Object attributes() const override;
  json::Value to_json() const override { return value_.to_json(); }
  const TxFeesValue &value() const { return value_; }

 private:
  const TxFeesValue value_;
};

// The (outpoint, value) pairs paid to one script hash; stored as a list of pairs.
class StoredPrevouts : public StoredObject {
 public:
  StoredPrevouts() = default;
  // Throws WalletFileException unless `list` is a list of [outpoint text, integer].
  static std::shared_ptr<StoredPrevouts> from_json(const json::Value &list);

  json::Object attributes() const override;
  json::Value to_json() const override;

  void add(const PrevoutEntry &entry);
  void remove(const PrevoutEntry &entry);
  const std::set<PrevoutEntry> &entries() const { return entries_; }

 private:
  std::set<PrevoutEntry> entries_;
};

// One address list ("receiving" or "change") in derivation order; appending is O(1).
class AddressList : public StoredObject {
 public:
  AddressList() = default;
  // Throws WalletFileException unless `list` is a list of texts.
  static std::shared_ptr<AddressList> from_json(const json::Value &list);

  json::Object attributes() const override;
  json::Value to_json() const override;

  void append(std::string address);
  const std::vector<std::string> &addresses() const { return addresses_; }

 private:
  std::vector<std::string> addresses_;
};

// The document's hooks (see DocumentState).
bool wallet_keeps_plain_map(std::string_view key);
StoredValue wallet_convert_value(std::string_view key, json::Value value);

}  // namespace halvoren
