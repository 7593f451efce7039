// The wallet document: keystores, address lists, transactions and the bookkeeping derived
// from them, verification and fee records, instant locks, labels, invoices and requests,
// the mixing data and the user's masternodes, behind accessors that keep it consistent.
//
// Loading checks the version, refuses files that cannot be opened and upgrades older
// documents (on a copy, so a failure changes nothing). Every accessor takes the
// document's re-entrant lock and returns copies: nothing handed out refers into the
// document after the accessor returns.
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
#include <utility>
#include <vector>

#include "core/foundations/json.h"
#include "core/transactions/transaction.h"
#include "core/wallet/db_upgrade.h"
#include "core/wallet/json_db.h"
#include "core/wallet/tx_mined_info.h"

namespace halvoren {

class WalletStorage;
class WalletDB;

// The fee record of one transaction; stored as [fee, is_calculated_by_us, num_inputs].
struct TxFeesValue {
  std::optional<int64_t> fee;
  bool is_calculated_by_us = false;
  std::optional<int64_t> num_inputs;

  json::Value to_json() const;
  // Throws WalletFileException on a malformed record.
  static TxFeesValue from_json(const json::Value &value);
  bool operator==(const TxFeesValue &) const = default;
};

// Place of an address in a deterministic wallet's lists.
struct AddressIndex {
  bool for_change = false;
  int64_t n = 0;
  bool operator==(const AddressIndex &) const = default;
};

// (outpoint text, value) as kept per script hash.
using PrevoutEntry = std::pair<std::string, int64_t>;

// What the layers above the wallet plug in: loading the plug-in that owns a wallet type,
// and the action a plug-in names for an incompletely created wallet. Both optional.
struct WalletTypeHooks {
  std::function<void(std::string_view wallet_type)> load_plugin_for_type;
  std::function<std::optional<std::string>(const WalletDB &db)> get_action;
};
void set_wallet_type_hooks(WalletTypeHooks hooks);

class WalletDB : public JsonDB {
 public:
  // Empty text: a new document at the current version, ready at once. Otherwise the text
  // is parsed and checked; with automatic upgrades an older document is upgraded (and a
  // multi-account one refused), with manual upgrades the caller decides (requires_split,
  // requires_upgrade, upgrade). Throws WalletFileException with the user-facing text.
  WalletDB(std::string_view raw, bool manual_upgrades);

  // ---- life
  bool requires_split() const;
  bool requires_upgrade() const;
  // Runs the upgrade chain (on a copy, swapped in on success) and the after-upgrade tasks.
  void upgrade();
  bool upgrade_done() const;
  bool is_ready_to_be_used_by_wallet() const;
  int get_seed_version() const;
  bool check_unfinished_multisig() const;
  std::optional<std::string> get_action() const;
  std::vector<SplitDocument> get_split_accounts() const;
  // Writes the accounts to new files "<root>.<suffix>" with `storage`'s encryption.
  std::vector<std::filesystem::path> split_accounts(const WalletStorage &storage,
                                                    const std::filesystem::path &root) const;
  // Builds the address indexes; called by the wallet's constructor.
  void load_addresses(std::string_view wallet_type);
  // The map under `name`, created empty if absent (a shared handle under the document lock).
  std::shared_ptr<StoredDict> get_dict(std::string_view name);
  void set_keystore_encryption(bool enable);

  // ---- transactions and their bookkeeping
  // Throws std::invalid_argument for an empty or inconsistent txid (texts as named).
  void add_transaction(const std::string &txid, std::shared_ptr<const Transaction> tx);
  std::shared_ptr<const Transaction> remove_transaction(const std::string &txid);
  // Parsed under the document lock before it is handed out; nullptr when unknown.
  std::shared_ptr<const Transaction> get_transaction(const std::string &txid) const;
  std::vector<std::string> list_transactions() const;

  void add_txi_addr(const std::string &txid, const std::string &address, const std::string &outpoint, int64_t value);
  void add_txo_addr(const std::string &txid, const std::string &address, int64_t n, int64_t value, bool is_coinbase);
  std::vector<std::string> get_txi_addresses(const std::string &txid) const;
  std::vector<std::string> get_txo_addresses(const std::string &txid) const;
  std::vector<std::pair<std::string, int64_t>> get_txi_addr(const std::string &txid, const std::string &address) const;
  // output index → (value, is_coinbase)
  std::map<int64_t, std::pair<int64_t, bool>> get_txo_addr(const std::string &txid, const std::string &address) const;
  std::vector<std::string> list_txi() const;
  std::vector<std::string> list_txo() const;
  void remove_txi(const std::string &txid);
  void remove_txo(const std::string &txid);

  void set_spent_outpoint(const std::string &prevout_txid, int64_t n, const std::string &spending_txid);
  std::optional<std::string> get_spent_outpoint(const std::string &prevout_txid, int64_t n) const;
  // output index (text) → spending txid
  std::map<std::string, std::string> get_spent_outpoints(const std::string &prevout_txid) const;
  std::vector<std::pair<std::string, std::string>> list_spent_outpoints() const;  // (txid, index text)
  void remove_spent_outpoint(const std::string &prevout_txid, int64_t n);

  void add_prevout_by_scripthash(const std::string &scripthash, const std::string &outpoint, int64_t value);
  void remove_prevout_by_scripthash(const std::string &scripthash, const std::string &outpoint, int64_t value);
  std::set<PrevoutEntry> get_prevouts_by_scripthash(const std::string &scripthash) const;

  std::vector<std::string> get_history() const;
  bool is_addr_in_history(const std::string &address) const;
  std::vector<std::pair<std::string, int64_t>> get_addr_history(const std::string &address) const;
  void set_addr_history(const std::string &address, const std::vector<std::pair<std::string, int64_t>> &history);
  void remove_addr_history(const std::string &address);
  void clear_history();

  // ---- verification, instant locks, fees
  void add_verified_tx(const std::string &txid, const TxMinedInfo &info);
  std::optional<TxMinedInfo> get_verified_tx(const std::string &txid) const;  // conf left 0
  void remove_verified_tx(const std::string &txid);
  bool is_in_verified_tx(const std::string &txid) const;
  std::vector<std::string> list_verified_tx() const;

  void add_islock(const std::string &txid);
  std::optional<int64_t> get_islock(const std::string &txid) const;  // the lock's time
  void process_and_clear_islocks(int64_t local_height);

  void add_tx_fee_from_server(const std::string &txid, std::optional<int64_t> fee);
  void add_tx_fee_we_calculated(const std::string &txid, std::optional<int64_t> fee);
  std::optional<int64_t> get_tx_fee(const std::string &txid, bool trust_server) const;
  std::optional<TxFeesValue> get_tx_fee_record(const std::string &txid) const;
  void add_num_inputs_to_tx(const std::string &txid, int64_t n);
  std::optional<int64_t> get_num_all_inputs_of_tx(const std::string &txid) const;
  int64_t get_num_ismine_inputs_of_tx(const std::string &txid) const;
  void remove_tx_fee(const std::string &txid);

  // ---- addresses (mixing: the mixing keystore's lists)
  int64_t num_receiving_addresses(bool mixing = false) const;
  int64_t num_change_addresses(bool mixing = false) const;
  // Python-style slice bounds: absent means the end, negative counts from the end.
  std::vector<std::string> get_receiving_addresses(std::optional<int64_t> start = {}, std::optional<int64_t> stop = {},
                                                   bool mixing = false) const;
  std::vector<std::string> get_change_addresses(std::optional<int64_t> start = {}, std::optional<int64_t> stop = {},
                                                bool mixing = false) const;
  void add_receiving_address(const std::string &address, bool mixing = false);
  void add_change_address(const std::string &address, bool mixing = false);
  std::optional<AddressIndex> get_address_index(const std::string &address, bool mixing = false) const;

  void add_imported_address(const std::string &address, const json::Value &details);
  void remove_imported_address(const std::string &address);
  bool has_imported_address(const std::string &address) const;
  std::optional<json::Value> get_imported_address(const std::string &address) const;
  std::vector<std::string> get_imported_addresses() const;  // sorted

  // ---- masternodes
  json::Object get_protx_mns() const;
  // Throws std::invalid_argument unless `mns` is a map.
  void put_protx_mns(const json::Value &mns);

  // ---- mixing data (records are the mixing code's; kept here as plain JSON)
  void add_fuzo_tx(const std::string &txid, int64_t tx_type, bool completed);
  std::optional<std::pair<int64_t, bool>> pop_fuzo_tx(const std::string &txid);
  std::pair<int64_t, bool> get_fuzo_tx(const std::string &txid) const;  // default (0, false)
  std::map<std::string, std::pair<int64_t, bool>> get_fuzo_txs() const;
  void add_fuzo_tx_removed(const std::string &txid, int64_t tx_type, bool completed);
  std::optional<std::pair<int64_t, bool>> pop_fuzo_tx_removed(const std::string &txid);
  std::pair<int64_t, bool> get_fuzo_tx_removed(const std::string &txid) const;
  std::map<std::string, std::pair<int64_t, bool>> get_fuzo_txs_removed() const;

  json::Value get_fuzo_data(const std::string &name, json::Value default_value = {}) const;
  void set_fuzo_data(const std::string &name, json::Value value);
  void update_fuzo_data(const std::string &name, const json::Object &values);
  std::optional<json::Value> pop_fuzo_data(const std::string &name, const std::string &inner_key);
  void clear_fuzo_data();

  // The outpoint-keyed maps: "fuzo_collaterals", "fuzo_spending_collaterals",
  // "fuzo_spending_denoms", "fuzo_denoms", "fuzo_spent_denoms", "fuzo_others",
  // "fuzo_spent_others", "fuzo_spent_collaterals" (one add/pop/get/get-all each).
  void add_fuzo_collateral(const std::string &outpoint, json::Value record);
  std::optional<json::Value> pop_fuzo_collateral(const std::string &outpoint);
  json::Object get_fuzo_collaterals() const;
  // With an outpoint: its record. Without: (none, none) when empty, the one entry when
  // there is exactly one, else throws std::runtime_error "fuzo_collateral has multiple values".
  std::pair<std::optional<std::string>, std::optional<json::Value>> get_fuzo_collateral(
      const std::optional<std::string> &outpoint = {}) const;
  void add_fuzo_spending_collateral(const std::string &outpoint, json::Value wfl_id);
  std::optional<json::Value> pop_fuzo_spending_collateral(const std::string &outpoint);
  std::optional<json::Value> get_fuzo_spending_collateral(const std::string &outpoint) const;
  json::Object get_fuzo_spending_collaterals() const;
  void add_fuzo_spending_denom(const std::string &outpoint, json::Value wfl_id);
  std::optional<json::Value> pop_fuzo_spending_denom(const std::string &outpoint);
  std::optional<json::Value> get_fuzo_spending_denom(const std::string &outpoint) const;
  json::Object get_fuzo_spending_denoms() const;
  void add_fuzo_denom(const std::string &outpoint, json::Value record);
  std::optional<json::Value> pop_fuzo_denom(const std::string &outpoint);
  std::optional<json::Value> get_fuzo_denom(const std::string &outpoint) const;
  // Entries with rounds (third element) in [min_rounds or 0, max_rounds or 1e9].
  json::Object get_fuzo_denoms(std::optional<int64_t> min_rounds = {}, std::optional<int64_t> max_rounds = {}) const;
  void add_fuzo_spent_denom(const std::string &outpoint, json::Value record);
  std::optional<json::Value> pop_fuzo_spent_denom(const std::string &outpoint);
  std::optional<json::Value> get_fuzo_spent_denom(const std::string &outpoint) const;
  json::Object get_fuzo_spent_denoms() const;
  void add_fuzo_other(const std::string &outpoint, json::Value record);
  std::optional<json::Value> pop_fuzo_other(const std::string &outpoint);
  std::optional<json::Value> get_fuzo_other(const std::string &outpoint) const;
  json::Object get_fuzo_others() const;
  void add_fuzo_spent_other(const std::string &outpoint, json::Value record);
  std::optional<json::Value> pop_fuzo_spent_other(const std::string &outpoint);
  std::optional<json::Value> get_fuzo_spent_other(const std::string &outpoint) const;
  json::Object get_fuzo_spent_others() const;
  void add_fuzo_spent_collateral(const std::string &outpoint, json::Value record);
  std::optional<json::Value> pop_fuzo_spent_collateral(const std::string &outpoint);
  std::optional<json::Value> get_fuzo_spent_collateral(const std::string &outpoint) const;
  json::Object get_fuzo_spent_collaterals() const;

  // Throws std::runtime_error "Address <address> already in fuzo_reserved" when present.
  void add_fuzo_reserved(const std::string &address, json::Value data);
  std::optional<json::Value> pop_fuzo_reserved(const std::string &address);
  std::optional<json::Value> get_fuzo_reserved(const std::string &address) const;
  json::Object get_fuzo_reserved() const;
  std::vector<std::string> select_fuzo_reserved(bool for_change, const json::Value &data) const;

  // A single address is stored as a one-element list.
  void add_fuzo_origin_addrs(const std::string &txid, const std::vector<std::string> &addresses);
  std::optional<std::vector<std::string>> pop_fuzo_origin_addrs(const std::string &txid);
  std::vector<std::string> get_tx_fuzo_origin_addrs(const std::string &txid) const;
  std::set<std::string> get_fuzo_origin_addrs() const;
  // Every address the mixing data uses (denominations, collaterals, others, reserved,
  // origins, spent ones): coins there are kept apart from ordinary payments.
  std::set<std::string> get_fuzo_addresses() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvoren
