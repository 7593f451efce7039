// WalletDB: loading, upgrades, the after-upgrade tasks and the document's life.
#include "core/wallet/wallet_db.h"

#include <charconv>
#include <mutex>
#include <stdexcept>

#include "core/wallet/wallet_db_impl.h"

namespace halvoren {

using namespace wallet_db_detail;

namespace {

// g_hooks_mutex guards g_hooks. hooks() hands out a copy taken under the lock, so every hook runs
// after the lock is released. A hook that calls set_wallet_type_hooks therefore does not block on
// this non-recursive mutex.
std::mutex g_hooks_mutex;
WalletTypeHooks g_hooks;

WalletTypeHooks hooks() {
  std::lock_guard guard(g_hooks_mutex);
  return g_hooks;
}

// Name and place of each working map.
struct WorkingMap {
  const char *name;
  // Pointer to the Impl member that after_upgrade_tasks fills with the map stored under `name`.
  std::shared_ptr<StoredDict> WalletDB::Impl::*member;
};

}  // namespace

namespace wallet_db_detail {

Logger logger() { return get_logger("wallet.wallet_db.WalletDB"); }

// Working maps stay null until after_upgrade_tasks binds them. This check turns use of an unbound
// map into a logic_error instead of a null dereference.
StoredDict &bound(const std::shared_ptr<StoredDict> &map) {
  if (!map) throw std::logic_error("the wallet document is not ready: it must be upgraded first");
  return *map;
}

// Returns the existing map under `key`, or creates an empty one when the key is absent. A key
// holding any other value is reported, not overwritten.
std::shared_ptr<StoredDict> child_map(StoredDict &parent, const std::string &key) {
  if (auto d = parent.get_dict(key)) return d;
  if (parent.contains(key)) throw WalletFileException("malformed wallet file: the entry " + key + " is not a map");
  parent.set(key, json::Value(json::Object{}));
  return parent.get_dict(key);
}

// nullopt when the key is absent; otherwise the entry's JSON form.
std::optional<json::Value> entry_json(const StoredDict &map, const std::string &key) {
  auto entry = map.get(key);
  if (!entry) return std::nullopt;
  return entry->to_json();
}

// The whole text must parse as one integer. "7" gives 7; "7a" fails because ptr stops before end;
// "" fails; "+7" fails because from_chars accepts no plus sign.
int64_t index_from_text(const std::string &text) {
  int64_t n = 0;
  const char *end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (ec != std::errc() || ptr != end || text.empty())
    throw WalletFileException("malformed wallet file: output index " + json::quote(text));
  return n;
}

}  // namespace wallet_db_detail

void set_wallet_type_hooks(WalletTypeHooks new_hooks) {
  std::lock_guard guard(g_hooks_mutex);
  g_hooks = std::move(new_hooks);
}

// Splits at the first "of". "2of3" gives (2, 3). "of3" fails because its left part is empty.
// "2of3of4" fails because "3of4" does not parse to its end. At most three digits per side keeps
// from_chars far from int overflow.
std::optional<std::pair<int, int>> multisig_type(std::string_view wallet_type) {
  const size_t of = wallet_type.find("of");
  if (of == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view digits) -> std::optional<int> {
    int n = 0;
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return n;
  };
  auto m = number(wallet_type.substr(0, of));
  auto n = number(wallet_type.substr(of + 2));
  if (!m || !n) return std::nullopt;
  return std::make_pair(*m, *n);
}

// ---- construction and upgrades

WalletDB::WalletDB(std::string_view raw, bool manual_upgrades)
    : JsonDB({}, wallet_keeps_plain_map, wallet_convert_value), impl_(std::make_shared<Impl>()) {
  // The document lock is re-entrant, so put, load and after_upgrade_tasks can take it again while
  // the constructor holds it.
  std::lock_guard guard(lock());
  impl_->manual_upgrades = manual_upgrades;
  // Empty text builds a fresh document at FINAL_SEED_VERSION. It goes straight to the
  // after-upgrade tasks because no upgrade is needed.
  if (raw.empty()) {
    put("seed_version", json::Value(FINAL_SEED_VERSION));
    after_upgrade_tasks();
  } else {
    load(parse_wallet_text(raw));
  }
  // Runs after loading whether or not an upgrade happened. With manual upgrades it can therefore
  // run on a document still awaiting upgrade.
  load_plugins();
}

void WalletDB::load(json::Object doc) {
  // Version and split flags are read from the raw document before it is installed. The caller can
  // query them in manual mode.
  impl_->seed_version = ::halvoren::get_seed_version(doc);
  impl_->requires_split = ::halvoren::requires_split(doc);
  impl_->requires_upgrade = impl_->seed_version < FINAL_SEED_VERSION;
  // Only automatic mode refuses a multi-account file here. In manual mode the caller checks
  // requires_split and can split instead.
  if (!impl_->manual_upgrades && impl_->requires_split)
    throw WalletFileException("This wallet has multiple accounts and must be split");
  if (!impl_->requires_upgrade) {
    install_root(std::move(doc), true);
    after_upgrade_tasks();
    return;
  }
  // An older form: kept as it is (no conversion of values) until it is upgraded.
  install_root(std::move(doc), false);
  // In manual mode the document stays unconverted and the working maps stay unbound. Accessors
  // that go through bound() throw until upgrade() is called.
  if (!impl_->manual_upgrades) upgrade();
}

void WalletDB::upgrade() {
  std::lock_guard guard(lock());
  // after_upgrade_done means the document is already in its final form, so a second upgrade is
  // refused.
  if (impl_->after_upgrade_done) throw std::logic_error("'after_upgrade_tasks' must NOT be called before 'upgrade'");
  // The chain works on a JSON copy. If upgrade_document throws, the installed root is left as it
  // was.
  json::Object doc = data()->to_json().as_object();
  upgrade_document(doc);
  finish_upgrade(std::move(doc));
}

void WalletDB::finish_upgrade(json::Object doc) {
  // Flags are re-read from the upgraded document rather than assumed final, so requires_upgrade
  // reflects what the chain actually reached.
  const int version = ::halvoren::get_seed_version(doc);
  const bool split = ::halvoren::requires_split(doc);
  install_root(std::move(doc), true);
  impl_->seed_version = version;
  impl_->requires_split = split;
  impl_->requires_upgrade = version < FINAL_SEED_VERSION;
  impl_->upgrade_done = true;
  set_modified(true);
  after_upgrade_tasks();
}

void WalletDB::after_upgrade_tasks() {
  // Document key and Impl member for each working map. Some keys differ from their members, e.g.
  // "addr_history" goes to history and "verified_tx3" goes to verified_tx.
  static const WorkingMap kWorkingMaps[] = {
      {"transactions", &Impl::transactions},
      {"txi", &Impl::txi},
      {"txo", &Impl::txo},
      {"spent_outpoints", &Impl::spent_outpoints},
      {"prevouts_by_scripthash", &Impl::prevouts_by_scripthash},
      {"addr_history", &Impl::history},
      {"fuzo_ks_addr_hist", &Impl::fuzo_ks_history},
      {"verified_tx3", &Impl::verified_tx},
      {"islocks", &Impl::islocks},
      {"tx_fees", &Impl::tx_fees},
      {"fuzo_txs", &Impl::fuzo_txs},
      {"fuzo_txs_removed", &Impl::fuzo_txs_removed},
      {"fuzo_data", &Impl::fuzo_data},
      {"fuzo_reserved", &Impl::fuzo_reserved},
      {"fuzo_origin_addrs", &Impl::fuzo_origin_addrs},
      {"fuzo_collaterals", &Impl::fuzo_collaterals},
      {"fuzo_spending_collaterals", &Impl::fuzo_spending_collaterals},
      {"fuzo_spent_collaterals", &Impl::fuzo_spent_collaterals},
      {"fuzo_denoms", &Impl::fuzo_denoms},
      {"fuzo_spending_denoms", &Impl::fuzo_spending_denoms},
      {"fuzo_spent_denoms", &Impl::fuzo_spent_denoms},
      {"fuzo_others", &Impl::fuzo_others},
      {"fuzo_spent_others", &Impl::fuzo_spent_others},
  };
  // Creating an absent map is not a change worth a save.
  const bool was_modified = modified();
  // A missing map is created empty. A key holding a non-map throws, and the maps after it in the
  // table stay unbound.
  for (const WorkingMap &m : kWorkingMaps) {
    std::shared_ptr<StoredDict> map = data()->get_dict(m.name);
    if (!map) {
      if (data()->contains(m.name))
        throw WalletFileException(std::string("malformed wallet file: the entry ") + m.name + " is not a map");
      data()->set(m.name, json::Value(json::Object{}));
      map = data()->get_dict(m.name);
    }
    (*impl_).*m.member = std::move(map);
  }
  // Restored before the pruning below, so only map creation is excluded from the modified state.
  set_modified(was_modified);

  // Transactions no bookkeeping refers to.
  const auto has_addresses = [](const StoredDict &bookkeeping, const std::string &txid) {
    auto addresses = bookkeeping.get_dict(txid);
    return addresses && addresses->size() != 0;
  };
  // keys() returns a vector by value, so erasing from the map inside this loop does not disturb
  // the iteration.
  for (const std::string &txid : impl_->transactions->keys()) {
    // A transaction survives only if txi or txo holds a non-empty map under its txid.
    if (!has_addresses(*impl_->txi, txid) && !has_addresses(*impl_->txo, txid)) {
      logger().info("removing unreferenced tx: " + txid);
      impl_->transactions->erase(txid);
    }
  }
  // Spent outpoints whose spending transaction is gone.
  for (const std::string &prevout_txid : impl_->spent_outpoints->keys()) {
    // A funding entry that is not a map is left untouched.
    std::shared_ptr<StoredDict> spent = impl_->spent_outpoints->get_dict(prevout_txid);
    if (!spent) continue;
    for (const std::string &n : spent->keys()) {
      // This runs after the transaction pruning above. Outpoints whose spender was just removed,
      // or whose spender is not a txid string, are dropped too.
      const json::Value spender = spent->get(n, json::Value());
      if (spender.is_string() && impl_->transactions->contains(spender.as_string())) continue;
      logger().info("removing unreferenced spent outpoint");
      spent->erase(n);
    }
    // An emptied funding entry is removed entirely.
    if (spent->size() == 0) impl_->spent_outpoints->erase(prevout_txid);
  }
  // Set last. If any step above throws, the flag stays false, so is_ready_to_be_used_by_wallet
  // reports false and upgrade() is still allowed.
  impl_->after_upgrade_done = true;
}

void WalletDB::load_plugins() const {
  const json::Value wallet_type = get("wallet_type");
  // Nothing happens without a string wallet_type or without an installed hook.
  if (!wallet_type.is_string()) return;
  if (auto load = hooks().load_plugin_for_type) load(wallet_type.as_string());
}

// ---- life

bool WalletDB::requires_split() const {
  std::lock_guard guard(lock());
  return impl_->requires_split;
}

bool WalletDB::requires_upgrade() const {
  std::lock_guard guard(lock());
  return impl_->requires_upgrade;
}

bool WalletDB::upgrade_done() const {
  std::lock_guard guard(lock());
  return impl_->upgrade_done;
}

bool WalletDB::is_ready_to_be_used_by_wallet() const {
  std::lock_guard guard(lock());
  // Ready needs both a final version and bound working maps. A manually loaded old document fails
  // on both.
  return !impl_->requires_upgrade && impl_->after_upgrade_done;
}

int WalletDB::get_seed_version() const {
  std::lock_guard guard(lock());
  return impl_->seed_version;
}

// Example "2of3": x1/ alone gives true; x1/ and x2/ give true; all three give false. x1/ with x3/
// but no x2/ gives false because of the gap.
bool WalletDB::check_unfinished_multisig() const {
  std::lock_guard guard(lock());
  const json::Value wallet_type = get("wallet_type");
  if (!wallet_type.is_string()) return false;
  const auto mt = multisig_type(wallet_type.as_string());
  if (!mt) return false;
  const int n = mt->second;
  const auto present = [&](int i) { return data()->contains("x" + std::to_string(i) + "/"); };
  if (!present(1)) return false;
  int first_missing = 0;
  for (int i = 2; i <= n; ++i) {
    if (!present(i)) {
      first_missing = i;
      break;
    }
  }
  if (first_missing == 0) return false;  // every cosigner is there
  // Any keystore after the first missing one means the gap is not a plain unfinished tail.
  for (int i = first_missing + 1; i <= n; ++i) {
    if (present(i)) return false;
  }
  return true;
}

std::optional<std::string> WalletDB::get_action() const {
  // Takes no document lock itself. The hook gets the whole database and uses its accessors.
  auto get_action = hooks().get_action;
  if (!get_action) return std::nullopt;
  return get_action(*this);
}

std::vector<SplitDocument> WalletDB::get_split_accounts() const {
  std::lock_guard guard(lock());
  // Works on a JSON snapshot of the whole document taken under the lock.
  return split_accounts_documents(data()->to_json().as_object());
}

std::vector<std::filesystem::path> WalletDB::split_accounts(const WalletStorage &storage,
                                                            const std::filesystem::path &root) const {
  std::lock_guard guard(lock());
  return write_split_wallets(data()->to_json().as_object(), storage, root);
}

std::shared_ptr<StoredDict> WalletDB::get_dict(std::string_view name) {
  std::lock_guard guard(lock());
  const std::string key(name);
  // A present non-map throws, as does a created entry that does not come back as a tracked map.
  if (auto d = data()->get_dict(key)) return d;
  if (!data()->contains(key)) {
    data()->set(key, json::Value(json::Object{}));
    if (auto d = data()->get_dict(key)) return d;
  }
  throw std::invalid_argument("the wallet document entry " + key + " is not a tracked map");
}

void WalletDB::set_keystore_encryption(bool enable) { put("use_encryption", json::Value(enable)); }

// ---- masternodes

json::Object WalletDB::get_protx_mns() const {
  json::Value mns = get("protx_mns", json::Object{});
  // A stored value that is not a map reads as an empty map.
  return mns.is_object() ? std::move(mns.as_object()) : json::Object{};
}

void WalletDB::put_protx_mns(const json::Value &mns) {
  // Refuses anything but a map, so get_protx_mns can rely on an object when one is stored.
  if (!mns.is_object()) throw std::invalid_argument("protx_mns must be a map");
  put("protx_mns", mns);
}

}  // namespace halvoren
