// Upgrade steps of the address and transaction bookkeeping.
#include <exception>
#include <functional>

#include "core/foundations/address.h"
#include "core/foundations/bytes.h"
#include "core/transactions/transaction.h"
#include "core/wallet/db_upgrade_steps.h"

namespace halvoren::db_upgrade_detail {

namespace {

// Calls fn(txid, transaction) for each stored transaction, parsed.
void for_each_stored_transaction(const json::Object &doc,
                                 const std::function<void(const std::string &, const Transaction &)> &fn) {
  const json::Object *transactions = find_map(doc, "transactions", "\"transactions\"");
  if (!transactions) return;
  for (const auto &[txid, raw] : *transactions) {
    if (!raw.is_string()) malformed("stored transaction " + txid + " is not text");
    AnyTransaction tx;
    try {
      tx = tx_from_any(raw.as_string());
    } catch (const std::exception &) {
      malformed("stored transaction " + txid + " cannot be read");
    }
    fn(txid, *tx);
  }
}

// Removes `address` from the bookkeeping maps and the frozen list.
void forget_address(json::Object &doc, const std::string &address) {
  for (const char *name : {"addr_history", "labels", "payment_requests"})
    if (json::Object *m = find_map(doc, name, name)) m->erase(address);
  json::Value *frozen = doc.find("frozen_addresses");
  if (!frozen || frozen->is_null()) return;
  if (!frozen->is_array()) malformed("\"frozen_addresses\" is not a list");
  json::Array kept;
  for (json::Value &a : frozen->as_array())
    if (!(a.is_string() && a.as_string() == address)) kept.push_back(std::move(a));
  *frozen = std::move(kept);
}

// Replaces each list of `name` (txid -> address -> list) by the map that `convert`
// fills from its items.
template <class Convert>
void convert_inner_lists(json::Object &doc, const char *name, Convert convert) {
  json::Object *outer = find_map(doc, name, name);
  if (!outer) return;
  for (auto &[txid, by_address] : *outer) {
    for (auto &[address, list] : as_map(by_address, std::string(name) + " of " + txid)) {
      std::string where = std::string(name) + " of " + txid + " for " + address;
      if (!list.is_array()) malformed(where + " is not a list");
      json::Object converted;
      for (const json::Value &item : list.as_array()) convert(item, converted, where);
      list = std::move(converted);
    }
  }
}

}  // namespace

void drop_invalid_imported_addresses_16(json::Object &doc) {
  if (find_text(doc, "wallet_type", "\"wallet_type\"") != "imported") return;
  json::Object *addresses = find_map(doc, "addresses", "the addresses of an imported wallet");
  if (!addresses) malformed("an imported wallet without addresses");
  json::Object kept;
  std::vector<std::string> invalid;
  for (auto &[address, details] : *addresses) {
    if (!is_address(address)) {
      invalid.push_back(address);
      continue;
    }
    if (details.is_null()) kept.set(address, json::Object{});
    else kept.set(address, std::move(details));
  }
  *addresses = std::move(kept);
  for (const std::string &address : invalid) forget_address(doc, address);
}

void rebuild_spent_outpoints_17(json::Object &doc) {
  doc.erase("pruned_txo");
  json::Object spent;
  for_each_stored_transaction(doc, [&](const std::string &txid, const Transaction &tx) {
    for (size_t i = 0; i < tx.num_inputs(); ++i) {
      const TxInput &txin = tx.txin(i);
      if (txin.is_coinbase_input()) continue;
      spent[bh2u(txin.prevout.txid)][std::to_string(txin.prevout.out_idx)] = txid;
    }
  });
  doc.set("spent_outpoints", std::move(spent));
}

void build_prevouts_by_scripthash_22(json::Object &doc) {
  json::Object prevouts;
  for_each_stored_transaction(doc, [&](const std::string &txid, const Transaction &tx) {
    for (size_t i = 0; i < tx.num_outputs(); ++i) {
      const TxOutput &txout = tx.txout(i);
      json::Value &list = prevouts[script_to_scripthash(bh2u(txout.scriptpubkey))];
      if (list.is_null()) list = json::Array{};
      list.push_back(json::Array{txid + ":" + std::to_string(i), txout.value});
    }
  });
  doc.set("prevouts_by_scripthash", std::move(prevouts));
}

void convert_txi_txo_maps_24(json::Object &doc) {
  convert_inner_lists(doc, "txi", [](const json::Value &item, json::Object &coins, const std::string &where) {
    if (!item.is_array() || item.size() != 2 || !item.at(0).is_string())
      malformed(where + " is not [outpoint, value]");
    coins.set(item.at(0).as_string(), item.at(1));
  });
  convert_inner_lists(doc, "txo", [](const json::Value &item, json::Object &outputs, const std::string &where) {
    if (!item.is_array() || item.size() != 3 || !item.at(0).is_int())
      malformed(where + " is not [index, value, is_coinbase]");
    outputs.set(std::to_string(item.at(0).as_int()), json::Array{item.at(1), item.at(2)});
  });
}

}  // namespace halvoren::db_upgrade_detail
