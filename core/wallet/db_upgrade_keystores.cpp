// Upgrade steps that turn the key material of old files into keystore records.
#include <set>
#include <stdexcept>

#include "core/foundations/address.h"
#include "core/foundations/bytes.h"
#include "core/foundations/ecc.h"
#include "core/foundations/errors.h"
#include "core/keys/bip32.h"
#include "core/wallet/db_upgrade.h"
#include "core/wallet/db_upgrade_steps.h"

namespace halvoren::db_upgrade_detail {

namespace {

bool is_hardware_type(std::string_view type) {
  return type == "trezor" || type == "keepkey" || type == "ledger" || type == "digitalbitbox" || type == "safe_t";
}

// A whole number of one or two digits in 1..15, else 0.
int small_count(std::string_view digits) {
  if (digits.empty() || digits.size() > 2 || digits[0] == '0') return 0;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n <= 15 ? n : 0;
}

// "2of3" and the like: 1 <= m <= n <= 15.
bool is_multisig_type(std::string_view type) {
  size_t of = type.find("of");
  if (of == std::string_view::npos) return false;
  int required = small_count(type.substr(0, of)), cosigners = small_count(type.substr(of + 2));
  return required >= 1 && cosigners >= required;
}

// "x1/" to "x15/".
bool is_cosigner_name(std::string_view name) {
  return name.size() >= 3 && name.front() == 'x' && name.back() == '/' &&
         small_count(name.substr(1, name.size() - 2)) > 0;
}

std::string p2pkh_of_pubkey(const std::string &pubkey_hex) {
  if (!is_hex_str(pubkey_hex) || !ECPubkey::is_pubkey_bytes(bfh(pubkey_hex)))
    malformed("imported key " + pubkey_hex + " is not a public key");
  return pubkey_to_address("p2pkh", pubkey_hex);
}

// The keypairs of a standard wallet whose keystore holds imported keys, else nullptr.
const json::Object *imported_keypairs_of_standard_wallet(const json::Object &doc) {
  if (find_text(doc, "wallet_type", "\"wallet_type\"") != "standard") return nullptr;
  const json::Object *keystore = find_map(doc, "keystore", "\"keystore\"");
  if (!keystore || find_text(*keystore, "type", "the keystore type") != "imported") return nullptr;
  const json::Object *keypairs = find_map(*keystore, "keypairs", "the keypairs of the keystore");
  static const json::Object none;
  return keypairs ? keypairs : &none;
}

json::Value text_or_null(const std::optional<std::string> &text) { return text ? json::Value(*text) : json::Value(); }

std::string required_xpub(const json::Object *xpubs, const std::string &name) {
  std::optional<std::string> xpub = xpubs ? find_text(*xpubs, name, "master public key " + name) : std::nullopt;
  if (!xpub) malformed("missing master public key " + name);
  return *xpub;
}

}  // namespace

void convert_imported(json::Object &doc) {
  const json::Object *accounts = find_map(doc, "accounts", "\"accounts\"");
  const json::Object *account = accounts ? find_map(*accounts, "/x", "the imported account") : nullptr;
  const json::Object *imported = account ? find_map(*account, "imported", "the imported keys") : nullptr;
  if (!imported || imported->empty()) return;
  json::Array addresses;
  json::Object keypairs;
  for (const auto &[address, entry] : *imported) {
    // [pubkey, private key]; a watched address may have neither.
    if (!entry.is_array() || entry.size() != 2 || !(entry.at(0).is_string() || entry.at(0).is_null()) ||
        !(entry.at(1).is_string() || entry.at(1).is_null()) || (entry.at(1).truthy() && !entry.at(0).is_string()))
      malformed("imported entry of " + address + " is not [pubkey, private key]");
    if (entry.at(1).truthy()) keypairs.set(entry.at(0).as_string(), entry.at(1));
    else addresses.push_back(address);
  }
  if (!addresses.empty() && !keypairs.empty()) throw WalletFileException("mixed addresses and privkeys");
  if (!addresses.empty()) {
    doc.set("addresses", std::move(addresses));
  } else if (!keypairs.empty()) {
    doc.set("wallet_type", "standard");
    doc.set("key_type", "imported");
    doc.set("keypairs", std::move(keypairs));
  } else {
    throw WalletFileException("no addresses or privkeys");
  }
  doc.erase("accounts");
}

void convert_wallet_type(json::Object &doc) {
  std::string wallet_type = find_text(doc, "wallet_type", "\"wallet_type\"").value_or("");
  if (wallet_type == "btchip") wallet_type = "ledger";
  if (get_or_null(doc, "keystore").truthy() || get_or_null(doc, "x1/").truthy() || wallet_type == "imported") return;
  if (requires_split(doc)) throw WalletFileException("This wallet has multiple accounts and must be split");

  int seed_version = get_seed_version(doc);
  std::optional<std::string> seed = find_text(doc, "seed", "\"seed\"");
  const json::Object *xpubs = find_map(doc, "master_public_keys", "\"master_public_keys\"");
  static const json::Object no_xprvs;
  const json::Object *xprvs = find_map(doc, "master_private_keys", "\"master_private_keys\"");
  if (!xprvs) xprvs = &no_xprvs;
  auto xprv = [&](const std::string &name) {
    return text_or_null(find_text(*xprvs, name, "master private key " + name));
  };

  if (seed_version == OLD_SEED_VERSION || wallet_type == "old") {
    std::optional<std::string> mpk = find_text(doc, "master_public_key", "\"master_public_key\"");
    if (!mpk) malformed("missing master public key of an old wallet");
    doc.set("wallet_type", "standard");
    doc.set("keystore", json::Object{{"type", "old"}, {"seed", text_or_null(seed)}, {"mpk", *mpk}});
  } else if (find_text(doc, "key_type", "\"key_type\"") == "imported") {
    const json::Object *keypairs = find_map(doc, "keypairs", "\"keypairs\"");
    if (!keypairs) malformed("missing keypairs of an imported wallet");
    json::Object keystore{{"type", "imported"}, {"keypairs", *keypairs}};
    doc.set("wallet_type", "standard");
    doc.set("keystore", std::move(keystore));
  } else if (wallet_type == "xpub" || wallet_type == "standard") {
    json::Object keystore{{"type", "bip32"}, {"xpub", required_xpub(xpubs, "x/")}, {"xprv", xprv("x/")},
                          {"seed", text_or_null(seed)}};
    doc.set("wallet_type", "standard");
    doc.set("keystore", std::move(keystore));
  } else if (wallet_type == "bip44") {
    json::Object keystore{{"type", "bip32"}, {"xpub", required_xpub(xpubs, "x/0'")}, {"xprv", xprv("x/0'")}};
    doc.set("wallet_type", "standard");
    doc.set("keystore", std::move(keystore));
  } else if (is_hardware_type(wallet_type)) {
    std::string derivation = find_text(doc, "derivation", "\"derivation\"").value_or(bip44_derivation(0));
    json::Object keystore{{"type", "hardware"}, {"hw_type", wallet_type}, {"xpub", required_xpub(xpubs, "x/0'")},
                          {"derivation", derivation}};
    doc.set("wallet_type", "standard");
    doc.set("keystore", std::move(keystore));
  } else if (is_multisig_type(wallet_type)) {
    if (!xpubs) malformed("missing master public keys of a multisignature wallet");
    json::Object cosigners;
    for (const auto &[name, xpub] : *xpubs) {
      if (!is_cosigner_name(name)) malformed("unexpected cosigner key name " + name);
      json::Object keystore{{"type", "bip32"}, {"xpub", required_xpub(xpubs, name)}, {"xprv", xprv(name)}};
      if (name == "x1/" && seed && !seed->empty()) keystore.set("seed", *seed);
      cosigners.set(name, std::move(keystore));
    }
    for (auto &[name, keystore] : cosigners) doc.set(name, std::move(keystore));
  } else {
    throw WalletFileException("Unable to tell wallet type. Is this even a wallet file?");
  }
  for (const char *junk : {"master_public_key", "master_public_keys", "master_private_keys", "derivation", "seed",
                           "keypairs", "key_type"})
    doc.erase(junk);
}

void convert_imported_addresses_13(json::Object &doc) {
  const json::Object *keypairs = imported_keypairs_of_standard_wallet(doc);
  if (!keypairs) return;
  json::Array receiving;
  for (const auto &[pubkey, secret] : *keypairs) receiving.push_back(p2pkh_of_pubkey(pubkey));
  doc.set("addresses", json::Object{{"change", json::Array{}}, {"receiving", std::move(receiving)}});
  doc.erase("pubkeys");
}

void convert_imported_wallet_14(json::Object &doc) {
  if (find_text(doc, "wallet_type", "\"wallet_type\"") == "imported") {
    json::Value *addresses = doc.find("addresses");
    if (addresses && addresses->is_array()) {
      json::Object by_address;
      for (const json::Value &a : addresses->as_array()) {
        if (!a.is_string()) malformed("an imported address is not text");
        by_address.set(a.as_string(), nullptr);
      }
      *addresses = std::move(by_address);
    }
    return;
  }
  const json::Object *keypairs = imported_keypairs_of_standard_wallet(doc);
  if (!keypairs) return;
  const json::Object *lists = find_map(doc, "addresses", "\"addresses\"");
  const json::Value *receiving = lists ? lists->find("receiving") : nullptr;
  if (!receiving || !receiving->is_array()) malformed("imported keys without their list of addresses");
  std::set<std::string> listed;
  for (const json::Value &a : receiving->as_array()) {
    if (!a.is_string()) malformed("an address is not text");
    listed.insert(a.as_string());
  }
  if (listed.size() != keypairs->size()) malformed("imported keys and their addresses differ in number");
  json::Object by_address;
  for (const auto &[pubkey, secret] : *keypairs) {
    std::string address = p2pkh_of_pubkey(pubkey);
    if (!listed.count(address)) malformed("the address of imported key " + pubkey + " is not listed");
    by_address.set(address, json::Object{{"pubkey", pubkey}, {"redeem_script", nullptr}, {"type", "p2pkh"}});
  }
  doc.set("addresses", std::move(by_address));
  doc.erase("pubkeys");
  doc.set("wallet_type", "imported");
}

void add_key_origins_20(json::Object &doc) {
  std::vector<std::string> names{"keystore", "fuzo_keystore"};
  for (int i = 1; i <= 15; ++i) names.push_back("x" + std::to_string(i) + "/");
  for (const std::string &name : names) {
    json::Object *ks = find_map(doc, name, "keystore " + name);
    if (!ks) continue;
    std::optional<std::string> xpub = find_text(*ks, "xpub", "the xpub of keystore " + name);
    if (!xpub) continue;
    std::pair<std::optional<std::string>, std::optional<std::string>> origin;  // (fingerprint, prefix)
    try {
      origin = root_fp_and_der_prefix_from_xkey(*xpub);
    } catch (const std::exception &) {
      malformed("the xpub of keystore " + name + " cannot be read");
    }
    if (!find_text(*ks, "derivation", "the derivation of keystore " + name))
      ks->set("derivation", text_or_null(origin.second));
    json::Value fingerprint = text_or_null(origin.first);
    if (const json::Value *xfp = ks->find("ckcc_xfp"); xfp && !xfp->is_null()) {
      if (!xfp->is_int() || xfp->as_int() < 0 || xfp->as_int() > 0xFFFFFFFFLL)
        malformed("ckcc_xfp of keystore " + name + " is not a 32-bit number");
      fingerprint = int_to_hex(xfp->as_int(), 4);  // little-endian, as the device reports it
    }
    ks->set("root_fingerprint", std::move(fingerprint));
    ks->erase("ckcc_xfp");
  }
}

}  // namespace halvoren::db_upgrade_detail
