// Labels, fiat values entered by the user, frozen and reserved marks.
#include <algorithm>
#include <stdexcept>

#include "core/foundations/decimal.h"
#include "core/foundations/paths.h"
#include "core/wallet/wallet.h"
#include "core/wallet/wallet_internal.h"

namespace halvoren {

using namespace wallet_detail;

// An empty name is refused, newlines become spaces, and empty text deletes the label. It returns
// whether anything changed, so writing the same text again returns false and does not call the
// plug-in hook.
bool Abstract_Wallet::set_label(const std::string &name, std::string text) {
  if (name.empty()) return false;
  std::replace(text.begin(), text.end(), '\n', ' ');
  bool changed = false;
  {
    std::lock_guard guard(lock);
    auto labels = db().get_dict("labels");
    auto old = labels->get(name);
    if (!text.empty()) {
      changed = !(old && old->leaf() && *old->leaf() == json::Value(text));
      if (changed) labels->set(name, json::Value(text));
    } else {
      changed = labels->erase(name);
    }
  }
  // Plug-ins run outside the lock: label synchronisation reads the wallet back.
  if (changed)
    if (auto hooks = wallet_layer_hooks().plugin_hooks) hooks->set_label(*this, name, text);
  return changed;
}

// A missing label store, missing key or non-string value all give an empty string.
std::string Abstract_Wallet::get_label(const std::string &key) const {
  json::Value labels = db().get("labels");
  if (!labels.is_object()) return {};
  const json::Value *v = labels.find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// An explicit label wins. Otherwise any input spent from the wallet gives an empty string. For a
// purely incoming transaction, the labels of owned non-change outputs are joined, so outputs
// labelled "rent" and "food" give "rent, food".
std::string Abstract_Wallet::get_label_for_txid(const std::string &txid) const {
  std::string label = get_label(txid);
  if (!label.empty()) return label;
  auto tx = db().get_transaction(txid);
  if (!tx) return {};
  for (size_t i = 0; i < tx->num_inputs(); ++i) {
    auto address = get_txin_address(tx->txin(i));
    if (address && is_mine(*address)) return {};
  }
  std::vector<std::string> parts;
  for (size_t i = 0; i < tx->num_outputs(); ++i) {
    auto address = tx->txout(i).address();
    if (!address || !is_mine(*address) || is_change(*address)) continue;
    std::string l = get_label(*address);
    if (!l.empty()) parts.push_back(l);
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

std::map<std::string, std::string> Abstract_Wallet::get_all_labels() const {
  std::map<std::string, std::string> out;
  json::Value labels = db().get("labels");
  if (!labels.is_object()) return out;
  // Values that are not strings are skipped.
  for (const auto &[k, v] : labels.as_object())
    if (v.is_string()) out[k] = v.as_string();
  return out;
}

void Abstract_Wallet::import_labels(const std::filesystem::path &path) {
  json::Value data = read_json_file(path);
  if (!data.is_object()) throw FileImportFailed("Invalid label file");
  for (const auto &[k, v] : data.as_object())
    if (v.is_string()) set_label(k, v.as_string());
  save_db();
}

void Abstract_Wallet::export_labels(const std::filesystem::path &path) const {
  json::Object out;
  for (const auto &[k, v] : get_all_labels()) out.set(k, v);
  write_json_file(path, json::Value(std::move(out)));
}

// ---------------------------------------------------------------- fiat values

bool Abstract_Wallet::set_fiat_value(const std::string &txid, const std::string &currency, const std::string &text,
                                     const FiatRates &fx) {
  // A value in one currency checked against rates for another would be compared on the wrong
  // scale, so the mismatch throws instead.
  if (currency != fx.get_currency())
    throw std::invalid_argument("fiat value in " + currency + " checked against rates in " + fx.get_currency());
  std::lock_guard guard(lock);
  // An unknown transaction gives false.
  if (!db().get_transaction(txid)) return false;
  const std::string cleaned = fx.remove_thousands_separator(text);
  // Text that is empty after removing thousands separators clears the stored value.
  bool reset = cleaned.empty();
  if (!reset) {
    const std::optional<Decimal> value = Decimal::parse(cleaned);
    if (!value || !value->is_finite()) return false;
    const int places = -fx.ccy_precision();
    try {
      const Decimal rounded = value->quantize(places);
      const Decimal def = default_fiat_value(txid, fx);
      // A value equal to the default at the currency's precision is not stored, so retyping the
      // default leaves no user value behind.
      reset = def.is_finite() && rounded == def.quantize(places);
    } catch (const std::overflow_error &) {
      return false;  // too many digits to be a sum of money
    }
  }
  auto fiat = db().get_dict("fiat_value");
  if (reset) {
    if (auto d = fiat->get_dict(currency)) d->erase(txid);
  } else {
    // The per-currency dictionary is created on first use. The cleaned text is stored, not the
    // rounded number.
    if (!fiat->contains(currency)) fiat->set(currency, json::Value(json::Object()));
    fiat->get_dict(currency)->set(txid, json::Value(cleaned));
  }
  // Acquisition prices rest on the user's values.
  clear_coin_price_cache();
  return true;
}

std::optional<std::string> Abstract_Wallet::get_fiat_value(const std::string &txid, const std::string &currency) const {
  // One entry looked up in place: the history asks for every transaction.
  std::lock_guard guard(db().lock());
  // Reads through the db's data under the db lock, without copying the whole fiat_value tree.
  std::shared_ptr<StoredDict> fiat = db().data()->get_dict("fiat_value");
  std::shared_ptr<StoredDict> per_currency = fiat ? fiat->get_dict(currency) : nullptr;
  if (!per_currency) return std::nullopt;
  const json::Value v = per_currency->get(txid, json::Value());
  if (!v.is_string()) return std::nullopt;
  return v.as_string();
}

// ---------------------------------------------------------------- frozen and reserved

std::vector<std::string> Abstract_Wallet::frozen_addresses() const { return string_list(db().get("frozen_addresses")); }

std::set<std::string> Abstract_Wallet::frozen_coins() const {
  auto list = string_list(db().get("frozen_coins"));
  return {list.begin(), list.end()};
}

bool Abstract_Wallet::is_frozen_address(const std::string &address) const {
  auto all = frozen_addresses();
  return std::find(all.begin(), all.end(), address) != all.end();
}

bool Abstract_Wallet::is_frozen_coin(const std::string &outpoint) const { return frozen_coins().contains(outpoint); }

bool Abstract_Wallet::set_frozen_state_of_addresses(const std::vector<std::string> &addresses, bool freeze) {
  // All or nothing: if any address is not owned, nothing changes and the result is false.
  if (!std::all_of(addresses.begin(), addresses.end(), [this](const std::string &a) { return is_mine(a); }))
    return false;
  std::lock_guard guard(lock);
  auto list = frozen_addresses();
  std::set<std::string> frozen(list.begin(), list.end());
  for (const auto &a : addresses) {
    if (freeze) frozen.insert(a);
    else frozen.erase(a);
  }
  // Stored as a sorted list without duplicates.
  db().put("frozen_addresses", json::Value(to_json_list({frozen.begin(), frozen.end()})));
  return true;
}

void Abstract_Wallet::set_frozen_state_of_coins(const std::vector<std::string> &outpoints, bool freeze) {
  std::lock_guard guard(lock);
  std::set<std::string> frozen = frozen_coins();
  for (const auto &o : outpoints) {
    // Outpoints before a malformed one change only the local set; the throw comes before the put,
    // so the db keeps its old list.
    TxOutpoint::from_str(o);  // refuses anything that is not an outpoint
    if (freeze) frozen.insert(o);
    else frozen.erase(o);
  }
  db().put("frozen_coins", json::Value(to_json_list({frozen.begin(), frozen.end()})));
}

bool Abstract_Wallet::is_address_reserved(const std::string &address) const {
  auto all = string_list(db().get("reserved_addresses"));
  return std::find(all.begin(), all.end(), address) != all.end();
}

void Abstract_Wallet::set_reserved_state_of_address(const std::string &address, bool reserved) {
  // Addresses that are not owned are ignored without any signal.
  if (!is_mine(address)) return;
  std::lock_guard guard(lock);
  auto list = string_list(db().get("reserved_addresses"));
  std::set<std::string> all(list.begin(), list.end());
  if (reserved) all.insert(address);
  else all.erase(address);
  db().put("reserved_addresses", json::Value(to_json_list({all.begin(), all.end()})));
}

}  // namespace halvoren
