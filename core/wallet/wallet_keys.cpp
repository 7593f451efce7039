// Passwords, private-key export and import, imported addresses.
#include <algorithm>

#include "core/foundations/address.h"
#include "core/foundations/wif.h"
#include "core/wallet/wallet.h"
#include "core/wallet/wallet_internal.h"

namespace halvoren {

using namespace wallet_detail;

// ---------------------------------------------------------------- passwords

bool Abstract_Wallet::has_keystore_encryption() const { return db().get("use_encryption", false).truthy(); }

// Storage counts as encrypted only when a storage object exists and reports itself encrypted, so a
// wallet without storage is never storage-encrypted.
bool Abstract_Wallet::has_storage_encryption() const { return storage_ && storage_->is_encrypted(); }

// Either layer being encrypted means the wallet has a password, and update_password then refuses
// an absent old password.
bool Abstract_Wallet::has_password() const { return has_keystore_encryption() || has_storage_encryption(); }

// True if at least one keystore may hold a password. With no keystores it is false, so
// update_password records use_encryption as false even when the new password is non-empty.
bool Abstract_Wallet::can_have_keystore_encryption() const {
  auto all = get_keystores();
  return std::any_of(all.begin(), all.end(), [](KeyStore *ks) { return ks->may_have_password(); });
}

// Only a single-signer wallet whose keystore is of type "hardware" gets XPUB_PASSWORD. Any wallet
// type that multisig_type recognises, and every other keystore, gets USER_PASSWORD.
StorageEncryptionVersion Abstract_Wallet::get_available_storage_encryption_version() const {
  if (!multisig_type(wallet_type())) {
    KeyStore *ks = get_keystore();
    if (ks && ks->type() == "hardware") return StorageEncryptionVersion::XPUB_PASSWORD;
  }
  return StorageEncryptionVersion::USER_PASSWORD;
}

// Returns nothing. A wrong password shows up only as an exception from a keystore or storage
// check. Keystores that are not software keystores, or cannot have a password, are skipped, and
// storage is checked with an empty string when no password is given.
void Abstract_Wallet::check_password(const Password &password) const {
  if (has_keystore_encryption())
    for (KeyStore *ks : get_keystores())
      if (ks->may_have_password())
        if (auto *soft = dynamic_cast<const Software_KeyStore *>(ks)) soft->check_password(password);
  if (has_storage_encryption()) storage_->check_password(password.value_or(""));
}

// Works in two phases. New keystore records are built on copies before anything is written. Then,
// under the db lock, storage, records, flag and managers are updated, and any exception rolls all
// of it back through restore before being rethrown.
void Abstract_Wallet::update_password(const Password &old_pw, const Password &new_pw, bool encrypt_storage) {
  // An absent old password is refused up front whenever either layer is encrypted.
  if (!old_pw && has_password()) throw InvalidPassword();
  check_password(old_pw);
  // Everything that can fail is prepared first, on copies.
  std::map<std::string, json::Object> records = keystore_records_for_password(old_pw, new_pw);
  // Captured before any write, because has_password changes once the new password is applied. It
  // is true only when going from no password to a non-empty one.
  const bool first_password = !has_password() && new_pw && !new_pw->empty();
  // An empty new password counts as removing encryption: new_pw = "" gives use_encryption false
  // and first_password false.
  const bool use_encryption = new_pw && !new_pw->empty() && can_have_keystore_encryption();
  const StorageEncryptionVersion new_version =
      encrypt_storage ? get_available_storage_encryption_version() : StorageEncryptionVersion::PLAINTEXT;

  // The db lock covers both the snapshot and the writes, so restore puts back exactly the values
  // that were replaced.
  std::lock_guard guard(db().lock());
  std::map<std::string, json::Value> old_records;
  // Only the records that will be overwritten are saved, keyed by the same names.
  for (const auto &[name, record] : records) old_records[name] = db().get(name);
  const json::Value old_use_encryption = db().get("use_encryption");
  // old_version is set only when storage exists; restore dereferences it under the same condition.
  const std::optional<StorageEncryptionVersion> old_version =
      storage_ ? std::optional(storage_->get_encryption_version()) : std::nullopt;

  // The rollback reloads the keystores last, so the keystore objects in memory are rebuilt from
  // the restored records.
  auto restore = [&] {
    for (const auto &[name, record] : old_records) db().put(name, record);
    db().put("use_encryption", old_use_encryption);
    if (storage_) {
      // Storage that was plaintext has its password cleared; otherwise the old password (empty if
      // absent) is reapplied with the old version.
      if (*old_version == StorageEncryptionVersion::PLAINTEXT) storage_->set_password(std::nullopt);
      else storage_->set_password(old_pw.value_or(""), *old_version);
    }
    reload_keystores();
  };
  try {
    if (storage_) storage_->set_password(new_pw ? std::optional<std::string_view>(*new_pw) : std::nullopt, new_version);
    for (const auto &[name, record] : records) db().put(name, json::Value(record));
    // Reloading right after the records are written rebuilds the keystore objects with the new
    // password before the managers are updated.
    reload_keystores();
    db().set_keystore_encryption(use_encryption);
    // Mixing steps run only when mixing is enabled. on_first_password uses the flag computed
    // before the write phase.
    if (mixing_manager().enabled()) {
      if (first_password) mixing_manager().on_first_password();
      if (mixing_manager().has_fuzo_keystore()) mixing_manager().update_keystore_password(old_pw, new_pw);
    }
    masternode_manager().update_password(old_pw, new_pw);
    db().set_modified(true);
    // A failure while saving also rolls back through the catch below.
    save_db();
  } catch (...) {
    restore();
    throw;
  }
}

// Only a deterministic keystore has seed words; any other keystore, or none, throws.
std::string Abstract_Wallet::get_seed(const Password &password) const {
  auto *ks = dynamic_cast<const Deterministic_KeyStore *>(get_keystore());
  if (!ks) throw HalvorenError("This wallet has no seed words");
  return ks->get_seed(password);
}

// ---------------------------------------------------------------- private keys

std::string Abstract_Wallet::export_private_key(const std::string &address, const Password &password) const {
  // The checks run in order: watching-only, address syntax, ownership, then index and keystore. An
  // owned address whose keystore is not a software keystore still reports "Address not in wallet".
  if (is_watching_only()) throw HalvorenError("This is a watching-only wallet");
  if (!is_address(address)) throw HalvorenError("Invalid Zuno address: " + address);
  if (!is_mine(address)) throw HalvorenError("Address not in wallet. " + address);
  auto index = get_address_index(address);
  auto *ks = dynamic_cast<const Software_KeyStore *>(get_keystore());
  if (!index || !ks) throw HalvorenError("Address not in wallet. " + address);
  KeyDerivation derivation;
  // A deterministic index is turned into a path suffix; a string index (an imported public key) is
  // passed to the keystore as it is.
  if (auto *i = std::get_if<AddressIndex>(&*index)) derivation = suffix_of(*i);
  else derivation = std::get<std::string>(*index);
  SecretKey key = ks->get_private_key(derivation, password);
  // The script type written into the exported key comes from this address's txin type.
  return serialize_privkey(key.secret, key.compressed, get_txin_type(address));
}

// Base behaviour for wallets without derivation paths; Deterministic_Wallet provides the working
// version.
std::string Abstract_Wallet::export_private_key_for_path(const std::string &, const Password &) const {
  throw HalvorenError("this wallet is not deterministic");
}

std::pair<std::vector<std::string>, std::vector<std::pair<std::string, std::string>>>
Abstract_Wallet::import_private_keys(const std::vector<std::string> &, const Password &, bool) {
  throw HalvorenError("this wallet cannot import private keys");
}

// Wraps the batch import for one key. It returns the first imported address, otherwise throws the
// first failure reason, or a generic message when both lists are empty.
std::string Abstract_Wallet::import_private_key(const std::string &key, const Password &password) {
  auto [good, bad] = import_private_keys({key}, password);
  if (!good.empty()) return good.front();
  throw HalvorenError(bad.empty() ? std::string("invalid private key") : bad.front().second);
}

std::pair<std::vector<std::string>, std::vector<std::pair<std::string, std::string>>>
Imported_Wallet::import_private_keys(const std::vector<std::string> &keys, const Password &password,
                                     bool write_to_disk) {
  // A watching-only imported wallet has no Imported_KeyStore and refuses at once.
  auto *ks = dynamic_cast<Imported_KeyStore *>(keystore_.get());
  if (!ks) throw HalvorenError("this wallet cannot import private keys");
  std::vector<std::string> good;
  std::vector<std::pair<std::string, std::string>> bad;
  // Each key is handled on its own, and a malformed key is recorded in bad without stopping the
  // rest. Exceptions from import_privkey are not caught here and leave the loop.
  for (const auto &key : keys) {
    std::string type;
    try {
      type = deserialize_privkey(key).txin_type;
    } catch (const HalvorenError &e) {
      bad.emplace_back(key, std::string("invalid private key") + ": " + e.what());
      continue;
    }
    // Only p2pkh keys are accepted; other script types are reported back with their type name.
    if (type != "p2pkh") {
      bad.emplace_back(key, std::string("not implemented type") + ": " + type);
      continue;
    }
    auto [txin_type, pubkey] = ks->import_privkey(key, password);
    const std::string address = pubkey_to_address(txin_type, pubkey);
    // Storing type and pubkey lets get_txin_type and get_address_index read them back for this
    // address.
    json::Object details;
    details.set("type", txin_type);
    details.set("pubkey", pubkey);
    db().add_imported_address(address, details);
    add_address(address);
    good.push_back(address);
  }
  // The keystore is always written into the db; write_to_disk decides only whether the db is saved
  // to disk.
  save_keystore();
  if (write_to_disk) save_db();
  return {good, bad};
}

// ---------------------------------------------------------------- imported addresses

std::vector<std::string> Abstract_Wallet::import_addresses(const std::vector<std::string> &,
                                                           std::vector<std::pair<std::string, std::string>> *, bool) {
  throw HalvorenError("this wallet cannot import addresses");
}

// Same single-item wrapper as import_private_key, with "invalid address" as the fallback message.
std::string Abstract_Wallet::import_address(const std::string &address) {
  std::vector<std::pair<std::string, std::string>> bad;
  auto good = import_addresses({address}, &bad);
  if (!good.empty()) return good.front();
  throw HalvorenError(bad.empty() ? std::string("invalid address") : bad.front().second);
}

void Abstract_Wallet::delete_address(const std::string &) { throw HalvorenError("this wallet cannot delete addresses"); }

std::vector<std::string> Imported_Wallet::import_addresses(const std::vector<std::string> &addresses,
                                                           std::vector<std::pair<std::string, std::string>> *bad,
                                                           bool write_to_disk) {
  std::vector<std::string> good;
  // Duplicates inside one call are caught too: the first copy is added to the db, so the second is
  // reported as already in the wallet. When bad is null, reasons are dropped.
  for (const auto &address : addresses) {
    if (!is_address(address)) {
      if (bad) bad->emplace_back(address, "invalid address");
      continue;
    }
    if (db().has_imported_address(address)) {
      if (bad) bad->emplace_back(address, "address already in wallet");
      continue;
    }
    // Empty details mark a watched address, so get_txin_type gives "address" and
    // add_input_sig_info adds no keys for it.
    db().add_imported_address(address, json::Object());
    add_address(address);
    good.push_back(address);
  }
  if (write_to_disk) save_db();
  return good;
}

void Imported_Wallet::delete_address(const std::string &address) {
  // An address that is not an imported record is ignored silently. Deleting the only remaining
  // address is refused.
  if (!db().has_imported_address(address)) return;
  if (get_addresses().size() <= 1) throw HalvorenError("cannot delete last remaining address from wallet");
  // Read before the record is removed, since the public key comes from that record.
  const std::vector<std::string> pubkeys = get_public_keys(address);
  {
    // The wallet lock is taken before the transaction lock.
    std::lock_guard g1(lock);
    std::lock_guard g2(transaction_lock);
    // Keeps only transactions seen in no other address. If A's history is {t1, t2} and B's is
    // {t2}, deleting A removes only t1.
    std::set<std::string> only_here;
    for (const auto &entry : get_address_history(address)) only_here.insert(entry.txid);
    for (const auto &other : get_addresses()) {
      if (other == address) continue;
      for (const auto &entry : get_address_history(other)) only_here.erase(entry.txid);
    }
    for (const auto &txid : only_here) remove_transaction(txid);
    db().remove_addr_history(address);
    set_label(address, "");
    if (auto requests = db().get_dict("payment_requests")) requests->erase(address);
    // Unfreezing must come before the record is removed, because set_frozen_state_of_addresses
    // does nothing for an address that is no longer is_mine.
    set_frozen_state_of_addresses({address}, false);
    db().remove_imported_address(address);
  }
  // The key leaves the keystore only when no remaining address has the same first public key.
  if (!pubkeys.empty()) {
    const std::string &pubkey = pubkeys.front();
    bool still_used = false;
    for (const auto &other : get_addresses()) {
      auto keys = get_public_keys(other);
      if (!keys.empty() && keys.front() == pubkey) still_used = true;
    }
    if (!still_used) {
      if (auto *ks = dynamic_cast<Imported_KeyStore *>(keystore_.get())) {
        ks->delete_imported_key(pubkey);
        save_keystore();
      }
    }
  }
  save_db();
}

}  // namespace halvoren
