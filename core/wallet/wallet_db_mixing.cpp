// WalletDB: the mixing maps. Their records belong to the mixing code and are kept here as
// plain JSON; only the address (first element) and the rounds of a denomination (third
// element) are read.
#include <stdexcept>

#include "core/wallet/wallet_db.h"
#include "core/wallet/wallet_db_impl.h"

namespace halvoren {

using namespace wallet_db_detail;

namespace {

// Upper bound that get_fuzo_denoms uses for the rounds range when only min_rounds is given, so a
// lone minimum still goes through the same lo/hi check.
constexpr int64_t kMaxRounds = 1000000000;

// Decodes a mixing transaction record, which must be exactly [int type, bool completed]. Any other
// shape throws WalletFileException naming the txid, so one bad entry fails the whole read.
std::pair<int64_t, bool> tx_kind(const json::Value &v, const std::string &txid) {
  if (!v.is_array() || v.size() != 2 || !v.as_array()[0].is_int() || !v.as_array()[1].is_bool())
    throw WalletFileException("malformed mixing transaction record of " + txid);
  return {v.as_array()[0].as_int(), v.as_array()[1].as_bool()};
}

// Inverse of tx_kind. It stores the pair as a two-element JSON array in the order tx_kind expects
// back.
json::Value tx_kind_json(int64_t tx_type, bool completed) { return json::Array{tx_type, completed}; }

// Decodes every entry of the map keyed by txid. A single malformed record throws out of the whole
// call rather than being skipped.
std::map<std::string, std::pair<int64_t, bool>> all_tx_kinds(const StoredDict &map) {
  std::map<std::string, std::pair<int64_t, bool>> out;
  map.for_each([&](const std::string &txid, const StoredValue &v) { out.emplace(txid, tx_kind(v.to_json(), txid)); });
  return out;
}

// Checks contains first so that a missing txid gives nullopt and not a failed pop. A present but
// malformed record is still removed before tx_kind throws.
std::optional<std::pair<int64_t, bool>> pop_tx_kind(StoredDict &map, const std::string &txid) {
  if (!map.contains(txid)) return std::nullopt;
  return tx_kind(map.pop(txid).to_json(), txid);
}

// An absent txid yields {0, false}, which callers cannot tell apart from a stored record of type 0
// that is not completed.
std::pair<int64_t, bool> get_tx_kind(const StoredDict &map, const std::string &txid) {
  const auto v = entry_json(map, txid);
  return v ? tx_kind(*v, txid) : std::pair<int64_t, bool>{0, false};
}

// Removes and returns the entry as JSON, or nullopt when the key is absent. A missing key is not
// an error.
std::optional<json::Value> pop_record(StoredDict &map, const std::string &key) {
  if (!map.contains(key)) return std::nullopt;
  return map.pop(key).to_json();
}

// Copies the whole map into a JSON object. Later changes to the map do not show in the result.
json::Object all_records(const StoredDict &map) { return map.to_json().as_object(); }

// The address a record names (its first element), when it names one.
const std::string *record_address(const json::Value &record) {
  // Returns a pointer into `record` itself. The caller must keep `record` alive while using it,
  // which is why the collectors copy the string inside the lambda.
  if (!record.is_array() || record.size() == 0 || !record.as_array()[0].is_string()) return nullptr;
  return &record.as_array()[0].as_string();
}

// Rounds are read from the third element only when it is an integer. Records that are shorter or
// carry a non-integer there yield nullopt and are left out by the round filters.
std::optional<int64_t> record_rounds(const json::Value &record) {
  if (!record.is_array() || record.size() < 3 || !record.as_array()[2].is_int()) return std::nullopt;
  return record.as_array()[2].as_int();
}

// Adds the address of every record in the map to `out`. Records without a string first element are
// skipped silently instead of throwing.
void collect_addresses(const StoredDict &map, std::set<std::string> &out) {
  map.for_each([&](const std::string &, const StoredValue &v) {
    const json::Value record = v.to_json();
    if (const std::string *address = record_address(record)) out.insert(*address);
  });
}

// Keeps a denomination's address only when its rounds are known and at least min_rounds. For
// example, with min_rounds 2, [addr, x, 3] is kept and [addr, x, 1] or [addr, x] is dropped.
void collect_denom_addresses(const StoredDict &denoms, int64_t min_rounds, std::set<std::string> &out) {
  denoms.for_each([&](const std::string &, const StoredValue &v) {
    const json::Value record = v.to_json();
    const std::string *address = record_address(record);
    const std::optional<int64_t> rounds = record_rounds(record);
    if (address && rounds && *rounds >= min_rounds) out.insert(*address);
  });
}

}  // namespace

// ---- mixing transactions

#define HALVOREN_FUZO_TX_MAP(add_fn, pop_fn, get_fn, all_fn, member)                               \
  void WalletDB::add_fn(const std::string &txid, int64_t tx_type, bool completed) {                \
    std::lock_guard guard(lock());                                                                \
    bound(impl_->member).set(txid, tx_kind_json(tx_type, completed));                             \
  }                                                                                               \
  std::optional<std::pair<int64_t, bool>> WalletDB::pop_fn(const std::string &txid) {             \
    std::lock_guard guard(lock());                                                                \
    return pop_tx_kind(bound(impl_->member), txid);                                               \
  }                                                                                               \
  std::pair<int64_t, bool> WalletDB::get_fn(const std::string &txid) const {                      \
    std::lock_guard guard(lock());                                                                \
    return get_tx_kind(bound(impl_->member), txid);                                               \
  }                                                                                               \
  std::map<std::string, std::pair<int64_t, bool>> WalletDB::all_fn() const {                      \
    std::lock_guard guard(lock());                                                                \
    return all_tx_kinds(bound(impl_->member));                                                    \
  }

// Each expansion defines add/pop/get/get-all for one txid-keyed map. add overwrites an existing
// entry for the same txid without checking.
HALVOREN_FUZO_TX_MAP(add_fuzo_tx, pop_fuzo_tx, get_fuzo_tx, get_fuzo_txs, fuzo_txs)
HALVOREN_FUZO_TX_MAP(add_fuzo_tx_removed, pop_fuzo_tx_removed, get_fuzo_tx_removed, get_fuzo_txs_removed,
                     fuzo_txs_removed)

#undef HALVOREN_FUZO_TX_MAP

// ---- fuzo_data

json::Value WalletDB::get_fuzo_data(const std::string &name, json::Value default_value) const {
  std::lock_guard guard(lock());
  // The default is returned when `name` is absent and is not stored.
  return bound(impl_->fuzo_data).get(name, std::move(default_value));
}

void WalletDB::set_fuzo_data(const std::string &name, json::Value value) {
  std::lock_guard guard(lock());
  bound(impl_->fuzo_data).set(name, std::move(value));
}

void WalletDB::update_fuzo_data(const std::string &name, const json::Object &values) {
  std::lock_guard guard(lock());
  // child_map creates an empty inner map under `name` when it is missing and throws when the entry
  // is not a map. The given keys are merged in, and keys not in `values` keep their old entries.
  auto inner = child_map(bound(impl_->fuzo_data), name);
  for (const auto &[key, value] : values) inner->set(key, value);
}

std::optional<json::Value> WalletDB::pop_fuzo_data(const std::string &name, const std::string &inner_key) {
  std::lock_guard guard(lock());
  // When get_dict finds no map under `name`, nothing is popped and nullopt is returned.
  auto inner = bound(impl_->fuzo_data).get_dict(name);
  if (!inner) return std::nullopt;
  return pop_record(*inner, inner_key);
}

void WalletDB::clear_fuzo_data() {
  std::lock_guard guard(lock());
  StoredDict &data = bound(impl_->fuzo_data);
  // The four workflow entries are reset to empty objects rather than erased, so readers still find
  // a map under each name. Any other fuzo_data entries are kept.
  for (const char *workflow : {"pay_collateral_wfl", "new_collateral_wfl", "new_denoms_wfl", "denominate_workflows"})
    data.set(workflow, json::Value(json::Object{}));
  // Empties all twelve mixing maps. fuzo_data itself is only partly reset above.
  for (const auto *map : {&impl_->fuzo_txs, &impl_->fuzo_txs_removed, &impl_->fuzo_reserved,
                          &impl_->fuzo_collaterals, &impl_->fuzo_spending_collaterals,
                          &impl_->fuzo_spent_collaterals, &impl_->fuzo_origin_addrs, &impl_->fuzo_denoms,
                          &impl_->fuzo_spending_denoms, &impl_->fuzo_spent_denoms, &impl_->fuzo_others,
                          &impl_->fuzo_spent_others})
    bound(*map).clear();
}

// ---- outpoint-keyed maps

#define HALVOREN_FUZO_ADD_POP(add_fn, pop_fn, member)                                        \
  void WalletDB::add_fn(const std::string &outpoint, json::Value record) {                  \
    std::lock_guard guard(lock());                                                          \
    bound(impl_->member).set(outpoint, std::move(record));                                  \
  }                                                                                         \
  std::optional<json::Value> WalletDB::pop_fn(const std::string &outpoint) {                \
    std::lock_guard guard(lock());                                                          \
    return pop_record(bound(impl_->member), outpoint);                                      \
  }
// get-one for an outpoint-keyed map: the record as JSON, or nullopt when the outpoint is absent.
#define HALVOREN_FUZO_GET(get_fn, member)                                                    \
  std::optional<json::Value> WalletDB::get_fn(const std::string &outpoint) const {          \
    std::lock_guard guard(lock());                                                          \
    return entry_json(bound(impl_->member), outpoint);                                      \
  }
// get-all for an outpoint-keyed map, returned as a JSON object copy keyed by outpoint.
#define HALVOREN_FUZO_ALL(all_fn, member)                                                    \
  json::Object WalletDB::all_fn() const {                                                   \
    std::lock_guard guard(lock());                                                          \
    return all_records(bound(impl_->member));                                               \
  }
// Full set of four accessors. add overwrites any record already under the outpoint.
#define HALVOREN_FUZO_OUTPOINT_MAP(add_fn, pop_fn, get_fn, all_fn, member) \
  HALVOREN_FUZO_ADD_POP(add_fn, pop_fn, member)                            \
  HALVOREN_FUZO_GET(get_fn, member)                                        \
  HALVOREN_FUZO_ALL(all_fn, member)

// These six maps get all four accessors. The two maps below get only the subset they need.
HALVOREN_FUZO_OUTPOINT_MAP(add_fuzo_spending_collateral, pop_fuzo_spending_collateral, get_fuzo_spending_collateral,
                           get_fuzo_spending_collaterals, fuzo_spending_collaterals)
HALVOREN_FUZO_OUTPOINT_MAP(add_fuzo_spending_denom, pop_fuzo_spending_denom, get_fuzo_spending_denom,
                           get_fuzo_spending_denoms, fuzo_spending_denoms)
HALVOREN_FUZO_OUTPOINT_MAP(add_fuzo_spent_denom, pop_fuzo_spent_denom, get_fuzo_spent_denom, get_fuzo_spent_denoms,
                           fuzo_spent_denoms)
HALVOREN_FUZO_OUTPOINT_MAP(add_fuzo_other, pop_fuzo_other, get_fuzo_other, get_fuzo_others, fuzo_others)
HALVOREN_FUZO_OUTPOINT_MAP(add_fuzo_spent_other, pop_fuzo_spent_other, get_fuzo_spent_other, get_fuzo_spent_others,
                           fuzo_spent_others)
HALVOREN_FUZO_OUTPOINT_MAP(add_fuzo_spent_collateral, pop_fuzo_spent_collateral, get_fuzo_spent_collateral,
                           get_fuzo_spent_collaterals, fuzo_spent_collaterals)
// Collaterals have their own "get one", denominations their own "get all".
HALVOREN_FUZO_ADD_POP(add_fuzo_collateral, pop_fuzo_collateral, fuzo_collaterals)
HALVOREN_FUZO_ALL(get_fuzo_collaterals, fuzo_collaterals)
HALVOREN_FUZO_ADD_POP(add_fuzo_denom, pop_fuzo_denom, fuzo_denoms)
HALVOREN_FUZO_GET(get_fuzo_denom, fuzo_denoms)

#undef HALVOREN_FUZO_OUTPOINT_MAP
#undef HALVOREN_FUZO_ALL
#undef HALVOREN_FUZO_GET
#undef HALVOREN_FUZO_ADD_POP

std::pair<std::optional<std::string>, std::optional<json::Value>> WalletDB::get_fuzo_collateral(
    const std::optional<std::string> &outpoint) const {
  std::lock_guard guard(lock());
  const StoredDict &collaterals = bound(impl_->fuzo_collaterals);
  // With an outpoint, the lookup is direct, and a missing record gives an empty pair (both
  // nullopt).
  if (outpoint) {
    auto record = entry_json(collaterals, *outpoint);
    if (!record) return {};
    return {*outpoint, std::move(record)};
  }
  // Without an outpoint, the map is expected to hold at most one collateral. None gives an empty
  // pair, one gives that entry, and two or more throw runtime_error.
  const std::vector<std::string> keys = collaterals.keys();
  if (keys.empty()) return {};
  if (keys.size() > 1) throw std::runtime_error("fuzo_collateral has multiple values");
  return {keys[0], entry_json(collaterals, keys[0])};
}

json::Object WalletDB::get_fuzo_denoms(std::optional<int64_t> min_rounds, std::optional<int64_t> max_rounds) const {
  std::lock_guard guard(lock());
  const StoredDict &denoms = bound(impl_->fuzo_denoms);
  // With no bounds at all, every record is returned, including those without an integer rounds
  // field.
  if (!min_rounds && !max_rounds) return all_records(denoms);
  // Once either bound is given, missing ones default to 0 and kMaxRounds, and both ends are
  // inclusive. For example, max_rounds 4 alone keeps rounds 0 through 4, and records lacking
  // rounds are dropped.
  const int64_t lo = min_rounds.value_or(0);
  const int64_t hi = max_rounds.value_or(kMaxRounds);
  json::Object out;
  denoms.for_each([&](const std::string &outpoint, const StoredValue &v) {
    json::Value record = v.to_json();
    const std::optional<int64_t> rounds = record_rounds(record);
    if (rounds && *rounds >= lo && *rounds <= hi) out.set(outpoint, std::move(record));
  });
  return out;
}

// ---- reserved addresses

void WalletDB::add_fuzo_reserved(const std::string &address, json::Value data) {
  std::lock_guard guard(lock());
  StoredDict &reserved = bound(impl_->fuzo_reserved);
  // A duplicate address throws instead of replacing the record. To change an entry, pop it first.
  if (reserved.contains(address)) throw WalletFileException("Address " + address + " already in fuzo_reserved");
  reserved.set(address, std::move(data));
}

std::optional<json::Value> WalletDB::pop_fuzo_reserved(const std::string &address) {
  std::lock_guard guard(lock());
  return pop_record(bound(impl_->fuzo_reserved), address);
}

std::optional<json::Value> WalletDB::get_fuzo_reserved(const std::string &address) const {
  std::lock_guard guard(lock());
  return entry_json(bound(impl_->fuzo_reserved), address);
}

json::Object WalletDB::get_fuzo_reserved() const {
  std::lock_guard guard(lock());
  return all_records(bound(impl_->fuzo_reserved));
}

std::vector<std::string> WalletDB::select_fuzo_reserved(bool for_change, const json::Value &data) const {
  std::lock_guard guard(lock());
  // True only when the address is indexed in these lists and sits on the requested branch (change
  // or receiving).
  const auto on_branch = [for_change](const AddressLists &lists, const std::string &address) {
    auto it = lists.index.find(address);
    return it != lists.index.end() && it->second.for_change == for_change;
  };
  std::vector<std::string> out;
  bound(impl_->fuzo_reserved).for_each([&](const std::string &address, const StoredValue &v) {
    // Only reserved entries whose stored data equals `data` exactly are considered.
    if (v.to_json() != data) return;
    // For an imported wallet, membership in the imported-address map is enough and the branch is
    // not checked. For a deterministic one, the address must be on the requested branch of the
    // main lists.
    const bool wallet_address = impl_->imported
                                    ? impl_->imported_addresses && impl_->imported_addresses->contains(address)
                                    : on_branch(impl_->main, address);
    // Addresses of the mixing keystore qualify in either wallet kind when they are on the
    // requested branch.
    if (wallet_address || on_branch(impl_->fuzo, address)) out.push_back(address);
  });
  return out;
}

// ---- origin addresses

void WalletDB::add_fuzo_origin_addrs(const std::string &txid, const std::vector<std::string> &addresses) {
  // Built before taking the lock, since it touches only the argument.
  json::Array list(addresses.begin(), addresses.end());
  std::lock_guard guard(lock());
  // Replaces any earlier list for the same txid.
  bound(impl_->fuzo_origin_addrs).set(txid, json::Value(std::move(list)));
}

namespace {

std::vector<std::string> address_list(const json::Value &v, const std::string &txid) {
  // A single address stands for a list of one.
  if (v.is_string()) return {v.as_string()};
  if (!v.is_array()) throw WalletFileException("malformed origin addresses of " + txid);
  std::vector<std::string> out;
  for (const json::Value &a : v.as_array()) {
    // Any non-string element fails the whole list, not just that element.
    if (!a.is_string()) throw WalletFileException("malformed origin addresses of " + txid);
    out.push_back(a.as_string());
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> WalletDB::pop_fuzo_origin_addrs(const std::string &txid) {
  std::lock_guard guard(lock());
  // A malformed entry is already removed by the time address_list throws.
  auto v = pop_record(bound(impl_->fuzo_origin_addrs), txid);
  if (!v) return std::nullopt;
  return address_list(*v, txid);
}

std::vector<std::string> WalletDB::get_tx_fuzo_origin_addrs(const std::string &txid) const {
  std::lock_guard guard(lock());
  auto v = entry_json(bound(impl_->fuzo_origin_addrs), txid);
  // Absent txid gives an empty list, the same as a stored empty list.
  return v ? address_list(*v, txid) : std::vector<std::string>{};
}

std::set<std::string> WalletDB::get_fuzo_origin_addrs() const {
  std::lock_guard guard(lock());
  std::set<std::string> out;
  // Union over all transactions. Duplicates collapse in the set, and one malformed entry makes the
  // whole call throw.
  bound(impl_->fuzo_origin_addrs).for_each([&](const std::string &txid, const StoredValue &v) {
    for (std::string &a : address_list(v.to_json(), txid)) out.insert(std::move(a));
  });
  return out;
}

// ---- addresses in use by mixing

std::set<std::string> WalletDB::get_fuzo_addresses(std::optional<int64_t> min_rounds) const {
  std::lock_guard guard(lock());
  std::set<std::string> out;
  // A non-negative min_rounds narrows the result to denomination addresses with at least that many
  // rounds. A negative value, for example -1, falls through to the full set below.
  if (min_rounds && *min_rounds >= 0) {
    collect_denom_addresses(bound(impl_->fuzo_denoms), *min_rounds, out);
    return out;
  }
  // Covers unspent and spent denominations, collaterals and others. The "spending" maps are not
  // read here.
  for (const auto *map : {&impl_->fuzo_denoms, &impl_->fuzo_spent_denoms, &impl_->fuzo_collaterals,
                          &impl_->fuzo_spent_collaterals, &impl_->fuzo_others, &impl_->fuzo_spent_others})
    collect_addresses(bound(*map), out);
  // Reserved addresses are the keys of fuzo_reserved, so they are included whatever their data.
  for (std::string &a : bound(impl_->fuzo_reserved).keys()) out.insert(std::move(a));
  return out;
}

std::set<std::string> WalletDB::get_unspent_fuzo_addresses() const {
  std::lock_guard guard(lock());
  std::set<std::string> out;
  // Only the maps of unspent coins are read, plus every reserved address.
  for (const auto *map : {&impl_->fuzo_collaterals, &impl_->fuzo_denoms, &impl_->fuzo_others})
    collect_addresses(bound(*map), out);
  for (std::string &a : bound(impl_->fuzo_reserved).keys()) out.insert(std::move(a));
  return out;
}

}  // namespace halvoren
