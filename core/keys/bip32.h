// BIP32 extended keys with the coin's version bytes, derivation paths and their text
// form, and fingerprints.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundations/bytes.h"
#include "core/foundations/ecc.h"
#include "core/foundations/errors.h"

namespace halvoren {

struct NetworkParams;

inline constexpr uint32_t BIP32_PRIME = 0x80000000;

using Bip32Path = std::vector<uint32_t>;

class InvalidMasterKeyVersionBytes : public BitcoinException {
 public:
  using BitcoinException::BitcoinException;
};

// "m/44'/5h/0" and the like to indexes. Throws std::invalid_argument for a malformed
// part, a double hardened mark, or an index (hardened flag included) above 2^32 - 1.
Bip32Path convert_bip32_path_to_list_of_uint32(std::string_view text);
// Canonical text: "m", then "/" and each index, hardened ones as "{n}'".
std::string convert_bip32_intpath_to_strpath(const Bip32Path &path);
// The same from wider integers, refusing values outside 0..2^32-1.
std::string convert_bip32_intpath_to_strpath(const std::vector<int64_t> &path);
// "m" or "m/..." that parses.
bool is_bip32_derivation(std::string_view text);
// Canonical text; absent stays absent. Throws std::invalid_argument
// "invalid bip32 derivation: {text}".
std::optional<std::string> normalize_bip32_derivation(const std::optional<std::string> &text);
bool is_all_public_derivation(const Bip32Path &path);

// First 4 bytes of hash_160 of a compressed public key.
Bytes fingerprint_of_pubkey(const Bytes &compressed_pubkey);

class BIP32Node {
 public:
  BIP32Node(std::string xtype, const ECPubkey &pubkey, Bytes chaincode, uint8_t depth = 0,
            Bytes fingerprint = Bytes(4, 0), Bytes child_number = Bytes(4, 0));
  BIP32Node(std::string xtype, const ECPrivkey &privkey, Bytes chaincode, uint8_t depth = 0,
            Bytes fingerprint = Bytes(4, 0), Bytes child_number = Bytes(4, 0));
  ~BIP32Node();
  BIP32Node(const BIP32Node &) = default;
  BIP32Node &operator=(const BIP32Node &) = default;

  // Parses Base58Check text; legacy version bytes read as "standard". Throws
  // BitcoinException / InvalidMasterKeyVersionBytes / BaseDecodeError.
  static BIP32Node from_xkey(std::string_view text, const NetworkParams *net = nullptr);
  // Master node: HMAC-SHA512("Bitcoin seed", seed).
  static BIP32Node from_rootseed(const Bytes &seed, std::string_view xtype = "standard");
  static BIP32Node from_bytes(const Bytes &raw, const NetworkParams *net = nullptr);

  const std::string &xtype() const { return xtype_; }
  bool is_private() const { return privkey_.has_value(); }
  const ECPubkey &pubkey() const { return pubkey_; }
  // Throws when the node is public.
  const ECPrivkey &privkey() const;
  const Bytes &chaincode() const { return chaincode_; }
  uint8_t depth() const { return depth_; }
  const Bytes &fingerprint() const { return fingerprint_; }
  const Bytes &child_number() const { return child_number_; }
  uint32_t child_number_u32() const;
  // The compressed public key (kept, as it is used for every child).
  const Bytes &pubkey_bytes() const { return pubkey_bytes_; }

  Bytes to_xprv_bytes(const NetworkParams *net = nullptr) const;
  Bytes to_xpub_bytes(const NetworkParams *net = nullptr) const;
  std::string to_xprv(const NetworkParams *net = nullptr) const;
  std::string to_xpub(const NetworkParams *net = nullptr) const;
  std::string to_xkey(const NetworkParams *net = nullptr) const;

  BIP32Node convert_to_public() const;
  Bytes calc_fingerprint_of_this_node() const;

  BIP32Node subkey_at_private_derivation(const Bip32Path &path) const;
  BIP32Node subkey_at_private_derivation(std::string_view path) const;
  BIP32Node subkey_at_public_derivation(const Bip32Path &path) const;
  BIP32Node subkey_at_public_derivation(std::string_view path) const;

  // A copy with other header fields (for partial transactions).
  BIP32Node with_header(uint8_t depth, Bytes fingerprint, Bytes child_number) const;

 private:
  std::string xtype_;
  ECPubkey pubkey_;
  std::optional<ECPrivkey> privkey_;
  Bytes pubkey_bytes_;
  Bytes chaincode_;
  uint8_t depth_ = 0;
  Bytes fingerprint_;
  Bytes child_number_;
};

// Compressed public key of the child at a non-hardened index below (pubkey, chaincode),
// skipping invalid indexes as BIP32 asks.
Bytes public_child_pubkey(const Bytes &parent_pubkey33, const Bytes &chaincode, uint32_t index);

// The same for many children of one parent: the parsed parent point and the keyed
// HMAC state are prepared once. child_pubkey may be called from several threads.
class PublicChildDeriver {
 public:
  PublicChildDeriver(const Bytes &parent_pubkey33, const Bytes &chaincode);
  ~PublicChildDeriver();
  PublicChildDeriver(const PublicChildDeriver &) = delete;
  PublicChildDeriver &operator=(const PublicChildDeriver &) = delete;
  Bytes child_pubkey(uint32_t index) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Key type of an extended key text (throws on anything else).
std::string xpub_type(std::string_view text);
bool is_xpub(std::string_view text);
bool is_xprv(std::string_view text);
std::string xpub_from_xprv(std::string_view text);

// (fingerprint hex, path text) when the key itself tells its origin: depth 0 or 1.
std::pair<std::optional<std::string>, std::optional<std::string>> root_fp_and_der_prefix_from_xkey(
    std::string_view text);
bool is_xkey_consistent_with_key_origin_info(std::string_view text, const std::optional<std::string> &derivation_prefix,
                                             const std::optional<std::string> &root_fingerprint);
std::string bip44_derivation(uint32_t account, uint32_t purpose = 44);
inline std::string xtype_from_derivation(std::string_view) { return "standard"; }

}  // namespace halvoren
