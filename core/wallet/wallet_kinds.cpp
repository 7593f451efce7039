// What each wallet kind does its own way: keystores, address indexes, scripts and keys.
#include <algorithm>

#include "core/foundations/address.h"
#include "core/foundations/wif.h"
#include "core/keys/bip32.h"
#include "core/wallet/wallet.h"
#include "core/wallet/wallet_internal.h"

namespace halvoren {

using namespace wallet_detail;

namespace {

// Every derivation in this file goes through this cast. A keystore that cannot derive public keys
// throws WalletFileException.
const MasterPublicKeyMixin &mpk_of(const KeyStore *ks) {
  auto *mpk = dynamic_cast<const MasterPublicKeyMixin *>(ks);
  if (!mpk) throw WalletFileException("keystore cannot derive public keys");
  return *mpk;
}

// "p2pkh" for the standard kind of extended key; the key's own kind otherwise.
std::string txin_type_of(const KeyStore &ks) {
  // An extended-key keystore whose node is "standard" maps to "p2pkh", other node kinds keep their
  // own name, and a keystore that is not an Xpub defaults to "p2pkh".
  if (auto *x = dynamic_cast<const Xpub *>(&ks)) {
    std::string xtype = x->get_bip32_node_for_xpub().xtype();
    return xtype == "standard" ? "p2pkh" : xtype;
  }
  return "p2pkh";
}

}  // namespace

// ---------------------------------------------------------------- Simple_Wallet

std::vector<KeyStore *> Simple_Wallet::get_keystores() const {
  // Zero or one keystore.
  if (!keystore_) return {};
  return {keystore_.get()};
}

// A wallet with no keystore counts as watching-only.
bool Simple_Wallet::is_watching_only() const { return !keystore_ || keystore_->is_watching_only(); }
bool Simple_Wallet::has_seed() const { return keystore_ && keystore_->has_seed(); }

// No public keys at this level; the deterministic subclass derives them.
std::vector<std::string> Simple_Wallet::get_public_keys(const std::string &) const { return {}; }

// Only the first key is used. An empty list makes at(0) throw std::out_of_range.
std::string Simple_Wallet::pubkeys_to_address(const std::vector<std::string> &pubkeys) const {
  return pubkey_to_address(txin_type_, pubkeys.at(0));
}

std::string Simple_Wallet::get_txin_type(const std::string &) const { return txin_type_; }

void Simple_Wallet::save_keystore() {
  if (keystore_) db().put("keystore", json::Value(keystore_->dump()));
}

// The password change runs on a copy, so the live keystore is untouched until update_password
// writes the returned record. The map is empty when there is no keystore, it cannot hold a
// password, or it is not a software keystore.
std::map<std::string, json::Object> Simple_Wallet::keystore_records_for_password(const Password &old_pw,
                                                                                 const Password &new_pw) const {
  std::map<std::string, json::Object> out;
  if (!keystore_ || !keystore_->may_have_password()) return out;
  auto copy = copy_keystore(*keystore_);
  auto *soft = dynamic_cast<Software_KeyStore *>(copy.get());
  if (!soft) return out;
  soft->update_password(old_pw, new_pw);
  out["keystore"] = soft->dump();
  return out;
}

// ---------------------------------------------------------------- Imported_Wallet

Imported_Wallet::Imported_Wallet(std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage,
                                 std::shared_ptr<const WalletConfigView> config)
    : Abstract_Wallet(std::move(db), std::move(storage), std::move(config)) {}

void Imported_Wallet::load_keystore() {
  // Reset first: a db without a keystore object leaves the pointer null, which is what makes the
  // wallet watching-only.
  keystore_.reset();
  if (db().get("keystore").is_object()) keystore_ = load_named_keystore(db(), "keystore");
}

bool Imported_Wallet::is_watching_only() const { return keystore_ == nullptr; }

std::vector<std::string> Imported_Wallet::get_addresses() const { return db().get_imported_addresses(); }

// Addresses that is_fuzo_ks_address accepts count as owned even though they have no imported
// record.
bool Imported_Wallet::is_mine(const std::string &address) const {
  return db().has_imported_address(address) || is_fuzo_ks_address(address);
}

// Slices like a sequence: negative bounds count from the end and are clamped to [0, n]. With 5
// addresses, start = -2 and no stop gives a = 3 and b = 5, the last two; start = 7 clamps to 5 and
// gives an empty list.
std::vector<std::string> Imported_Wallet::get_receiving_addresses(std::optional<int64_t> start,
                                                                  std::optional<int64_t> stop) const {
  auto all = get_addresses();
  const auto n = static_cast<int64_t>(all.size());
  auto clamp = [n](std::optional<int64_t> v, int64_t dflt) {
    int64_t x = v.value_or(dflt);
    if (x < 0) x += n;
    return std::clamp<int64_t>(x, 0, n);
  };
  const int64_t a = clamp(start, 0), b = clamp(stop, n);
  if (a >= b) return {};
  return {all.begin() + a, all.begin() + b};
}

// An imported address is indexed by its public key string. A watched address without a pubkey has
// no index.
std::optional<WalletAddressIndex> Imported_Wallet::get_address_index(const std::string &address) const {
  auto details = db().get_imported_address(address);
  if (!details) return std::nullopt;
  const json::Value *pubkey = details->find("pubkey");
  if (!pubkey || !pubkey->is_string()) return std::nullopt;
  return WalletAddressIndex(pubkey->as_string());
}

std::vector<std::string> Imported_Wallet::get_public_keys(const std::string &address) const {
  auto index = get_address_index(address);
  if (!index) return {};
  // The index built above always holds the string alternative.
  return {std::get<std::string>(*index)};
}

// "address" stands for an unknown or watch-only address and is checked for in add_input_sig_info.
std::string Imported_Wallet::get_txin_type(const std::string &address) const {
  auto details = db().get_imported_address(address);
  if (!details) return "address";
  const json::Value *type = details->find("type");
  return type && type->is_string() ? type->as_string() : "address";
}

std::string Imported_Wallet::create_new_address(bool) {
  throw HalvorenError("this wallet cannot generate new addresses");
}

// Watched addresses leave the input unchanged, p2pkh gets its single key and num_sig 1, and any
// other type throws.
void Imported_Wallet::add_input_sig_info(PartialTxInput &txin, const std::string &address, bool) const {
  const std::string type = get_txin_type(address);
  if (type == "address") return;  // watched: nothing to sign with
  if (type != "p2pkh")
    throw HalvorenError("Unexpected script type: " + type + ". Imported wallets are not implemented to handle this.");
  auto keys = get_public_keys(address);
  if (keys.empty()) return;
  txin.pubkeys = {bfh(keys[0])};
  txin.num_sig = 1;
}

// ---------------------------------------------------------------- Deterministic_Wallet

std::vector<std::string> Deterministic_Wallet::get_receiving_addresses(std::optional<int64_t> start,
                                                                       std::optional<int64_t> stop) const {
  return db().get_receiving_addresses(start, stop);
}

std::vector<std::string> Deterministic_Wallet::get_change_addresses(std::optional<int64_t> start,
                                                                    std::optional<int64_t> stop) const {
  return db().get_change_addresses(start, stop);
}

// Looks in the db first, then in ephemeral_, the addresses learned by learn_address_from_keys,
// read under the wallet lock.
std::optional<AddressIndex> Deterministic_Wallet::index_of(const std::string &address) const {
  if (auto index = db().get_address_index(address)) return index;
  std::lock_guard guard(lock);
  auto it = ephemeral_.find(address);
  if (it != ephemeral_.end()) return it->second;
  return std::nullopt;
}

// Only the db is consulted, so ephemeral addresses never count as change.
bool Deterministic_Wallet::is_change(const std::string &address) const {
  auto index = db().get_address_index(address);
  return index && index->for_change;
}

std::optional<WalletAddressIndex> Deterministic_Wallet::get_address_index(const std::string &address) const {
  auto index = db().get_address_index(address);
  if (!index) return std::nullopt;
  return WalletAddressIndex(*index);
}

// Change index 7 gives "m/1/7" and receiving index 3 gives "m/0/3". Unknown or ephemeral addresses
// give an empty string.
std::string Deterministic_Wallet::get_address_path_str(const std::string &address) const {
  auto index = db().get_address_index(address);
  if (!index) return {};
  return "m/" + std::to_string(index->for_change ? 1 : 0) + "/" + std::to_string(index->n);
}

std::string Deterministic_Wallet::derive_address(bool for_change, int64_t n) const {
  return pubkeys_to_address(derive_pubkeys(for_change, n));
}

// Only a branch/index alternative can be derived; a string alternative gives nullopt.
std::optional<std::string> Deterministic_Wallet::derive_address_at(const WalletAddressIndex &index) const {
  if (auto *i = std::get_if<AddressIndex>(&index)) return derive_address(i->for_change, i->n);
  return std::nullopt;
}

// Takes the last two path elements of each origin as branch and index, skipping branches above 1
// and hardened indexes. A path ending [..., 1, 5] derives change address 5. The first match is
// cached and returned, and derivation errors just move on to the next key.
std::optional<std::string> Deterministic_Wallet::learn_address_from_keys(const PubkeyPathMap &paths,
                                                                         const std::string &address) const {
  for (const auto &[pubkey, origin] : paths) {
    const auto &path = origin.second;
    if (path.size() < 2) continue;
    const uint32_t branch = path[path.size() - 2], n = path.back();
    if (branch > 1 || n >= 0x80000000u) continue;
    try {
      if (derive_address(branch == 1, n) != address) continue;
    } catch (const HalvorenError &) {
      continue;
    }
    std::lock_guard guard(lock);
    // Caching lets later index_of and get_public_keys calls resolve this address.
    ephemeral_[address] = AddressIndex{branch == 1, n};
    return address;
  }
  return std::nullopt;
}

// Appends one public key per keystore and records each key's origin under that key. The list is
// then sorted by bytes, with a shorter key first when it is a prefix of another, so callers get
// keys in a fixed order whatever the keystore order.
void Deterministic_Wallet::add_keys_and_paths(PubkeyPathMap &paths, std::vector<Bytes> &pubkeys,
                                              const AddressIndex &index, bool only_der_suffix) const {
  const Bip32Path suffix = suffix_of(index);
  for (KeyStore *ks : get_keystores()) {
    const MasterPublicKeyMixin &mpk = mpk_of(ks);
    // suffix_of gives branch then index, and these two are passed to derive_pubkey.
    Bytes pub = mpk.derive_pubkey(suffix[0], suffix[1]);
    auto [fp, path] = mpk.get_fp_and_derivation_to_be_used_in_partial_tx(suffix, only_der_suffix);
    paths[pub] = Bip32Origin(fp, path);
    pubkeys.push_back(std::move(pub));
  }
  // Byte by byte: g++ 12 at -O3 warns falsely about the memcmp of the default order.
  std::sort(pubkeys.begin(), pubkeys.end(), [](const Bytes &a, const Bytes &b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return a[i] < b[i];
    return a.size() < b.size();
  });
}

// The text path is parsed into uint32 steps. Only a software keystore can export; anything else is
// treated as watching-only.
std::string Deterministic_Wallet::export_private_key_for_path(const std::string &path, const Password &password) const {
  Bip32Path suffix = convert_bip32_path_to_list_of_uint32(path);
  auto *ks = dynamic_cast<Software_KeyStore *>(get_keystore());
  if (!ks) throw HalvorenError("This is a watching-only wallet");
  SecretKey key = ks->get_private_key(suffix, password);
  return serialize_privkey(key.secret, key.compressed, get_txin_type());
}

// ---------------------------------------------------------------- Simple_Deterministic_Wallet

void Simple_Deterministic_Wallet::load_keystore() {
  keystore_ = load_named_keystore(db(), "keystore");
  // Must run after the keystore loads, because the script type is read from it.
  txin_type_ = txin_type_of(*keystore_);
}

std::vector<std::string> Simple_Deterministic_Wallet::derive_pubkeys(bool for_change, int64_t n) const {
  // One hex public key, at branch 1 for change and 0 otherwise.
  return {bh2u(mpk_of(keystore_.get()).derive_pubkey(for_change ? 1 : 0, static_cast<uint32_t>(n)))};
}

// Goes through index_of, so learned ephemeral addresses resolve too.
std::vector<std::string> Simple_Deterministic_Wallet::get_public_keys(const std::string &address) const {
  auto index = index_of(address);
  if (!index) return {};
  return derive_pubkeys(index->for_change, index->n);
}

std::string Simple_Deterministic_Wallet::get_fingerprint() const { return get_master_public_key(); }

void Simple_Deterministic_Wallet::add_input_sig_info(PartialTxInput &txin, const std::string &address,
                                                     bool only_der_suffix) const {
  auto index = index_of(address);
  if (!index) return;
  // Cleared because add_keys_and_paths appends rather than replaces.
  txin.pubkeys.clear();
  add_keys_and_paths(txin.bip32_paths, txin.pubkeys, *index, only_der_suffix);
  txin.num_sig = 1;
}

Standard_Wallet::Standard_Wallet(std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage,
                                 std::shared_ptr<const WalletConfigView> config)
    : Abstract_Wallet(std::move(db), std::move(storage), std::move(config)) {}

// ---------------------------------------------------------------- Multisig_Wallet

Multisig_Wallet::Multisig_Wallet(std::shared_ptr<WalletDB> db, std::shared_ptr<WalletStorage> storage,
                                 std::shared_ptr<const WalletConfigView> config)
    : Abstract_Wallet(std::move(db), std::move(storage), std::move(config)) {
  // An unrecognised type fails in the constructor, before any keystore is loaded.
  auto mn = multisig_type(wallet_type());
  if (!mn) throw WalletFileException("Unknown wallet type: " + wallet_type());
  m_ = mn->first;
  n_ = mn->second;
}

void Multisig_Wallet::load_keystore() {
  std::map<std::string, std::unique_ptr<KeyStore>> loaded;
  // Loads keystores "x1/" to "xN/". keystores_ is replaced only after all loads succeed, so a
  // failing load leaves the previous set in place.
  for (int i = 1; i <= n_; ++i) {
    std::string name = "x";  // built in steps: g++ 12 warns falsely on "x" + text + "/" at -O3
    name += std::to_string(i);
    name += '/';
    loaded[name] = load_named_keystore(db(), name);
  }
  keystores_ = std::move(loaded);
  // The script type follows "x1/": a "p2pkh" keystore makes the wallet "p2sh", and any other kind
  // is used as it is.
  txin_type_ = txin_type_of(*keystores_.at("x1/")) == "p2pkh" ? "p2sh" : txin_type_of(*keystores_.at("x1/"));
}

void Multisig_Wallet::save_keystore() {
  for (const auto &[name, ks] : keystores_) db().put(name, json::Value(ks->dump()));
}

// Same copy-then-dump pattern as Simple_Wallet, with one record per software keystore that may
// hold a password.
std::map<std::string, json::Object> Multisig_Wallet::keystore_records_for_password(const Password &old_pw,
                                                                                   const Password &new_pw) const {
  std::map<std::string, json::Object> out;
  for (const auto &[name, ks] : keystores_) {
    if (!ks->may_have_password()) continue;
    auto copy = copy_keystore(*ks);
    auto *soft = dynamic_cast<Software_KeyStore *>(copy.get());
    if (!soft) continue;
    soft->update_password(old_pw, new_pw);
    out[name] = soft->dump();
  }
  return out;
}

std::vector<KeyStore *> Multisig_Wallet::get_keystores() const {
  std::vector<KeyStore *> out;
  // Order follows the map's key order, the string order of the names.
  for (const auto &[name, ks] : keystores_) out.push_back(ks.get());
  return out;
}

bool Multisig_Wallet::is_watching_only() const {
  // A wallet with no keystores counts as watching-only.
  return std::all_of(keystores_.begin(), keystores_.end(), [](const auto &e) { return e.second->is_watching_only(); });
}

// Whether the wallet has a seed depends on "x1/" alone.
bool Multisig_Wallet::has_seed() const { return keystores_.count("x1/") && keystores_.at("x1/")->has_seed(); }

// Keys come in name order, which is string order, so "x10/" comes before "x2/".
std::vector<std::string> Multisig_Wallet::derive_pubkeys(bool for_change, int64_t n) const {
  std::vector<std::string> out;
  for (const auto &[name, ks] : keystores_)
    out.push_back(bh2u(mpk_of(ks.get()).derive_pubkey(for_change ? 1 : 0, static_cast<uint32_t>(n))));
  return out;
}

std::vector<std::string> Multisig_Wallet::get_public_keys(const std::string &address) const {
  auto index = index_of(address);
  if (!index) return {};
  return derive_pubkeys(index->for_change, index->n);
}

// Sorting the hex keys makes the address independent of cosigner order.
std::string Multisig_Wallet::pubkeys_to_address(const std::vector<std::string> &pubkeys) const {
  std::vector<std::string> sorted = pubkeys;
  std::sort(sorted.begin(), sorted.end());
  return create_multisig(m_, sorted).address;
}

std::optional<std::string> Multisig_Wallet::get_redeem_script(const std::string &address) const {
  auto pubkeys = get_public_keys(address);
  if (pubkeys.empty()) return std::nullopt;
  // Sorted the same way as pubkeys_to_address, so the script matches the address.
  std::sort(pubkeys.begin(), pubkeys.end());
  return create_multisig(m_, pubkeys).redeem_script;
}

// The master keys are sorted before joining, so the same cosigners in any order give the same
// fingerprint.
std::string Multisig_Wallet::get_fingerprint() const {
  auto mpks = get_master_public_keys();
  std::sort(mpks.begin(), mpks.end());
  std::string out;
  for (const auto &k : mpks) out += k;
  return out;
}

std::string Multisig_Wallet::get_master_public_key() const {
  return mpk_of(keystores_.at("x1/").get()).get_master_public_key();
}

// Each extended-key keystore adds its serialised xpub with its root origin (empty suffix); other
// keystores are skipped.
std::vector<std::pair<Bytes, Bip32Origin>> Multisig_Wallet::cosigner_xpubs() const {
  std::vector<std::pair<Bytes, Bip32Origin>> out;
  for (const auto &[name, ks] : keystores_) {
    auto *x = dynamic_cast<const Xpub *>(ks.get());
    if (!x) continue;
    Bytes node = BIP32Node::from_xkey(x->get_xpub_to_be_used_in_partial_tx(false)).to_xpub_bytes();
    auto [fp, path] = x->get_fp_and_derivation_to_be_used_in_partial_tx({}, false);
    out.emplace_back(std::move(node), Bip32Origin(fp, path));
  }
  return out;
}

void Multisig_Wallet::add_input_sig_info(PartialTxInput &txin, const std::string &address, bool only_der_suffix) const {
  auto index = index_of(address);
  if (!index) return;
  txin.pubkeys.clear();
  add_keys_and_paths(txin.bip32_paths, txin.pubkeys, *index, only_der_suffix);
  std::vector<std::string> hex;
  for (const auto &p : txin.pubkeys) hex.push_back(bh2u(p));
  // The keys were already sorted by add_keys_and_paths and are converted to hex for
  // create_multisig. num_sig is m, the number of required signatures.
  txin.redeem_script = bfh(create_multisig(m_, hex).redeem_script);
  txin.num_sig = m_;
}

}  // namespace halvoren
