// Keystores: the part of a wallet that knows keys. Software BIP32 keystores (and their
// mixing variant), legacy "old" keystores, imported keys and hardware devices, each with
// its record in the wallet file.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/foundations/bytes.h"
#include "core/foundations/errors.h"
#include "core/foundations/json.h"
#include "core/keys/bip32.h"

namespace halvoren {

// ---- What a keystore needs from a transaction -------------------------------------
// The transaction classes implement these; keystores never see more of a transaction.

struct KeyOriginInfo {
  Bytes fingerprint;  // 4 bytes: root fingerprint, or the xpub's own
  Bip32Path path;     // full path from that root
};

// An input or an output: the public keys it involves, each with where it comes from.
class TxInOutKeys {
 public:
  virtual ~TxInOutKeys() = default;
  // Public key (as serialized) -> origin, in the transaction's order.
  virtual std::vector<std::pair<Bytes, KeyOriginInfo>> bip32_paths() const = 0;
};

class SignableTxInput : public TxInOutKeys {
 public:
  virtual bool is_complete() const = 0;
  virtual bool has_signature_from(const Bytes &pubkey) const = 0;
};

class SignableTransaction {
 public:
  virtual ~SignableTransaction() = default;
  virtual size_t num_inputs() const = 0;
  virtual const SignableTxInput &input(size_t i) const = 0;
  // The 32-byte digest a signature of input i commits to.
  virtual Bytes preimage_digest(size_t i) const = 0;
  // A DER signature (low R, low S, no sighash byte) of input i by `pubkey`.
  virtual void add_signature(size_t i, const Bytes &pubkey, const Bytes &der_sig) = 0;
};

// ---- Keystores ----------------------------------------------------------------------

using Password = std::optional<std::string>;
// A key's place in a keystore: a path suffix for deterministic keystores, the public key
// hex for imported keys.
using KeyDerivation = std::variant<Bip32Path, std::string>;

// A secret with its compression flag; wiped when it goes.
struct SecretKey {
  Bytes secret;
  bool compressed = true;
  SecretKey() = default;
  SecretKey(Bytes s, bool c) : secret(std::move(s)), compressed(c) {}
  SecretKey(const SecretKey &) = default;
  SecretKey &operator=(const SecretKey &) = default;
  ~SecretKey() { wipe(secret); }
};

class CannotDerivePubkey : public BitcoinException {
 public:
  using BitcoinException::BitcoinException;
};

class KeyStore {
 public:
  virtual ~KeyStore() = default;

  virtual std::string type() const = 0;
  virtual bool has_seed() const { return false; }
  virtual bool is_watching_only() const { return false; }
  virtual bool can_import() const { return false; }
  virtual std::string get_type_text() const { return type(); }
  virtual bool may_have_password() const = 0;
  virtual bool is_deterministic() const = 0;
  virtual bool ready_to_sign() const { return !is_watching_only(); }
  virtual json::Object dump() const = 0;

  bool can_sign(const SignableTransaction &tx, bool ignore_watching_only = false) const;
  bool can_sign_txin(const SignableTxInput &txin, bool ignore_watching_only = false) const;

  virtual Bytes sign_message(const KeyDerivation &sequence, std::string_view message, const Password &password) = 0;
  virtual Bytes decrypt_message(const KeyDerivation &sequence, std::string_view envelope, const Password &password) = 0;
  virtual void sign_transaction(SignableTransaction &tx, const Password &password) = 0;

  // Where this keystore keeps `pubkey`, going by the origin the transaction gives;
  // absent when it is not ours.
  virtual std::optional<KeyDerivation> get_pubkey_derivation(const Bytes &pubkey, const TxInOutKeys &txinout,
                                                             bool only_der_suffix = true) const = 0;
  // The first key of the map whose derivation is a path, with that path.
  std::optional<std::pair<Bytes, Bip32Path>> find_my_pubkey_in_txinout(const TxInOutKeys &txinout,
                                                                       bool only_der_suffix = false) const;

  bool is_requesting_to_be_rewritten_to_wallet_file = false;

 protected:
  // Unsigned keys of incomplete inputs that this keystore knows: (input, pubkey, derivation).
  struct TxKey {
    size_t input;
    Bytes pubkey;
    KeyDerivation derivation;
  };
  std::vector<TxKey> get_tx_derivations(const SignableTransaction &tx) const;
};

class Software_KeyStore : public KeyStore {
 public:
  bool may_have_password() const override { return !is_watching_only(); }
  int pw_hash_version() const { return pw_hash_version_; }

  Bytes sign_digest(const KeyDerivation &sequence, const Bytes &digest, const Password &password);
  Bytes sign_message(const KeyDerivation &sequence, std::string_view message, const Password &password) override;
  Bytes decrypt_message(const KeyDerivation &sequence, std::string_view envelope, const Password &password) override;
  void sign_transaction(SignableTransaction &tx, const Password &password) override;

  virtual void update_password(const Password &old_password, const Password &new_password) = 0;
  virtual void check_password(const Password &password) const = 0;
  virtual SecretKey get_private_key(const KeyDerivation &sequence, const Password &password) const = 0;

 protected:
  // Reads "pw_hash_version" (missing: 1) and refuses versions this program cannot read.
  void load_pw_hash_version(const json::Object &record);
  int pw_hash_version_ = 1;
};

class Imported_KeyStore : public Software_KeyStore {
 public:
  Imported_KeyStore() = default;
  explicit Imported_KeyStore(const json::Object &record);

  std::string type() const override { return "imported"; }
  bool is_deterministic() const override { return false; }
  bool can_import() const override { return true; }
  json::Object dump() const override;

  // Stores the key (encoded) and returns (script type, public key hex).
  std::pair<std::string, std::string> import_privkey(std::string_view text, const Password &password);
  void delete_imported_key(const std::string &pubkey_hex);
  const std::map<std::string, std::string> &keypairs() const { return keypairs_; }

  void update_password(const Password &old_password, const Password &new_password) override;
  void check_password(const Password &password) const override;
  SecretKey get_private_key(const KeyDerivation &sequence, const Password &password) const override;
  std::optional<KeyDerivation> get_pubkey_derivation(const Bytes &pubkey, const TxInOutKeys &txinout,
                                                     bool only_der_suffix = true) const override;

 private:
  std::map<std::string, std::string> keypairs_;  // public key hex -> encoded internal WIF
};

class Deterministic_KeyStore : public Software_KeyStore {
 public:
  bool is_deterministic() const override { return true; }
  bool has_seed() const override { return !seed_.empty(); }
  bool is_watching_only() const override { return !has_seed(); }

  virtual std::string format_seed(std::string_view seed) const;
  // Refuses a second seed ("a seed exists").
  void add_seed(std::string_view seed);
  // The seed extension, kept as typed (encoded later with the wallet password).
  void add_passphrase(std::string_view passphrase) { passphrase_ = std::string(passphrase); }
  virtual std::string get_seed(const Password &password) const { return decoded_seed(password); }
  std::string get_passphrase(const Password &password) const;

 protected:
  // The stored seed text under the password; "This wallet has no seed words" without one.
  std::string decoded_seed(const Password &password) const;
  void load_seed(const json::Object &record);
  void dump_seed(json::Object &d) const;
  std::string seed_;        // encoded; empty when none
  std::string passphrase_;  // encoded; empty when none
};

// Keystores that derive public keys without secrets: the shared matching of
// transaction keys.
class MasterPublicKeyMixin {
 public:
  virtual ~MasterPublicKeyMixin() = default;
  virtual std::string get_master_public_key() const = 0;
  virtual std::optional<std::string> get_derivation_prefix() const = 0;
  virtual std::optional<std::string> get_root_fingerprint() const = 0;
  virtual std::pair<Bytes, Bip32Path> get_fp_and_derivation_to_be_used_in_partial_tx(const Bip32Path &der_suffix,
                                                                                      bool only_der_suffix) const = 0;
  virtual Bytes derive_pubkey(uint32_t for_change, uint32_t n) const = 0;

 protected:
  // The key at a two-element suffix exactly as a transaction writes it.
  virtual Bytes pubkey_at_suffix(uint32_t branch, uint32_t n) const { return derive_pubkey(branch, n); }
  // The fingerprint of the keystore's own extended public key, when it has one.
  virtual std::optional<Bytes> own_xpub_fingerprint() const { return std::nullopt; }
  std::optional<KeyDerivation> mpk_get_pubkey_derivation(const Bytes &pubkey, const TxInOutKeys &txinout,
                                                         bool only_der_suffix) const;
};

class Xpub : public MasterPublicKeyMixin {
 public:
  const std::string &xpub() const { return xpub_; }
  std::string get_master_public_key() const override { return xpub_; }
  std::optional<std::string> get_derivation_prefix() const override { return derivation_prefix_; }
  std::optional<std::string> get_root_fingerprint() const override { return root_fingerprint_; }
  std::pair<Bytes, Bip32Path> get_fp_and_derivation_to_be_used_in_partial_tx(const Bip32Path &der_suffix,
                                                                              bool only_der_suffix) const override;
  BIP32Node get_bip32_node_for_xpub() const;
  std::string get_xpub_to_be_used_in_partial_tx(bool only_der_suffix) const;
  void add_key_origin_from_root_node(const std::string &derivation_prefix, const BIP32Node &root_node);
  void add_key_origin(const std::optional<std::string> &derivation_prefix,
                      const std::optional<std::string> &root_fingerprint);
  // Compressed public key at branch/n, from the branch key derived once and kept.
  Bytes derive_pubkey(uint32_t for_change, uint32_t n) const override;
  static Bytes get_pubkey_from_xpub(const std::string &xpub, const Bip32Path &sequence);

 protected:
  Bytes pubkey_at_suffix(uint32_t branch, uint32_t n) const override;
  std::optional<Bytes> own_xpub_fingerprint() const override;
  void set_xpub(const std::string &xpub);
  virtual void request_rewrite() = 0;

  std::string xpub_;
  std::optional<std::string> derivation_prefix_;
  std::optional<std::string> root_fingerprint_;

 private:
  // Filled from any thread; every entry is keyed by its own branch so a path from
  // someone else's transaction can never be answered with another branch's key.
  mutable std::mutex cache_mutex_;
  mutable std::map<uint32_t, std::shared_ptr<const PublicChildDeriver>> branch_keys_;
  mutable std::map<std::pair<uint32_t, uint32_t>, Bytes> pubkeys_;
  mutable std::optional<BIP32Node> node_;
};

class BIP32_KeyStore : public Deterministic_KeyStore, public Xpub {
 public:
  BIP32_KeyStore() = default;
  explicit BIP32_KeyStore(const json::Object &record);

  std::string type() const override { return "bip32"; }
  json::Object dump() const override;
  bool is_watching_only() const override { return xprv_.empty(); }
  std::string format_seed(std::string_view seed) const override;

  std::string get_master_private_key(const Password &password) const;
  void add_xpub(const std::string &xpub);
  void add_xprv(const std::string &xprv);
  void add_xprv_from_seed(const Bytes &bip32_seed, std::string_view xtype, const std::string &derivation);
  std::pair<Bytes, SecretKey> get_keypair(const Bip32Path &sequence, const Password &password) const;

  void update_password(const Password &old_password, const Password &new_password) override;
  void check_password(const Password &password) const override;
  SecretKey get_private_key(const KeyDerivation &sequence, const Password &password) const override;
  std::optional<KeyDerivation> get_pubkey_derivation(const Bytes &pubkey, const TxInOutKeys &txinout,
                                                     bool only_der_suffix = true) const override;

 protected:
  void request_rewrite() override { is_requesting_to_be_rewritten_to_wallet_file = true; }
  std::string xprv_;  // encoded; empty for watch-only
};

// The mixing keystore: its keys live on branches shifted by 2 × addr_deriv_offset.
class FUZO_BIP32_KeyStore : public BIP32_KeyStore {
 public:
  explicit FUZO_BIP32_KeyStore(int addr_deriv_offset = 1) : addr_deriv_offset_(addr_deriv_offset) {}
  explicit FUZO_BIP32_KeyStore(const json::Object &record);

  std::string type() const override { return "fuzo_bip32"; }
  json::Object dump() const override;
  int addr_deriv_offset() const { return addr_deriv_offset_; }
  Bytes derive_pubkey(uint32_t for_change, uint32_t n) const override;
  SecretKey get_private_key(const KeyDerivation &sequence, const Password &password) const override;

 private:
  uint32_t shifted_branch(uint32_t for_change) const;
  int addr_deriv_offset_ = 1;
};

class Old_KeyStore : public Deterministic_KeyStore, public MasterPublicKeyMixin {
 public:
  Old_KeyStore() = default;
  explicit Old_KeyStore(const json::Object &record);

  std::string type() const override { return "old"; }
  json::Object dump() const override;
  bool is_watching_only() const override { return seed_.empty(); }
  // Normal form; words become hex. Throws BitcoinException "Invalid seed".
  std::string format_seed(std::string_view seed) const override;
  void add_seed_and_mpk(std::string_view seed);
  void set_mpk(const std::string &mpk_hex);
  // The seed as old words, whatever form it was stored in.
  std::string get_seed(const Password &password) const override;

  std::string get_master_public_key() const override { return mpk_; }
  std::optional<std::string> get_derivation_prefix() const override { return "m"; }
  std::optional<std::string> get_root_fingerprint() const override;
  std::pair<Bytes, Bip32Path> get_fp_and_derivation_to_be_used_in_partial_tx(const Bip32Path &der_suffix,
                                                                              bool only_der_suffix) const override;
  // Uncompressed; only branches 0 and 1 (CannotDerivePubkey "forbidden path").
  Bytes derive_pubkey(uint32_t for_change, uint32_t n) const override;

  void update_password(const Password &old_password, const Password &new_password) override;
  void check_password(const Password &password) const override;
  SecretKey get_private_key(const KeyDerivation &sequence, const Password &password) const override;
  std::optional<KeyDerivation> get_pubkey_derivation(const Bytes &pubkey, const TxInOutKeys &txinout,
                                                     bool only_der_suffix = true) const override;

  // 100000 rounds of sha256(x ‖ seed) over the hex seed's ASCII bytes.
  static Bytes stretch_key(const std::string &seed_hex);
  static std::string mpk_from_seed(const std::string &seed_hex);

 private:
  Bytes secret_from_seed(const Password &password) const;
  std::string mpk_;  // 128 hex characters: x and y
};

// The wallet side of a hardware device (plug-ins give the device connection).
class HardwareClient {
 public:
  virtual ~HardwareClient() = default;
  virtual bool has_usable_connection_with_device() = 0;
  virtual std::string request_root_fingerprint_from_device() = 0;
  virtual std::string label() = 0;
  virtual std::string get_soft_device_id() = 0;
  virtual std::string get_password_for_storage_encryption() = 0;
};

class Hardware_KeyStore : public KeyStore, public Xpub {
 public:
  explicit Hardware_KeyStore(const json::Object &record);

  std::string type() const override { return "hardware"; }
  std::string get_type_text() const override { return "hw[" + hw_type_ + "]"; }
  bool may_have_password() const override { return false; }
  bool is_deterministic() const override { return true; }
  bool is_watching_only() const override { return false; }
  bool ready_to_sign() const override;
  json::Object dump() const override;

  const std::string &hw_type() const { return hw_type_; }
  const std::string &label() const { return label_; }
  const std::string &soft_device_id() const { return soft_device_id_; }
  void set_client(std::shared_ptr<HardwareClient> client) { client_ = std::move(client); }
  std::string get_password_for_storage_encryption();
  void opportunistically_fill_in_missing_info_from_device(HardwareClient &client);
  void paired();
  void unpaired();

  // Device plug-ins sign; the base has no device to ask.
  Bytes sign_message(const KeyDerivation &sequence, std::string_view message, const Password &password) override;
  Bytes decrypt_message(const KeyDerivation &sequence, std::string_view envelope, const Password &password) override;
  void sign_transaction(SignableTransaction &tx, const Password &password) override;
  std::optional<KeyDerivation> get_pubkey_derivation(const Bytes &pubkey, const TxInOutKeys &txinout,
                                                     bool only_der_suffix = true) const override;

 protected:
  void request_rewrite() override { is_requesting_to_be_rewritten_to_wallet_file = true; }
  std::string hw_type_;
  std::string label_;
  std::string soft_device_id_;
  std::shared_ptr<HardwareClient> client_;
};

// ---- Construction -------------------------------------------------------------------

using HardwareKeystoreConstructor = std::function<std::unique_ptr<Hardware_KeyStore>(const json::Object &record)>;
void register_keystore(const std::string &hw_type, HardwareKeystoreConstructor constructor);
// Called with every new hardware keystore (the plug-ins' "init_keystore").
void set_hardware_keystore_init_hook(std::function<void(Hardware_KeyStore &)> hook);
std::unique_ptr<Hardware_KeyStore> hardware_keystore(const json::Object &record);

// The keystore stored under `name` in the wallet document. Throws WalletFileException.
std::unique_ptr<KeyStore> load_keystore(const json::Object &document, const std::string &name);

std::unique_ptr<KeyStore> from_seed(std::string_view seed, std::string_view passphrase);
std::unique_ptr<BIP32_KeyStore> from_bip39_seed(std::string_view seed, std::string_view passphrase,
                                                const std::string &derivation, std::string_view xtype = "standard");
std::unique_ptr<Imported_KeyStore> from_private_key_list(std::string_view text);
std::unique_ptr<Old_KeyStore> from_old_mpk(const std::string &mpk);
std::unique_ptr<BIP32_KeyStore> from_xpub(std::string_view xpub);
std::unique_ptr<BIP32_KeyStore> from_xprv(std::string_view xprv);
// An xprv, an old master public key or an xpub; BitcoinException "Invalid master key".
std::unique_ptr<KeyStore> from_master_key(std::string_view text);

// What the user typed.
bool is_old_mpk(std::string_view text);
bool is_address_list(std::string_view text);
std::optional<std::vector<std::string>> get_private_keys(std::string_view text, bool allow_spaces_inside_key = true,
                                                         bool raise_on_error = false);
bool is_private_key_list(std::string_view text, bool allow_spaces_inside_key = true, bool raise_on_error = false);
bool is_bip32_key(std::string_view text);
bool is_master_key(std::string_view text);

}  // namespace halvoren
