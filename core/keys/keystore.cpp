#include "core/keys/keystore.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <secp256k1.h>

#include <algorithm>
#include <cstring>

#include "core/foundations/address.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/ecc.h"
#include "core/foundations/hash.h"
#include "core/foundations/pw_encode.h"
#include "core/foundations/wif.h"
#include "core/keys/bip39.h"
#include "core/keys/mnemonic.h"
#include "core/foundations/logging.h"

namespace halvoren {

namespace {

const Logger &hw_logger() {
  static const Logger l = get_logger("keystore.Hardware_KeyStore");
  return l;
}

// Holds a decoded secret text and wipes it on every way out.
struct SecretText {
  std::string text;
  ~SecretText() { wipe(text); }
};

std::optional<std::string> opt_text(const json::Object &record, std::string_view key) {
  const json::Value *v = record.find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw WalletFileException("keystore member is not text: " + std::string(key));
  return v->as_string();
}

std::string text_or_empty(const json::Object &record, std::string_view key) { return opt_text(record, key).value_or(""); }

json::Value opt_value(const std::optional<std::string> &s) { return s ? json::Value(*s) : json::Value(); }

// An empty new password means none.
Password effective(const Password &p) {
  if (!p || p->empty()) return std::nullopt;
  return p;
}

bool path_starts_with(const Bip32Path &path, const Bip32Path &prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

const Bip32Path *as_path(const KeyDerivation &d) { return std::get_if<Bip32Path>(&d); }

Bytes sha256_raw(const Bytes &data) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

}  // namespace

// ---- KeyStore ------------------------------------------------------------------------

std::vector<KeyStore::TxKey> KeyStore::get_tx_derivations(const SignableTransaction &tx) const {
  std::vector<TxKey> out;
  for (size_t i = 0; i < tx.num_inputs(); ++i) {
    const SignableTxInput &txin = tx.input(i);
    if (txin.is_complete()) continue;
    for (const auto &[pubkey, origin] : txin.bip32_paths()) {
      if (txin.has_signature_from(pubkey)) continue;
      if (auto d = get_pubkey_derivation(pubkey, txin)) out.push_back({i, pubkey, *d});
    }
  }
  return out;
}

bool KeyStore::can_sign(const SignableTransaction &tx, bool ignore_watching_only) const {
  if (is_watching_only() && !ignore_watching_only) return false;
  return !get_tx_derivations(tx).empty();
}

bool KeyStore::can_sign_txin(const SignableTxInput &txin, bool ignore_watching_only) const {
  if (is_watching_only() && !ignore_watching_only) return false;
  if (txin.is_complete()) return false;
  for (const auto &[pubkey, origin] : txin.bip32_paths())
    if (!txin.has_signature_from(pubkey) && get_pubkey_derivation(pubkey, txin)) return true;
  return false;
}

std::optional<std::pair<Bytes, Bip32Path>> KeyStore::find_my_pubkey_in_txinout(const TxInOutKeys &txinout,
                                                                               bool only_der_suffix) const {
  for (const auto &[pubkey, origin] : txinout.bip32_paths()) {
    auto d = get_pubkey_derivation(pubkey, txinout, only_der_suffix);
    if (d && as_path(*d)) return std::make_pair(pubkey, *as_path(*d));
  }
  return std::nullopt;
}

// ---- Software_KeyStore ---------------------------------------------------------------

void Software_KeyStore::load_pw_hash_version(const json::Object &record) {
  const json::Value *v = record.find("pw_hash_version");
  int version = (v && !v->is_null()) ? static_cast<int>(v->as_int()) : 1;
  bool supported = std::find(std::begin(SUPPORTED_PW_HASH_VERSIONS), std::end(SUPPORTED_PW_HASH_VERSIONS), version) !=
                   std::end(SUPPORTED_PW_HASH_VERSIONS);
  bool known = std::find(std::begin(KNOWN_PW_HASH_VERSIONS), std::end(KNOWN_PW_HASH_VERSIONS), version) !=
               std::end(KNOWN_PW_HASH_VERSIONS);
  if (!known) throw UnexpectedPasswordHashVersion(version);
  if (!supported) throw UnsupportedPasswordHashVersion(version);
  pw_hash_version_ = version;
}

Bytes Software_KeyStore::sign_digest(const KeyDerivation &sequence, const Bytes &digest, const Password &password) {
  SecretKey key = get_private_key(sequence, password);
  return ECPrivkey(key.secret).sign_digest(digest, key.compressed);
}

Bytes Software_KeyStore::sign_message(const KeyDerivation &sequence, std::string_view message,
                                      const Password &password) {
  SecretKey key = get_private_key(sequence, password);
  return ECPrivkey(key.secret).sign_message(message, key.compressed);
}

Bytes Software_KeyStore::decrypt_message(const KeyDerivation &sequence, std::string_view envelope,
                                         const Password &password) {
  SecretKey key = get_private_key(sequence, password);
  return ECPrivkey(key.secret).decrypt_message(envelope);
}

void Software_KeyStore::sign_transaction(SignableTransaction &tx, const Password &password) {
  if (is_watching_only()) return;
  check_password(password);
  std::vector<TxKey> keys = get_tx_derivations(tx);
  for (const TxKey &k : keys) {
    SecretKey key = get_private_key(k.derivation, password);
    ECPrivkey priv(key.secret);
    if (priv.get_public_key_bytes(key.compressed) != k.pubkey) continue;  // never sign with another key
    tx.add_signature(k.input, k.pubkey, priv.sign_transaction(tx.preimage_digest(k.input)));
  }
}

// ---- Imported_KeyStore ----------------------------------------------------------------

Imported_KeyStore::Imported_KeyStore(const json::Object &record) {
  load_pw_hash_version(record);
  if (const json::Value *kp = record.find("keypairs"); kp && kp->is_object())
    for (const auto &[pub, enc] : kp->as_object()) keypairs_[pub] = enc.as_string();
}

json::Object Imported_KeyStore::dump() const {
  json::Object kp;
  for (const auto &[pub, enc] : keypairs_) kp.set(pub, enc);
  return json::Object{{"type", type()}, {"keypairs", std::move(kp)}, {"pw_hash_version", pw_hash_version_}};
}

std::pair<std::string, std::string> Imported_KeyStore::import_privkey(std::string_view text,
                                                                      const Password &password) {
  DeserializedPrivkey key = deserialize_privkey(text);
  std::string pubkey = ECPrivkey(key.secret).get_public_key_hex(key.compressed);
  SecretText wif{serialize_privkey(key.secret, key.compressed, key.txin_type, true)};
  keypairs_[pubkey] = pw_encode(wif.text, effective(password), pw_hash_version_);
  return {key.txin_type, pubkey};
}

void Imported_KeyStore::delete_imported_key(const std::string &pubkey_hex) { keypairs_.erase(pubkey_hex); }

SecretKey Imported_KeyStore::get_private_key(const KeyDerivation &sequence, const Password &password) const {
  const std::string *pubkey = std::get_if<std::string>(&sequence);
  if (!pubkey) throw BitcoinException("imported keys are found by public key");
  auto it = keypairs_.find(*pubkey);
  if (it == keypairs_.end()) throw BitcoinException("key not in this keystore");
  SecretText wif{pw_decode(it->second, password, pw_hash_version_)};
  std::optional<DeserializedPrivkey> key;
  try {
    key.emplace(deserialize_privkey(wif.text));
  } catch (const std::exception &) {
    throw InvalidPassword();
  }
  if (ECPrivkey(key->secret).get_public_key_hex(key->compressed) != *pubkey) throw InvalidPassword();
  return SecretKey(key->secret, key->compressed);
}

void Imported_KeyStore::check_password(const Password &password) const {
  if (keypairs_.empty()) return;
  get_private_key(keypairs_.begin()->first, password);
}

void Imported_KeyStore::update_password(const Password &old_password, const Password &new_password) {
  check_password(old_password);
  Password pw = effective(new_password);
  std::map<std::string, std::string> updated;
  for (const auto &[pub, enc] : keypairs_) {
    SecretText wif{pw_decode(enc, old_password, pw_hash_version_)};
    updated[pub] = pw_encode(wif.text, pw, PW_HASH_VERSION_LATEST);
  }
  keypairs_ = std::move(updated);
  pw_hash_version_ = PW_HASH_VERSION_LATEST;
}

std::optional<KeyDerivation> Imported_KeyStore::get_pubkey_derivation(const Bytes &pubkey, const TxInOutKeys &,
                                                                      bool) const {
  std::string hex = bh2u(pubkey);
  if (keypairs_.count(hex)) return KeyDerivation(hex);
  return std::nullopt;
}

// ---- Deterministic_KeyStore ----------------------------------------------------------

void Deterministic_KeyStore::load_seed(const json::Object &record) {
  load_pw_hash_version(record);
  seed_ = text_or_empty(record, "seed");
  passphrase_ = text_or_empty(record, "passphrase");
}

void Deterministic_KeyStore::dump_seed(json::Object &d) const {
  d.set("type", type());
  d.set("pw_hash_version", pw_hash_version_);
  if (!seed_.empty()) d.set("seed", seed_);
  if (!passphrase_.empty()) d.set("passphrase", passphrase_);
}

std::string Deterministic_KeyStore::format_seed(std::string_view seed) const {
  std::vector<std::string> words = split_whitespace(seed);
  std::string out;
  for (auto &w : words) {
    if (!out.empty()) out += ' ';
    out += w;
    wipe(w);
  }
  return out;
}

void Deterministic_KeyStore::add_seed(std::string_view seed) {
  if (!seed_.empty()) throw BitcoinException("a seed exists");
  seed_ = format_seed(seed);
}

std::string Deterministic_KeyStore::decoded_seed(const Password &password) const {
  if (seed_.empty()) throw BitcoinException("This wallet has no seed words");
  return pw_decode(seed_, password, pw_hash_version_);
}

std::string Deterministic_KeyStore::get_passphrase(const Password &password) const {
  if (passphrase_.empty()) return "";
  return pw_decode(passphrase_, password, pw_hash_version_);
}

// ---- MasterPublicKeyMixin --------------------------------------------------------------

std::optional<KeyDerivation> MasterPublicKeyMixin::mpk_get_pubkey_derivation(const Bytes &pubkey,
                                                                             const TxInOutKeys &txinout,
                                                                             bool only_der_suffix) const {
  std::optional<KeyOriginInfo> found;
  for (auto &[pk, origin] : txinout.bip32_paths())
    if (pk == pubkey) {
      found = origin;
      break;
    }
  if (!found) return std::nullopt;

  // A path the keystore cannot derive (hardened, out of range, too short) is simply
  // not one of ours.
  auto matches = [&](const Bip32Path &suffix) {
    if (suffix.size() != 2) return false;
    try {
      return pubkey_at_suffix(suffix[0], suffix[1]) == pubkey;
    } catch (const std::exception &) {
      return false;
    }
  };

  std::optional<Bip32Path> suffix;
  const auto root_fp = get_root_fingerprint();
  const auto prefix_text = get_derivation_prefix();
  std::optional<Bip32Path> prefix;
  if (prefix_text) prefix = convert_bip32_path_to_list_of_uint32(*prefix_text);
  if (root_fp && prefix) {
    if (bh2u(found->fingerprint) == *root_fp && path_starts_with(found->path, *prefix)) {
      Bip32Path cand(found->path.begin() + static_cast<std::ptrdiff_t>(prefix->size()), found->path.end());
      if (matches(cand)) suffix = cand;
    }
  }
  if (!suffix) {
    if (auto own = own_xpub_fingerprint(); own && *own == found->fingerprint && matches(found->path))
      suffix = found->path;
  }
  if (!suffix && found->path.size() >= 2) {
    Bip32Path cand(found->path.end() - 2, found->path.end());
    if (matches(cand)) suffix = cand;
  }
  if (!suffix) return std::nullopt;
  if (only_der_suffix) return KeyDerivation(*suffix);
  if (!prefix) return std::nullopt;
  Bip32Path full = *prefix;
  full.insert(full.end(), suffix->begin(), suffix->end());
  return KeyDerivation(full);
}

// ---- Xpub ----------------------------------------------------------------------------

void Xpub::set_xpub(const std::string &xpub) {
  std::lock_guard lock(cache_mutex_);
  xpub_ = xpub;
  branch_keys_.clear();
  pubkeys_.clear();
  node_.reset();
}

BIP32Node Xpub::get_bip32_node_for_xpub() const {
  std::lock_guard lock(cache_mutex_);
  if (!node_) node_ = BIP32Node::from_xkey(xpub_);
  return *node_;
}

std::optional<Bytes> Xpub::own_xpub_fingerprint() const {
  if (xpub_.empty()) return std::nullopt;
  return get_bip32_node_for_xpub().calc_fingerprint_of_this_node();
}

std::pair<Bytes, Bip32Path> Xpub::get_fp_and_derivation_to_be_used_in_partial_tx(const Bip32Path &der_suffix,
                                                                                  bool only_der_suffix) const {
  if (!only_der_suffix && root_fingerprint_ && derivation_prefix_) {
    Bip32Path full = convert_bip32_path_to_list_of_uint32(*derivation_prefix_);
    full.insert(full.end(), der_suffix.begin(), der_suffix.end());
    return {bfh(*root_fingerprint_), full};
  }
  return {get_bip32_node_for_xpub().calc_fingerprint_of_this_node(), der_suffix};
}

std::string Xpub::get_xpub_to_be_used_in_partial_tx(bool only_der_suffix) const {
  auto [fp, full] = get_fp_and_derivation_to_be_used_in_partial_tx({}, only_der_suffix);
  BIP32Node node = get_bip32_node_for_xpub();
  if (full.size() > 255) throw BitcoinException("bip32 derivation too deep");
  uint8_t depth = static_cast<uint8_t>(full.size());
  uint32_t child = full.empty() ? 0 : full.back();
  Bytes child_number{static_cast<uint8_t>(child >> 24), static_cast<uint8_t>(child >> 16),
                     static_cast<uint8_t>(child >> 8), static_cast<uint8_t>(child)};
  Bytes parent_fp = depth == 0 ? Bytes(4, 0) : node.fingerprint();
  return node.with_header(depth, parent_fp, child_number).to_xpub();
}

void Xpub::add_key_origin_from_root_node(const std::string &derivation_prefix, const BIP32Node &root_node) {
  BIP32Node child = root_node.subkey_at_private_derivation(derivation_prefix);
  if (child.pubkey_bytes() != get_bip32_node_for_xpub().pubkey_bytes())
    throw BitcoinException("(xpub, derivation_prefix, root_node) inconsistency");
  add_key_origin(derivation_prefix, bh2u(root_node.calc_fingerprint_of_this_node()));
}

void Xpub::add_key_origin(const std::optional<std::string> &derivation_prefix,
                          const std::optional<std::string> &root_fingerprint) {
  std::optional<std::string> fp;
  if (root_fingerprint) {
    if (root_fingerprint->size() != 8 || !is_hex_str(*root_fingerprint))
      throw BitcoinException("root fp must be 8 hex characters");
    fp = *root_fingerprint;
    std::transform(fp->begin(), fp->end(), fp->begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  std::optional<std::string> prefix = normalize_bip32_derivation(derivation_prefix);
  if (!is_xkey_consistent_with_key_origin_info(xpub_, prefix, fp))
    throw BitcoinException("xpub inconsistent with provided key origin info");
  if (fp) root_fingerprint_ = fp;
  if (prefix) derivation_prefix_ = prefix;
  request_rewrite();
}

Bytes Xpub::pubkey_at_suffix(uint32_t branch, uint32_t n) const { return Xpub::derive_pubkey(branch, n); }

Bytes Xpub::derive_pubkey(uint32_t for_change, uint32_t n) const {
  const uint32_t branch = for_change;
  std::shared_ptr<const PublicChildDeriver> key;
  {
    std::lock_guard lock(cache_mutex_);
    if (auto it = pubkeys_.find({branch, n}); it != pubkeys_.end()) return it->second;
    if (auto it = branch_keys_.find(branch); it != branch_keys_.end()) key = it->second;
  }
  if (!key) {
    BIP32Node b = get_bip32_node_for_xpub().subkey_at_public_derivation(Bip32Path{branch});
    key = std::make_shared<const PublicChildDeriver>(b.pubkey_bytes(), b.chaincode());
    std::lock_guard lock(cache_mutex_);
    key = branch_keys_.emplace(branch, key).first->second;
  }
  Bytes pub = key->child_pubkey(n);
  std::lock_guard lock(cache_mutex_);
  pubkeys_.emplace(std::make_pair(branch, n), pub);
  return pub;
}

Bytes Xpub::get_pubkey_from_xpub(const std::string &xpub, const Bip32Path &sequence) {
  return BIP32Node::from_xkey(xpub).subkey_at_public_derivation(sequence).pubkey_bytes();
}

// ---- BIP32_KeyStore ------------------------------------------------------------------

BIP32_KeyStore::BIP32_KeyStore(const json::Object &record) {
  load_seed(record);
  set_xpub(text_or_empty(record, "xpub"));
  xprv_ = text_or_empty(record, "xprv");
  derivation_prefix_ = opt_text(record, "derivation");
  root_fingerprint_ = opt_text(record, "root_fingerprint");
}

json::Object BIP32_KeyStore::dump() const {
  json::Object d;
  dump_seed(d);
  d.set("xpub", xpub_);
  d.set("xprv", xprv_.empty() ? json::Value() : json::Value(xprv_));
  d.set("derivation", opt_value(derivation_prefix_));
  d.set("root_fingerprint", opt_value(root_fingerprint_));
  return d;
}

std::string BIP32_KeyStore::format_seed(std::string_view seed) const { return Deterministic_KeyStore::format_seed(seed); }

std::string BIP32_KeyStore::get_master_private_key(const Password &password) const {
  return pw_decode(xprv_, password, pw_hash_version_);
}

void BIP32_KeyStore::check_password(const Password &password) const {
  SecretText xprv{pw_decode(xprv_, password, pw_hash_version_)};
  std::optional<BIP32Node> node;
  try {
    node.emplace(BIP32Node::from_xkey(xprv.text));
  } catch (const std::exception &) {
    throw InvalidPassword();
  }
  if (!constant_time_compare(node->chaincode(), get_bip32_node_for_xpub().chaincode())) throw InvalidPassword();
}

void BIP32_KeyStore::update_password(const Password &old_password, const Password &new_password) {
  check_password(old_password);
  Password pw = effective(new_password);
  auto reencode = [&](std::string &field) {
    if (field.empty()) return;
    SecretText plain{pw_decode(field, old_password, pw_hash_version_)};
    field = pw_encode(plain.text, pw, PW_HASH_VERSION_LATEST);
  };
  reencode(seed_);
  reencode(passphrase_);
  reencode(xprv_);
  pw_hash_version_ = PW_HASH_VERSION_LATEST;
}

void BIP32_KeyStore::add_xpub(const std::string &xpub) {
  set_xpub(xpub);
  auto [fp, prefix] = root_fp_and_der_prefix_from_xkey(xpub);
  add_key_origin(prefix, fp);
}

void BIP32_KeyStore::add_xprv(const std::string &xprv) {
  xprv_ = xprv;
  add_xpub(xpub_from_xprv(xprv));
}

void BIP32_KeyStore::add_xprv_from_seed(const Bytes &bip32_seed, std::string_view xtype,
                                        const std::string &derivation) {
  BIP32Node root = BIP32Node::from_rootseed(bip32_seed, xtype);
  BIP32Node node = root.subkey_at_private_derivation(derivation);
  add_xprv(node.to_xprv());
  add_key_origin_from_root_node(derivation, root);
}

SecretKey BIP32_KeyStore::get_private_key(const KeyDerivation &sequence, const Password &password) const {
  const Bip32Path *path = as_path(sequence);
  if (!path) throw BitcoinException("bip32 keys are found by path");
  SecretText xprv{pw_decode(xprv_, password, pw_hash_version_)};
  std::optional<BIP32Node> node;
  try {
    node.emplace(BIP32Node::from_xkey(xprv.text));
  } catch (const std::exception &) {
    throw InvalidPassword();
  }
  return SecretKey(node->subkey_at_private_derivation(*path).privkey().get_secret_bytes(), true);
}

std::pair<Bytes, SecretKey> BIP32_KeyStore::get_keypair(const Bip32Path &sequence, const Password &password) const {
  SecretKey key = get_private_key(sequence, password);
  return {ECPrivkey(key.secret).get_public_key_bytes(true), key};
}

std::optional<KeyDerivation> BIP32_KeyStore::get_pubkey_derivation(const Bytes &pubkey, const TxInOutKeys &txinout,
                                                                   bool only_der_suffix) const {
  return mpk_get_pubkey_derivation(pubkey, txinout, only_der_suffix);
}

// ---- FUZO_BIP32_KeyStore -------------------------------------------------------------

FUZO_BIP32_KeyStore::FUZO_BIP32_KeyStore(const json::Object &record) : BIP32_KeyStore(record) {
  if (const json::Value *v = record.find("addr_deriv_offset"); v && !v->is_null()) {
    int64_t off = v->as_int();
    if (off < 0 || off > 1000000) throw WalletFileException("invalid addr_deriv_offset");
    addr_deriv_offset_ = static_cast<int>(off);
  }
}

json::Object FUZO_BIP32_KeyStore::dump() const {
  json::Object d = BIP32_KeyStore::dump();
  if (addr_deriv_offset_ != 1) d.set("addr_deriv_offset", addr_deriv_offset_);
  return d;
}

uint32_t FUZO_BIP32_KeyStore::shifted_branch(uint32_t for_change) const {
  return 2 * static_cast<uint32_t>(addr_deriv_offset_) + (for_change % 2);
}

Bytes FUZO_BIP32_KeyStore::derive_pubkey(uint32_t for_change, uint32_t n) const {
  if (for_change > 1) throw CannotDerivePubkey("forbidden path");
  return Xpub::derive_pubkey(shifted_branch(for_change), n);
}

SecretKey FUZO_BIP32_KeyStore::get_private_key(const KeyDerivation &sequence, const Password &password) const {
  const Bip32Path *path = as_path(sequence);
  if (!path || path->empty()) return BIP32_KeyStore::get_private_key(sequence, password);
  Bip32Path shifted = *path;
  shifted[0] = shifted_branch(shifted[0]);
  return BIP32_KeyStore::get_private_key(shifted, password);
}

// ---- Old_KeyStore ---------------------------------------------------------------------

Old_KeyStore::Old_KeyStore(const json::Object &record) {
  load_seed(record);
  mpk_ = text_or_empty(record, "mpk");
}

json::Object Old_KeyStore::dump() const {
  json::Object d;
  dump_seed(d);
  d.set("mpk", mpk_);
  return d;
}

std::string Old_KeyStore::format_seed(std::string_view seed) const {
  std::string norm = normalize_text(seed);
  std::string out;
  if (is_hex_str(norm)) {
    out = norm;
  } else {
    try {
      out = mn_decode(split_whitespace(norm));
    } catch (const WordNotFound &) {
      out.clear();
    }
  }
  wipe(norm);
  if (out.empty()) throw BitcoinException("Invalid seed");
  return out;
}

Bytes Old_KeyStore::stretch_key(const std::string &seed_hex) {
  Bytes seed = to_bytes(seed_hex);
  Bytes x = seed;
  Bytes buf;
  buf.reserve(32 + seed.size());
  for (int i = 0; i < 100000; ++i) {
    buf.assign(x.begin(), x.end());
    buf.insert(buf.end(), seed.begin(), seed.end());
    x = sha256_raw(buf);
  }
  wipe(buf);
  wipe(seed);
  return x;
}

std::string Old_KeyStore::mpk_from_seed(const std::string &seed_hex) {
  Bytes secret = ECPrivkey::normalize_secret_bytes(stretch_key(seed_hex));
  Bytes pub = ECPrivkey(secret).get_public_key_bytes(false);
  wipe(secret);
  return bh2u(Bytes(pub.begin() + 1, pub.end()));
}

void Old_KeyStore::add_seed_and_mpk(std::string_view seed) {
  add_seed(seed);
  SecretText hex{pw_decode(seed_, std::nullopt)};
  mpk_ = mpk_from_seed(hex.text);
}

void Old_KeyStore::set_mpk(const std::string &mpk_hex) { mpk_ = mpk_hex; }

std::string Old_KeyStore::get_seed(const Password &password) const {
  SecretText hex{decoded_seed(password)};
  // A wrong password may decode to text that is no hex seed: same failure.
  if (!is_hex_str(hex.text) || hex.text.empty() || hex.text.size() % 8 != 0) throw InvalidPassword();
  std::vector<std::string> words = mn_encode(hex.text);
  std::string out;
  for (auto &w : words) {
    if (!out.empty()) out += ' ';
    out += w;
    wipe(w);
  }
  return out;
}

std::optional<std::string> Old_KeyStore::get_root_fingerprint() const {
  ECPubkey master(bfh("04" + mpk_));
  return bh2u(fingerprint_of_pubkey(master.get_public_key_bytes(true)));
}

std::pair<Bytes, Bip32Path> Old_KeyStore::get_fp_and_derivation_to_be_used_in_partial_tx(const Bip32Path &der_suffix,
                                                                                          bool) const {
  return {bfh(*get_root_fingerprint()), der_suffix};
}

Bytes Old_KeyStore::derive_pubkey(uint32_t for_change, uint32_t n) const {
  if (for_change > 1) throw CannotDerivePubkey("forbidden path");
  Bytes mpk = bfh(mpk_);
  Bytes data = to_bytes(std::to_string(n) + ":" + std::to_string(for_change) + ":");
  append(data, mpk);
  Bytes z = sha256d(data);
  ECPubkey master(bfh("04" + mpk_));
  return (ECPubkey::generator() * z + master).get_public_key_bytes(false);
}

Bytes Old_KeyStore::secret_from_seed(const Password &password) const {
  SecretText hex{decoded_seed(password)};
  // A wrong password may decode to text that is not hex at all: same failure.
  if (!is_hex_str(hex.text)) throw InvalidPassword();
  Bytes secret = ECPrivkey::normalize_secret_bytes(stretch_key(hex.text));
  Bytes pub = ECPrivkey(secret).get_public_key_bytes(false);
  if (!constant_time_compare(bh2u(Bytes(pub.begin() + 1, pub.end())), mpk_)) {
    wipe(secret);
    throw InvalidPassword();
  }
  return secret;
}

void Old_KeyStore::check_password(const Password &password) const {
  Bytes secret = secret_from_seed(password);
  wipe(secret);
}

SecretKey Old_KeyStore::get_private_key(const KeyDerivation &sequence, const Password &password) const {
  const Bip32Path *path = as_path(sequence);
  if (!path || path->size() != 2 || (*path)[0] > 1) throw CannotDerivePubkey("forbidden path");
  Bytes secret = secret_from_seed(password);
  Bytes data = to_bytes(std::to_string((*path)[1]) + ":" + std::to_string((*path)[0]) + ":");
  append(data, bfh(mpk_));
  Bytes z = ECPrivkey::normalize_secret_bytes(sha256d(data));
  if (!secp256k1_ec_seckey_tweak_add(secp256k1_context_static, secret.data(), z.data())) {
    wipe(secret);
    throw BitcoinException("invalid old key");
  }
  SecretKey out(secret, false);
  wipe(secret);
  return out;
}

void Old_KeyStore::update_password(const Password &old_password, const Password &new_password) {
  check_password(old_password);
  Password pw = effective(new_password);
  if (!seed_.empty()) {
    SecretText plain{pw_decode(seed_, old_password, pw_hash_version_)};
    seed_ = pw_encode(plain.text, pw, PW_HASH_VERSION_LATEST);
  }
  pw_hash_version_ = PW_HASH_VERSION_LATEST;
}

std::optional<KeyDerivation> Old_KeyStore::get_pubkey_derivation(const Bytes &pubkey, const TxInOutKeys &txinout,
                                                                 bool only_der_suffix) const {
  return mpk_get_pubkey_derivation(pubkey, txinout, only_der_suffix);
}

// ---- Hardware_KeyStore ---------------------------------------------------------------

Hardware_KeyStore::Hardware_KeyStore(const json::Object &record) {
  set_xpub(text_or_empty(record, "xpub"));
  derivation_prefix_ = opt_text(record, "derivation");
  root_fingerprint_ = opt_text(record, "root_fingerprint");
  hw_type_ = text_or_empty(record, "hw_type");
  label_ = text_or_empty(record, "label");
  soft_device_id_ = text_or_empty(record, "soft_device_id");
}

json::Object Hardware_KeyStore::dump() const {
  return json::Object{{"type", type()},
                      {"hw_type", hw_type_},
                      {"xpub", xpub_},
                      {"derivation", opt_value(derivation_prefix_)},
                      {"root_fingerprint", opt_value(root_fingerprint_)},
                      {"label", label_},
                      {"soft_device_id", soft_device_id_}};
}

bool Hardware_KeyStore::ready_to_sign() const {
  return !is_watching_only() && client_ && client_->has_usable_connection_with_device();
}

std::string Hardware_KeyStore::get_password_for_storage_encryption() {
  if (!client_) throw UserFacingException("The hardware device is not connected.");
  return client_->get_password_for_storage_encryption();
}

void Hardware_KeyStore::opportunistically_fill_in_missing_info_from_device(HardwareClient &client) {
  if (!root_fingerprint_) {
    root_fingerprint_ = client.request_root_fingerprint_from_device();
    is_requesting_to_be_rewritten_to_wallet_file = true;
  }
  if (std::string l = client.label(); l != label_) {
    label_ = l;
    is_requesting_to_be_rewritten_to_wallet_file = true;
  }
  if (std::string id = client.get_soft_device_id(); id != soft_device_id_) {
    soft_device_id_ = id;
    is_requesting_to_be_rewritten_to_wallet_file = true;
  }
}

void Hardware_KeyStore::paired() { hw_logger().info("paired"); }
void Hardware_KeyStore::unpaired() { hw_logger().info("unpaired"); }

Bytes Hardware_KeyStore::sign_message(const KeyDerivation &, std::string_view, const Password &) {
  throw UserFacingException("This device cannot sign messages.");
}

Bytes Hardware_KeyStore::decrypt_message(const KeyDerivation &, std::string_view, const Password &) {
  throw UserFacingException("This device cannot decrypt messages.");
}

void Hardware_KeyStore::sign_transaction(SignableTransaction &, const Password &) {
  throw UserFacingException("This device cannot sign transactions.");
}

std::optional<KeyDerivation> Hardware_KeyStore::get_pubkey_derivation(const Bytes &pubkey, const TxInOutKeys &txinout,
                                                                      bool only_der_suffix) const {
  return mpk_get_pubkey_derivation(pubkey, txinout, only_der_suffix);
}

// ---- Construction ----------------------------------------------------------------------

namespace {

struct HwRegistry {
  std::mutex mutex;
  std::map<std::string, HardwareKeystoreConstructor> constructors;
  std::function<void(Hardware_KeyStore &)> init_hook;
};

HwRegistry &hw_registry() {
  static HwRegistry r;
  return r;
}

}  // namespace

void register_keystore(const std::string &hw_type, HardwareKeystoreConstructor constructor) {
  std::lock_guard lock(hw_registry().mutex);
  hw_registry().constructors[hw_type] = std::move(constructor);
}

void set_hardware_keystore_init_hook(std::function<void(Hardware_KeyStore &)> hook) {
  std::lock_guard lock(hw_registry().mutex);
  hw_registry().init_hook = std::move(hook);
}

std::unique_ptr<Hardware_KeyStore> hardware_keystore(const json::Object &record) {
  std::string hw_type = text_or_empty(record, "hw_type");
  HardwareKeystoreConstructor ctor;
  std::function<void(Hardware_KeyStore &)> hook;
  {
    std::lock_guard lock(hw_registry().mutex);
    auto it = hw_registry().constructors.find(hw_type);
    if (it == hw_registry().constructors.end()) {
      std::string names;
      for (const auto &[name, c] : hw_registry().constructors) names += (names.empty() ? "" : ", ") + name;
      throw WalletFileException("unknown hardware type: " + hw_type + ". hw_keystores: [" + names + "]");
    }
    ctor = it->second;
    hook = hw_registry().init_hook;
  }
  auto ks = ctor(record);
  if (hook) hook(*ks);
  return ks;
}

std::unique_ptr<KeyStore> load_keystore(const json::Object &document, const std::string &name) {
  json::Object record;
  if (const json::Value *v = document.find(name); v && v->is_object()) record = v->as_object();
  const json::Value *t = record.find("type");
  if (!t || !t->is_string())
    throw WalletFileException("Wallet format requires update.\nCannot find keystore for name " + name);
  const std::string &type = t->as_string();
  try {
    if (type == "old") return std::make_unique<Old_KeyStore>(record);
    if (type == "imported") return std::make_unique<Imported_KeyStore>(record);
    if (type == "bip32") return std::make_unique<BIP32_KeyStore>(record);
    if (type == "fuzo_bip32") return std::make_unique<FUZO_BIP32_KeyStore>(record);
    if (type == "hardware") return hardware_keystore(record);
  } catch (const WalletFileException &) {
    throw;
  } catch (const json::JsonError &) {
    throw WalletFileException("Malformed keystore record " + name);
  }
  throw WalletFileException("Unknown type " + type + " for keystore named " + name);
}

std::unique_ptr<KeyStore> from_seed(std::string_view seed, std::string_view passphrase) {
  std::string t = seed_type(seed);
  if (t == "old") {
    auto ks = std::make_unique<Old_KeyStore>();
    ks->add_seed_and_mpk(seed);
    return ks;
  }
  if (t == "standard") {
    auto ks = std::make_unique<BIP32_KeyStore>();
    ks->add_seed(seed);
    ks->add_passphrase(passphrase);
    Bytes bip32_seed = Mnemonic::mnemonic_to_seed(seed, passphrase);
    ks->add_xprv_from_seed(bip32_seed, "standard", "m");
    wipe(bip32_seed);
    return ks;
  }
  throw BitcoinException("Unexpected seed type " + t);
}

std::unique_ptr<BIP32_KeyStore> from_bip39_seed(std::string_view seed, std::string_view passphrase,
                                                const std::string &derivation, std::string_view xtype) {
  auto ks = std::make_unique<BIP32_KeyStore>();
  Bytes bip32_seed = bip39_to_seed(seed, passphrase);
  try {
    ks->add_xprv_from_seed(bip32_seed, xtype, derivation);
  } catch (...) {
    wipe(bip32_seed);
    throw;
  }
  wipe(bip32_seed);
  return ks;
}

std::unique_ptr<Imported_KeyStore> from_private_key_list(std::string_view text) {
  auto ks = std::make_unique<Imported_KeyStore>();
  auto keys = get_private_keys(text, true, true);
  if (keys)
    for (auto &k : *keys) {
      ks->import_privkey(k, std::nullopt);
      wipe(k);
    }
  return ks;
}

std::unique_ptr<Old_KeyStore> from_old_mpk(const std::string &mpk) {
  auto ks = std::make_unique<Old_KeyStore>();
  ks->set_mpk(mpk);
  return ks;
}

std::unique_ptr<BIP32_KeyStore> from_xpub(std::string_view xpub) {
  auto ks = std::make_unique<BIP32_KeyStore>();
  ks->add_xpub(BIP32Node::from_xkey(xpub).to_xpub());
  return ks;
}

std::unique_ptr<BIP32_KeyStore> from_xprv(std::string_view xprv) {
  auto ks = std::make_unique<BIP32_KeyStore>();
  ks->add_xprv(BIP32Node::from_xkey(xprv).to_xprv());
  return ks;
}

std::unique_ptr<KeyStore> from_master_key(std::string_view text) {
  if (is_xprv(text)) return from_xprv(text);
  if (is_old_mpk(text)) return from_old_mpk(std::string(text));
  if (is_xpub(text)) return from_xpub(text);
  throw BitcoinException("Invalid master key");
}

bool is_old_mpk(std::string_view text) {
  if (text.size() != 128 || !is_hex_str(text)) return false;
  return ECPubkey::is_pubkey_bytes(bfh("04" + std::string(text)));
}

bool is_address_list(std::string_view text) {
  std::vector<std::string> parts = split_whitespace(text);
  if (parts.empty()) return false;
  return std::all_of(parts.begin(), parts.end(), [](const std::string &p) { return is_address(p); });
}

std::optional<std::vector<std::string>> get_private_keys(std::string_view text, bool allow_spaces_inside_key,
                                                         bool raise_on_error) {
  std::vector<std::string> parts;
  if (allow_spaces_inside_key) {
    size_t start = 0;
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      std::string joined;
      for (auto &w : split_whitespace(line)) {
        joined += w;
        wipe(w);
      }
      if (!joined.empty()) parts.push_back(std::move(joined));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  } else {
    parts = split_whitespace(text);
  }
  bool ok = !parts.empty();
  for (const auto &p : parts) {
    if (!ok) break;
    if (raise_on_error)
      is_private_key_or_throw(p);
    else
      ok = is_private_key(p);
  }
  if (ok) return parts;
  for (auto &p : parts) wipe(p);
  return std::nullopt;
}

bool is_private_key_list(std::string_view text, bool allow_spaces_inside_key, bool raise_on_error) {
  auto keys = get_private_keys(text, allow_spaces_inside_key, raise_on_error);
  if (!keys) return false;
  for (auto &k : *keys) wipe(k);
  return true;
}

bool is_bip32_key(std::string_view text) { return is_xprv(text) || is_xpub(text); }

bool is_master_key(std::string_view text) { return is_old_mpk(text) || is_bip32_key(text); }

}  // namespace halvoren
