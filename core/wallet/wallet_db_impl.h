// WalletDB's private state, shared by its source files (one per facet). Everything here
// is read and changed under the document lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/foundations/json.h"
#include "core/foundations/logging.h"
#include "core/wallet/db_upgrade.h"
#include "core/wallet/wallet_db.h"
#include "core/wallet/wallet_db_values.h"

namespace halvoren {

// The receiving and change lists of one key chain with the index of their addresses.
struct AddressLists {
  std::shared_ptr<AddressList> receiving;
  std::shared_ptr<AddressList> change;
  std::unordered_map<std::string, AddressIndex> index;

  bool loaded() const { return receiving && change; }
  AddressList &list(bool for_change) const;
  void add(std::string address, bool for_change);
  // Binds the lists "receiving" and "change" of `holder` (created when absent) and
  // indexes them, receiving first.
  void load(StoredDict &holder);
};

struct WalletDB::Impl {
  bool manual_upgrades = false;
  int seed_version = FINAL_SEED_VERSION;
  bool requires_split = false;
  bool requires_upgrade = false;
  bool upgrade_done = false;
  bool after_upgrade_done = false;

  // The working maps, bound by the after-upgrade tasks.
  std::shared_ptr<StoredDict> transactions, txi, txo, spent_outpoints, prevouts_by_scripthash;
  std::shared_ptr<StoredDict> history, fuzo_ks_history, verified_tx, islocks, tx_fees;
  std::shared_ptr<StoredDict> fuzo_txs, fuzo_txs_removed, fuzo_data, fuzo_reserved, fuzo_origin_addrs;
  std::shared_ptr<StoredDict> fuzo_collaterals, fuzo_spending_collaterals, fuzo_spent_collaterals;
  std::shared_ptr<StoredDict> fuzo_denoms, fuzo_spending_denoms, fuzo_spent_denoms;
  std::shared_ptr<StoredDict> fuzo_others, fuzo_spent_others;

  // Bound by load_addresses: the imported-address map of an imported wallet, or the
  // lists of a deterministic one; the mixing keystore's lists in both cases.
  bool imported = false;
  std::shared_ptr<StoredDict> imported_addresses;
  AddressLists main;
  AddressLists fuzo;
};

namespace wallet_db_detail {

Logger logger();

// The bound map; std::logic_error while the document is not ready (not upgraded yet).
StoredDict &bound(const std::shared_ptr<StoredDict> &map);
// The map under `key` in `parent`, created empty when absent. WalletFileException when
// the entry is something else.
std::shared_ptr<StoredDict> child_map(StoredDict &parent, const std::string &key);
// The entry as JSON, or nothing.
std::optional<json::Value> entry_json(const StoredDict &map, const std::string &key);
// A whole number kept as text (an output index); WalletFileException otherwise.
int64_t index_from_text(const std::string &text);

}  // namespace wallet_db_detail

}  // namespace halvoren
