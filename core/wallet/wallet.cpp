/*
 * Builds wallets and runs their life: checking the document, loading, saving, and the process-wide
 * table that turns a stored "wallet_type" into a wallet kind. The constructor only checks the
 * document and configuration and loads the address lists; setup() then runs the loading steps in a
 * fixed order. The factory Wallet() sends multisig types straight to Multisig_Wallet and looks
 * every other type up in a registry. The registry is filled once with the built-in kinds, plug-ins
 * add to it, and one mutex guards it.
 */
#include "core/wallet/wallet.h"

#include <algorithm>
#include <mutex>

#include "core/foundations/address.h"
#include "core/wallet/wallet_internal.h"

namespace halvoren {

namespace {

// Runs inside the base initializer, so a missing or unready document throws WalletFileException
// before AddressSynchronizer is built from it.
std::shared_ptr<WalletDB> ready_document(std::shared_ptr<WalletDB> db) {
  if (!db || !db->is_ready_to_be_used_by_wallet())
    throw WalletFileException("storage not ready to be used by Abstract_Wallet");
  return db;
}

// `types` are the categories offered for creation, in the order they were registered;
// `constructors` maps a stored wallet_type to its builder.
struct Registry {
  std::mutex mutex;
  std::vector<std::string> types{"standard", "multisig", "imported"};
  std::map<std::string, WalletConstructor> constructors;
};

// Goes through make_wallet, so every wallet built from the registry has also been through setup().
template <class T>
WalletConstructor constructor_of() {
  return [](std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage,
            std::shared_ptr<const WalletConfigView> config) -> std::unique_ptr<Abstract_Wallet> {
    return make_wallet<T>(std::move(db), std::move(storage), std::move(config));
  };
}

// std::call_once fills the built-in builders exactly once, even when the first calls come from
// several threads. Documents typed "old" or "xpub" load as Standard_Wallet.
Registry &registry() {
  static Registry r;
  static std::once_flag filled;
  std::call_once(filled, [] {
    r.constructors["standard"] = constructor_of<Standard_Wallet>();
    r.constructors["old"] = constructor_of<Standard_Wallet>();
    r.constructors["xpub"] = constructor_of<Standard_Wallet>();
    r.constructors["imported"] = constructor_of<Imported_Wallet>();
  });
  return r;
}

}  // namespace

// A null configuration throws before any address is loaded; the addresses are loaded for the type
// stored in the document.
Abstract_Wallet::Abstract_Wallet(std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage,
                                 std::shared_ptr<const WalletConfigView> config)
    : AddressSynchronizer(ready_document(std::move(db))), storage_(std::move(storage)), config_(std::move(config)) {
  if (!config_) throw std::invalid_argument("a wallet needs a configuration");
  this->db().load_addresses(wallet_type());
}

Abstract_Wallet::~Abstract_Wallet() = default;

// "wallet_type" is written only when absent, so a stored type is never overwritten; paid-invoice
// scripts and unused change addresses are rebuilt after the history clean-up.
void Abstract_Wallet::setup() {
  load_keystore();
  check_first_address();
  load_and_cleanup();
  if (db().get("wallet_type").is_null()) db().put("wallet_type", json::Value(wallet_type()));
  rebuild_invoice_scripts();
  update_unused_change_addresses();
}

// Only the first receiving address is checked; a wallet with no addresses passes. For "abcdefgh"
// the message shows "abcde..gh (length: 8)".
void Abstract_Wallet::check_first_address() const {
  auto first = get_receiving_addresses(0, 1);
  if (first.empty() || is_address(first[0])) return;
  const std::string &a = first[0];
  throw WalletFileException("The addresses in this wallet are not Zuno addresses.\ne.g. " + a.substr(0, 5) + ".." +
                            (a.size() >= 2 ? a.substr(a.size() - 2) : a) +
                            " (length: " + std::to_string(a.size()) + ")");
}

// An empty string when the key is missing or not text.
std::string Abstract_Wallet::wallet_type() const {
  json::Value t = db().get("wallet_type");
  return t.is_string() ? t.as_string() : std::string();
}

// Acquisition prices use block times, so the cache is dropped only when some verification was
// actually undone.
std::set<std::string> Abstract_Wallet::undo_verifications(const ChainHeaderView &chain, int above_height) {
  std::set<std::string> undone = AddressSynchronizer::undo_verifications(chain, above_height);
  if (!undone.empty()) clear_coin_price_cache();
  return undone;
}

void Abstract_Wallet::start_network(std::shared_ptr<WalletNetworkView> network) {
  AddressSynchronizer::start_network(std::move(network));
}

// The keystore is saved when any keystore asks to be rewritten, and before the document is
// written, so both go out in the one write.
void Abstract_Wallet::stop() {
  AddressSynchronizer::stop();
  bool rewrite = false;
  for (KeyStore *ks : get_keystores()) rewrite = rewrite || ks->is_requesting_to_be_rewritten_to_wallet_file;
  if (rewrite) save_keystore();
  save_db();
}

// A wallet without storage keeps its document in memory only.
void Abstract_Wallet::save_db() {
  if (storage_) db().write(*storage_);
}

std::optional<std::filesystem::path> Abstract_Wallet::save_backup() {
  if (!storage_ || !storage_->file_exists()) return std::nullopt;
  return storage_->backup_old_version();
}

std::string Abstract_Wallet::basename() const { return storage_ ? storage_->basename() : "no name"; }

// The document is written each time the wallet reports it is up to date, not when it falls behind.
void Abstract_Wallet::set_up_to_date(bool up_to_date) {
  AddressSynchronizer::set_up_to_date(up_to_date);
  if (up_to_date) save_db();
}

std::vector<std::string> Abstract_Wallet::get_addresses() const {
  auto out = get_receiving_addresses();
  auto change = get_change_addresses();
  out.insert(out.end(), change.begin(), change.end());
  return out;
}

// An address counts as the wallet's if it has an index or belongs to the fuzo keystore.
bool Abstract_Wallet::is_mine(const std::string &address) const {
  return get_address_index(address).has_value() || is_fuzo_ks_address(address);
}

bool Abstract_Wallet::is_change(const std::string &) const { return false; }

std::string Abstract_Wallet::get_address_path_str(const std::string &) const { return {}; }

// nullptr when the kind has no keystore.
KeyStore *Abstract_Wallet::get_keystore() const {
  auto all = get_keystores();
  return all.empty() ? nullptr : all.front();
}

std::vector<KeyStore *> Abstract_Wallet::signing_keystores() const { return get_keystores(); }

std::string Abstract_Wallet::get_master_public_key() const {
  auto *mpk = dynamic_cast<const MasterPublicKeyMixin *>(get_keystore());
  return mpk ? mpk->get_master_public_key() : std::string();
}

std::vector<std::string> Abstract_Wallet::get_master_public_keys() const {
  std::vector<std::string> out;
  for (KeyStore *ks : get_keystores())
    if (auto *mpk = dynamic_cast<const MasterPublicKeyMixin *>(ks)) out.push_back(mpk->get_master_public_key());
  return out;
}

bool Abstract_Wallet::can_export() const {
  KeyStore *ks = get_keystore();
  return !is_watching_only() && dynamic_cast<const Software_KeyStore *>(ks) != nullptr;
}

int64_t Abstract_Wallet::relayfee() const { return halvoren::relayfee(); }
int64_t Abstract_Wallet::dust_threshold() const { return halvoren::dust_threshold(); }

// ---- factory

std::unique_ptr<Abstract_Wallet> Wallet(std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage,
                                        std::shared_ptr<const WalletConfigView> config) {
  // A null document gives an empty type, which ends in "Unknown wallet type: ".
  json::Value t = db ? db->get("wallet_type") : json::Value();
  const std::string type = t.is_string() ? t.as_string() : std::string();
  // Multisig types are settled here, before the registry is consulted.
  if (multisig_type(type)) return make_wallet<Multisig_Wallet>(std::move(db), std::move(storage), std::move(config));
  WalletConstructor ctor;
  {
    Registry &r = registry();
    std::lock_guard guard(r.mutex);
    auto it = r.constructors.find(type);
    if (it != r.constructors.end()) ctor = it->second;
  }
  if (!ctor) throw WalletFileException("Unknown wallet type: " + type);
  return ctor(std::move(db), std::move(storage), std::move(config));
}

std::vector<std::string> wallet_types() {
  Registry &r = registry();
  std::lock_guard guard(r.mutex);
  return r.types;
}

// A category already present is ignored, so the first registration keeps its place.
void register_wallet_type(const std::string &category) {
  Registry &r = registry();
  std::lock_guard guard(r.mutex);
  if (std::find(r.types.begin(), r.types.end(), category) == r.types.end()) r.types.push_back(category);
}

// Replaces any earlier builder for that type, built-in ones included.
void register_constructor(const std::string &wallet_type, WalletConstructor constructor) {
  Registry &r = registry();
  std::lock_guard guard(r.mutex);
  r.constructors[wallet_type] = std::move(constructor);
}

}  // namespace halvoren
