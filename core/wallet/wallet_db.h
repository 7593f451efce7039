// The wallet document: keystores, address lists, transactions and the bookkeeping derived
// from them, verification and fee records, instant locks, labels, invoices and requests,
// the mixing data and the user's masternodes, behind accessors that keep it consistent.
//
// Loading checks the version, refuses files that cannot be opened and upgrades older
// documents (on a copy, so a failure changes nothing). Every accessor takes the
// document's re-entrant lock and returns copies: nothing handed out refers into the
// document after the accessor returns (get_dict hands out a map whose every operation
// takes the lock).
//
// Stored transactions stay text until first read; one that cannot be read names itself
// ("Cannot read stored transaction <txid>: <reason>") instead of making the whole wallet
// unreadable.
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
struct AddressLists;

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

// (required signatures, cosigners) of a wallet type such as "2of3"; nothing for any
// other text.
std::optional<std::pair<int, int>> multisig_type(std::string_view wallet_type);

class WalletDB : public JsonDB {
 public:
  // Empty text: a new document at the current version, ready at once (and modified, so
  // the first save writes it). Otherwise the text is parsed and checked; with automatic
  // upgrades an older document is upgraded (and a multi-account one refused), with manual
  // upgrades the caller decides (requires_split, requires_upgrade, upgrade). Then the
  // hook load_plugin_for_type runs with the wallet type. Throws WalletFileException with
  // the user-facing text.
  WalletDB(std::string_view raw, bool manual_upgrades);

  // ---- life
  bool requires_split() const;
  bool requires_upgrade() const;
  // Runs the upgrade chain (on a copy, swapped in on success) and the after-upgrade tasks;
  // marks the document modified. std::logic_error "'after_upgrade_tasks' must NOT be
  // called before 'upgrade'" on a document that is ready already.
  void upgrade();
  bool upgrade_done() const;
  bool is_ready_to_be_used_by_wallet() const;
  int get_seed_version() const;
  // A multisig type with n cosigners, "x1/" present and the cosigner keystores present
  // exactly 1..k for some k < n.
  bool check_unfinished_multisig() const;
  std::optional<std::string> get_action() const;
  std::vector<SplitDocument> get_split_accounts() const;
  // Writes the accounts to new files "<root>.<suffix>" with `storage`'s encryption.
  std::vector<std::filesystem::path> split_accounts(const WalletStorage &storage,
                                                    const std::filesystem::path &root) const;
  // Builds the address indexes; called by the wallet's constructor. "imported": the map
  // under "addresses" is the imported-address map. Otherwise its "receiving" and "change"
  // lists (created when absent) are indexed. The mixing keystore's lists under
  // "fuzo_ks_addrs" are bound and indexed for every type.
  void load_addresses(std::string_view wallet_type);
  // The map under `name`, created empty if absent (a shared handle under the document lock).
  // std::invalid_argument for a key that holds something else or stays a plain map.
  std::shared_ptr<StoredDict> get_dict(std::string_view name);
  void set_keystore_encryption(bool enable);

  // ---- transactions and their bookkeeping
  // Stores the transaction in its serialize() form (a complete partial transaction becomes
  // a plain one) unless a complete one is stored under txid; a stored partial one is
  // replaced. Throws std::invalid_argument for an empty or inconsistent txid ("trying to
  // add tx to db without txid", "trying to add tx to db with inconsistent txid: <given> !=
  // <computed>", None when the transaction has no id yet).
  void add_transaction(const std::string &txid, std::shared_ptr<const Transaction> tx);
  // The removed transaction; nullptr when unknown, or unreadable (removed all the same).
  std::shared_ptr<const Transaction> remove_transaction(const std::string &txid);
  // Parsed under the document lock, handed out as a copy of its own; nullptr when
  // unknown. WalletFileException naming the txid when the stored text is not readable.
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

  // Removing the last index of a funding txid removes its entry.
  void set_spent_outpoint(const std::string &prevout_txid, int64_t n, const std::string &spending_txid);
  std::optional<std::string> get_spent_outpoint(const std::string &prevout_txid, int64_t n) const;
  // output index (text) → spending txid
  std::map<std::string, std::string> get_spent_outpoints(const std::string &prevout_txid) const;
  std::vector<std::pair<std::string, std::string>> list_spent_outpoints() const;  // (txid, index text)
  void remove_spent_outpoint(const std::string &prevout_txid, int64_t n);

  // An emptied set is removed.
  void add_prevout_by_scripthash(const std::string &scripthash, const std::string &outpoint, int64_t value);
  void remove_prevout_by_scripthash(const std::string &scripthash, const std::string &outpoint, int64_t value);
  std::set<PrevoutEntry> get_prevouts_by_scripthash(const std::string &scripthash) const;

  // Histories of the mixing keystore's addresses (by its address index, so after
  // load_addresses) live in "fuzo_ks_addr_hist", all others in "addr_history".

  // Addresses of "addr_history", then those of "fuzo_ks_addr_hist".
  std::vector<std::string> get_history() const;
  bool is_addr_in_history(const std::string &address) const;
  // (txid, height) in server order; empty when there is none.
  std::vector<std::pair<std::string, int64_t>> get_addr_history(const std::string &address) const;
  void set_addr_history(const std::string &address, const std::vector<std::pair<std::string, int64_t>> &history);
  void remove_addr_history(const std::string &address);
  // Empties the transactions and every map derived from them, the histories, the
  // verifications and fees, then clear_fuzo_data(). Instant locks, address lists and
  // keystores stay.
  void clear_history();

  // ---- verification, instant locks, fees
  void add_verified_tx(const std::string &txid, const TxMinedInfo &info);
  std::optional<TxMinedInfo> get_verified_tx(const std::string &txid) const;  // conf left 0
  void remove_verified_tx(const std::string &txid);
  bool is_in_verified_tx(const std::string &txid) const;
  std::vector<std::string> list_verified_tx() const;

  // Stored as [0, now in whole seconds].
  void add_islock(const std::string &txid);
  std::optional<int64_t> get_islock(const std::string &txid) const;  // the lock's time
  // At each tip change: a lock whose transaction lost its verification goes back to
  // height 0 and stays; one with 24 confirmations or more is deleted; otherwise a lock
  // still at height 0 or below takes the mined height. The lock's time never changes.
  void process_and_clear_islocks(int64_t local_height);

  // Leaves a fee the wallet calculated alone; otherwise stores `fee` (which may be none)
  // as reported by a server.
  void add_tx_fee_from_server(const std::string &txid, std::optional<int64_t> fee);
  // Ignored when `fee` is none.
  void add_tx_fee_we_calculated(const std::string &txid, std::optional<int64_t> fee);
  // A server's fee only with `trust_server`.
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
  // Appends and indexes; std::logic_error before load_addresses (or in an imported wallet).
  void add_receiving_address(const std::string &address, bool mixing = false);
  void add_change_address(const std::string &address, bool mixing = false);
  std::optional<AddressIndex> get_address_index(const std::string &address, bool mixing = false) const;

  // The imported-address map of an imported wallet: changing it in another kind of wallet
  // is a std::logic_error; reading it there gives nothing.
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
  // With an outpoint: (outpoint, record), or (none, none) when it is not stored. Without:
  // (none, none) when empty, the one entry when there is exactly one, else throws
  // std::runtime_error "fuzo_collateral has multiple values".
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

  // Throws WalletFileException "Address <address> already in fuzo_reserved" when present.
  void add_fuzo_reserved(const std::string &address, json::Value data);
  std::optional<json::Value> pop_fuzo_reserved(const std::string &address);
  std::optional<json::Value> get_fuzo_reserved(const std::string &address) const;
  json::Object get_fuzo_reserved() const;
  // Reserved addresses whose data equals `data` and which are on the wanted branch
  // (receiving, or change with `for_change`) of the wallet's or the mixing keystore's
  // lists, or (imported wallet) among the imported addresses. Sorted.
  std::vector<std::string> select_fuzo_reserved(bool for_change, const json::Value &data) const;

  // A single address is stored as a one-element list.
  void add_fuzo_origin_addrs(const std::string &txid, const std::vector<std::string> &addresses);
  std::optional<std::vector<std::string>> pop_fuzo_origin_addrs(const std::string &txid);
  std::vector<std::string> get_tx_fuzo_origin_addrs(const std::string &txid) const;
  std::set<std::string> get_fuzo_origin_addrs() const;
  // Every address the mixing data uses (denominations, collaterals, others, their spent
  // ones and the reserved addresses): coins there are kept apart from ordinary payments.
  // With `min_rounds` 0 or more: only the addresses of denominations with at least that
  // many rounds.
  std::set<std::string> get_fuzo_addresses(std::optional<int64_t> min_rounds = {}) const;
  // Addresses of collaterals, denominations and other coins, and the reserved addresses.
  std::set<std::string> get_unspent_fuzo_addresses() const;

  // The state behind the accessors; complete only to WalletDB's own sources.
  struct Impl;

 private:
  // Loads `doc` (parsed and checked) as the document.
  void load(json::Object doc);
  // Installs `doc` (already in the current form) and runs the after-upgrade tasks.
  void finish_upgrade(json::Object doc);
  // Binds the working maps (creating absent ones) and drops unreferenced transactions and
  // spent outpoints.
  void after_upgrade_tasks();
  void load_plugins() const;
  const AddressLists &lists(bool mixing) const;

  std::shared_ptr<Impl> impl_;
};

}  // namespace halvoren
