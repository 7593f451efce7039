// WalletDB: address lists and their indexes, imported addresses and address histories.
#include <algorithm>
#include <stdexcept>

#include "core/wallet/wallet_db.h"
#include "core/wallet/wallet_db_impl.h"

namespace halvoren {

using namespace wallet_db_detail;

namespace {

// Python-style slice [start:stop] of `list`.
std::vector<std::string> slice(const std::vector<std::string> &list, std::optional<int64_t> start,
                               std::optional<int64_t> stop) {
  // Example with 5 addresses: start -2 becomes 3 and an absent stop becomes 5, giving the last
  // two. Start 7 clamps to 5, giving nothing. start 3 with stop 1 also gives nothing.
  const auto size = static_cast<int64_t>(list.size());
  const auto bound_of = [size](std::optional<int64_t> v, int64_t absent) {
    if (!v) return absent;
    const int64_t i = *v < 0 ? *v + size : *v;
    return std::clamp<int64_t>(i, 0, size);
  };
  const int64_t from = bound_of(start, 0);
  const int64_t to = bound_of(stop, size);
  if (to <= from) return {};
  return {list.begin() + from, list.begin() + to};
}

// Returns the stored AddressList object when there is one. A plain JSON entry is parsed with
// from_json and stored back as an object. An absent name gets a new empty list.
std::shared_ptr<AddressList> bind_list(StoredDict &holder, const std::string &name) {
  if (auto list = holder.get_object<AddressList>(name)) return list;
  std::shared_ptr<AddressList> list = std::make_shared<AddressList>();
  if (auto entry = holder.get(name)) {
    // A list stored after loading as plain JSON.
    list = AddressList::from_json(entry->to_json());
    holder.erase(name);
  }
  holder.set(name, list);
  return list;
}

// Each item must be a two-element [txid string, integer height]. Any other shape throws with the
// address named.
std::vector<std::pair<std::string, int64_t>> history_from_json(const json::Value &v, const std::string &address) {
  const auto malformed = [&] { return WalletFileException("malformed history of " + address); };
  if (!v.is_array()) throw malformed();
  std::vector<std::pair<std::string, int64_t>> out;
  out.reserve(v.size());
  for (const json::Value &item : v.as_array()) {
    if (!item.is_array() || item.size() != 2) throw malformed();
    const json::Array &pair = item.as_array();
    if (!pair[0].is_string() || !pair[1].is_int()) throw malformed();
    out.emplace_back(pair[0].as_string(), pair[1].as_int());
  }
  return out;
}

}  // namespace

// ---- AddressLists

AddressList &AddressLists::list(bool for_change) const {
  // Reading or appending before load, or in an imported wallet where main stays default, is a
  // logic_error.
  if (!loaded()) throw std::logic_error("the address lists are not loaded");
  return for_change ? *change : *receiving;
}

void AddressLists::add(std::string address, bool for_change) {
  AddressList &l = list(for_change);
  // The index is taken from the size before appending. A list of 4 addresses gives the new one n =
  // 4, its position after append.
  index[address] = AddressIndex{for_change, static_cast<int64_t>(l.addresses().size())};
  l.append(std::move(address));
}

void AddressLists::load(StoredDict &holder) {
  receiving = bind_list(holder, "receiving");
  change = bind_list(holder, "change");
  // The index is rebuilt from scratch on every load.
  index.clear();
  index.reserve(receiving->addresses().size() + change->addresses().size());
  // Receiving is indexed first, then change, each in list order. An address stored twice keeps the
  // index of its last occurrence.
  for (bool for_change : {false, true}) {
    const auto &addresses = list(for_change).addresses();
    for (size_t i = 0; i < addresses.size(); ++i)
      index[addresses[i]] = AddressIndex{for_change, static_cast<int64_t>(i)};
  }
}

const AddressLists &WalletDB::lists(bool mixing) const { return mixing ? impl_->fuzo : impl_->main; }

// ---- address lists

void WalletDB::load_addresses(std::string_view wallet_type) {
  std::lock_guard guard(lock());
  // Only the exact type "imported" switches to the imported-address map.
  impl_->imported = wallet_type == "imported";
  if (impl_->imported) {
    impl_->imported_addresses = get_dict("addresses");
    // Main lists are reset to unloaded. Main counts read 0, slices read empty and appends throw.
    impl_->main = AddressLists{};
  } else {
    // Cleared, so the imported-address accessors treat this as a non-imported wallet.
    impl_->imported_addresses = nullptr;
    impl_->main.load(*get_dict("addresses"));
  }
  // get_dict re-takes the re-entrant lock and creates "fuzo_ks_addrs" when absent. The mixing
  // lists are bound for every wallet type.
  impl_->fuzo.load(*get_dict("fuzo_ks_addrs"));
}

int64_t WalletDB::num_receiving_addresses(bool mixing) const {
  std::lock_guard guard(lock());
  const AddressLists &l = lists(mixing);
  // Unloaded lists count as empty rather than throwing.
  return l.loaded() ? static_cast<int64_t>(l.receiving->addresses().size()) : 0;
}

int64_t WalletDB::num_change_addresses(bool mixing) const {
  std::lock_guard guard(lock());
  const AddressLists &l = lists(mixing);
  return l.loaded() ? static_cast<int64_t>(l.change->addresses().size()) : 0;
}

std::vector<std::string> WalletDB::get_receiving_addresses(std::optional<int64_t> start, std::optional<int64_t> stop,
                                                           bool mixing) const {
  std::lock_guard guard(lock());
  const AddressLists &l = lists(mixing);
  // Bounds follow slice(): absent means the end, negative counts from the end.
  return l.loaded() ? slice(l.receiving->addresses(), start, stop) : std::vector<std::string>{};
}

std::vector<std::string> WalletDB::get_change_addresses(std::optional<int64_t> start, std::optional<int64_t> stop,
                                                        bool mixing) const {
  std::lock_guard guard(lock());
  const AddressLists &l = lists(mixing);
  return l.loaded() ? slice(l.change->addresses(), start, stop) : std::vector<std::string>{};
}

void WalletDB::add_receiving_address(const std::string &address, bool mixing) {
  std::lock_guard guard(lock());
  (mixing ? impl_->fuzo : impl_->main).add(address, false);
}

void WalletDB::add_change_address(const std::string &address, bool mixing) {
  std::lock_guard guard(lock());
  (mixing ? impl_->fuzo : impl_->main).add(address, true);
}

std::optional<AddressIndex> WalletDB::get_address_index(const std::string &address, bool mixing) const {
  std::lock_guard guard(lock());
  const auto &index = lists(mixing).index;
  auto it = index.find(address);
  // nullopt for any address not in the chosen index, including every address before
  // load_addresses.
  if (it == index.end()) return std::nullopt;
  return it->second;
}

// ---- imported addresses

void WalletDB::add_imported_address(const std::string &address, const json::Value &details) {
  std::lock_guard guard(lock());
  // Only an imported wallet has this map, so a change elsewhere is refused.
  if (!impl_->imported_addresses) throw std::logic_error("not an imported wallet");
  impl_->imported_addresses->set(address, details);
}

void WalletDB::remove_imported_address(const std::string &address) {
  std::lock_guard guard(lock());
  if (!impl_->imported_addresses) throw std::logic_error("not an imported wallet");
  impl_->imported_addresses->erase(address);
}

bool WalletDB::has_imported_address(const std::string &address) const {
  std::lock_guard guard(lock());
  // false in a non-imported wallet instead of an error.
  return impl_->imported_addresses && impl_->imported_addresses->contains(address);
}

std::optional<json::Value> WalletDB::get_imported_address(const std::string &address) const {
  std::lock_guard guard(lock());
  if (!impl_->imported_addresses) return std::nullopt;
  return entry_json(*impl_->imported_addresses, address);
}

std::vector<std::string> WalletDB::get_imported_addresses() const {
  std::lock_guard guard(lock());
  if (!impl_->imported_addresses) return {};
  return impl_->imported_addresses->keys();  // sorted: the map keeps its keys in order
}

// ---- address histories

namespace {

StoredDict &history_of(const WalletDB::Impl &impl, const std::string &address) {
  // Routes by membership in the mixing index. Before load_addresses that index is empty, so every
  // history goes to "addr_history".
  const bool mixing = impl.fuzo.index.count(address) != 0;
  // bound() throws when the history maps are not yet bound, e.g. before upgrade in manual mode.
  return bound(mixing ? impl.fuzo_ks_history : impl.history);
}

}  // namespace

std::vector<std::string> WalletDB::get_history() const {
  std::lock_guard guard(lock());
  std::vector<std::string> out = bound(impl_->history).keys();
  std::vector<std::string> mixing = bound(impl_->fuzo_ks_history).keys();
  // Main history addresses come first, mixing ones after, with no merging of duplicates.
  out.insert(out.end(), std::make_move_iterator(mixing.begin()), std::make_move_iterator(mixing.end()));
  return out;
}

bool WalletDB::is_addr_in_history(const std::string &address) const {
  std::lock_guard guard(lock());
  return bound(impl_->history).contains(address) || bound(impl_->fuzo_ks_history).contains(address);
}

std::vector<std::pair<std::string, int64_t>> WalletDB::get_addr_history(const std::string &address) const {
  std::lock_guard guard(lock());
  const auto v = entry_json(history_of(*impl_, address), address);
  if (!v) return {};
  return history_from_json(*v, address);
}

void WalletDB::set_addr_history(const std::string &address,
                                const std::vector<std::pair<std::string, int64_t>> &history) {
  // Each (txid, height) pair becomes a two-element JSON array, the shape history_from_json reads
  // back. The list is built before the lock is taken.
  json::Array list;
  list.reserve(history.size());
  for (const auto &[txid, height] : history) list.push_back(json::Array{txid, height});
  std::lock_guard guard(lock());
  history_of(*impl_, address).set(address, json::Value(std::move(list)));
}

void WalletDB::remove_addr_history(const std::string &address) {
  std::lock_guard guard(lock());
  history_of(*impl_, address).erase(address);
}

void WalletDB::clear_history() {
  std::lock_guard guard(lock());
  // Every map here must be bound, so clearing before the after-upgrade tasks throws. Instant locks
  // and address lists are not in the list.
  for (const auto *map : {&impl_->txi, &impl_->txo, &impl_->spent_outpoints, &impl_->transactions, &impl_->history,
                          &impl_->fuzo_ks_history, &impl_->verified_tx, &impl_->tx_fees,
                          &impl_->prevouts_by_scripthash})
    bound(*map).clear();
  // Runs under the same re-entrant lock, so the mixing data is cleared together with the history
  // maps.
  clear_fuzo_data();
}

}  // namespace halvoren
