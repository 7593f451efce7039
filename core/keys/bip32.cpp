#include "core/keys/bip32.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <secp256k1.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/foundations/base58.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/hash.h"
#include "core/foundations/logging.h"

namespace halvoren {

namespace {

const Logger &logger() {
  static const Logger l = get_logger("bip32");
  return l;
}

const NetworkParams &pick(const NetworkParams *n) { return n ? *n : net(); }

Bytes u32_be(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

uint32_t read_u32_be(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The next index after an invalid one, unless that would cross the hardened boundary.
uint32_t next_index(uint32_t index) {
  if (index == 0xFFFFFFFFu || ((index + 1) & BIP32_PRIME) != (index & BIP32_PRIME))
    throw BitcoinException("bip32 derivation index overflow");
  logger().warning("bip32 protect_against_invalid_ecpoint: skipping index");
  return index + 1;
}

// I = HMAC-SHA512(chaincode, data ‖ index); the index bytes are the last four of data.
Bytes ckd_hmac(const Bytes &chaincode, Bytes &data, uint32_t index) {
  Bytes idx = u32_be(index);
  std::memcpy(data.data() + data.size() - 4, idx.data(), 4);
  return hmac_oneshot(chaincode, data, HashAlgo::sha512);
}

struct PrivChild {
  Bytes secret;  // 32 bytes
  Bytes chaincode;
  uint32_t index;
  ~PrivChild() { OPENSSL_cleanse(secret.data(), secret.size()); }
};

PrivChild ckd_priv(const BIP32Node &parent, uint32_t index) {
  Bytes parent_secret = parent.privkey().get_secret_bytes();
  const bool hardened = (index & BIP32_PRIME) != 0;
  // 0x00 ‖ secret or the compressed key, then room for the index: 37 bytes either way.
  Bytes data;
  if (hardened) {
    data.assign(37, 0);
    std::copy(parent_secret.begin(), parent_secret.end(), data.begin() + 1);
  } else {
    data = parent.pubkey_bytes();
    data.resize(37);
  }
  for (;;) {
    Bytes I = ckd_hmac(parent.chaincode(), data, index);
    PrivChild child{parent_secret, Bytes(I.begin() + 32, I.end()), index};
    bool ok = secp256k1_ec_seckey_tweak_add(secp256k1_context_static, child.secret.data(), I.data()) == 1;
    OPENSSL_cleanse(I.data(), I.size());
    if (ok) {
      OPENSSL_cleanse(data.data(), data.size());
      OPENSSL_cleanse(parent_secret.data(), parent_secret.size());
      return child;
    }
    index = next_index(index);
  }
}

Bytes ckd_pub_bytes(const Bytes &parent33, const Bytes &chaincode, uint32_t &index) {
  if (index & BIP32_PRIME) throw BitcoinException("not possible to derive hardened child from parent pubkey");
  secp256k1_pubkey parent;
  if (parent33.size() != 33 ||
      !secp256k1_ec_pubkey_parse(secp256k1_context_static, &parent, parent33.data(), parent33.size()))
    throw InvalidECPointException();
  Bytes data = parent33;
  data.resize(37);
  for (;;) {
    Bytes I = ckd_hmac(chaincode, data, index);
    secp256k1_pubkey child = parent;
    if (secp256k1_ec_pubkey_tweak_add(secp256k1_context_static, &child, I.data()) == 1) {
      Bytes out(33);
      size_t len = out.size();
      secp256k1_ec_pubkey_serialize(secp256k1_context_static, out.data(), &len, &child, SECP256K1_EC_COMPRESSED);
      return out;
    }
    index = next_index(index);
  }
}

void check_fp4(const Bytes &b, const char *what) {
  if (b.size() != 4) throw std::invalid_argument(std::string("bip32: ") + what + " must be 4 bytes");
}

// Reads digits of one path part; refuses anything that is not a plain number and any
// value beyond 32 bits before it can wrap.
uint64_t parse_index_number(std::string_view digits, std::string_view whole) {
  if (digits.empty() || digits.size() > 20) throw std::invalid_argument("invalid bip32 path child index: " + std::string(whole));
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') throw std::invalid_argument("invalid bip32 path child index: " + std::string(whole));
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull)
      throw std::invalid_argument("bip32 path child index too large: " + std::string(digits) + " > 4294967295");
  }
  return v;
}

}  // namespace

Bip32Path convert_bip32_path_to_list_of_uint32(std::string_view text) {
  Bip32Path out;
  if (text.empty()) return out;
  if (text.back() == '/') text.remove_suffix(1);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!parts.empty() && parts.front() == "m") parts.erase(parts.begin());
  for (std::string_view x : parts) {
    if (x.empty()) continue;
    std::string_view whole = x;
    uint64_t prime = 0;
    if (x.back() == '\'' || x.back() == 'h') {
      x.remove_suffix(1);
      prime = BIP32_PRIME;
    }
    if (!x.empty() && x.front() == '-') {
      if (prime) throw std::invalid_argument("bip32 path child index is signalling hardened level in multiple ways");
      prime = BIP32_PRIME;
      x.remove_prefix(1);
    } else if (!x.empty() && x.front() == '+') {
      x.remove_prefix(1);
    }
    uint64_t v = parse_index_number(x, whole);
    // The flag is added, never OR-ed, so 2147483648' cannot silently become 0'.
    uint64_t index = v + prime;
    if (index > 0xFFFFFFFFull)
      throw std::invalid_argument("bip32 path child index too large: " + std::to_string(index) + " > 4294967295");
    out.push_back(static_cast<uint32_t>(index));
  }
  return out;
}

std::string convert_bip32_intpath_to_strpath(const Bip32Path &path) {
  std::string s = "m";
  for (uint32_t i : path) {
    s += '/';
    if (i & BIP32_PRIME)
      s += std::to_string(i & ~BIP32_PRIME) + "'";
    else
      s += std::to_string(i);
  }
  return s;
}

std::string convert_bip32_intpath_to_strpath(const std::vector<int64_t> &path) {
  Bip32Path p;
  for (int64_t i : path) {
    if (i < 0 || i > 0xFFFFFFFFll)
      throw std::invalid_argument("bip32 path child index out of range: " + std::to_string(i));
    p.push_back(static_cast<uint32_t>(i));
  }
  return convert_bip32_intpath_to_strpath(p);
}

bool is_bip32_derivation(std::string_view text) {
  if (text != "m" && !text.starts_with("m/")) return false;
  try {
    convert_bip32_path_to_list_of_uint32(text);
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

std::optional<std::string> normalize_bip32_derivation(const std::optional<std::string> &text) {
  if (!text) return std::nullopt;
  if (!is_bip32_derivation(*text)) throw std::invalid_argument("invalid bip32 derivation: " + *text);
  return convert_bip32_intpath_to_strpath(convert_bip32_path_to_list_of_uint32(*text));
}

bool is_all_public_derivation(const Bip32Path &path) {
  for (uint32_t i : path)
    if (i & BIP32_PRIME) return false;
  return true;
}

Bytes fingerprint_of_pubkey(const Bytes &compressed_pubkey) {
  Bytes h = hash_160(compressed_pubkey);
  return Bytes(h.begin(), h.begin() + 4);
}

BIP32Node::BIP32Node(std::string xtype, const ECPubkey &pubkey, Bytes chaincode, uint8_t depth, Bytes fingerprint,
                     Bytes child_number)
    : xtype_(std::move(xtype)),
      pubkey_(pubkey),
      pubkey_bytes_(pubkey.get_public_key_bytes(true)),
      chaincode_(std::move(chaincode)),
      depth_(depth),
      fingerprint_(std::move(fingerprint)),
      child_number_(std::move(child_number)) {
  if (chaincode_.size() != 32) throw std::invalid_argument("bip32: chaincode must be 32 bytes");
  check_fp4(fingerprint_, "fingerprint");
  check_fp4(child_number_, "child number");
}

BIP32Node::BIP32Node(std::string xtype, const ECPrivkey &privkey, Bytes chaincode, uint8_t depth, Bytes fingerprint,
                     Bytes child_number)
    : BIP32Node(std::move(xtype), static_cast<const ECPubkey &>(privkey), std::move(chaincode), depth,
                std::move(fingerprint), std::move(child_number)) {
  privkey_ = privkey;
}

BIP32Node::~BIP32Node() = default;

const ECPrivkey &BIP32Node::privkey() const {
  if (!privkey_) throw BitcoinException("cannot do bip32 private derivation; private key missing");
  return *privkey_;
}

uint32_t BIP32Node::child_number_u32() const { return read_u32_be(child_number_.data()); }

BIP32Node BIP32Node::from_rootseed(const Bytes &seed, std::string_view xtype) {
  Bytes I = hmac_oneshot(to_bytes("Bitcoin seed"), seed, HashAlgo::sha512);
  Bytes secret(I.begin(), I.begin() + 32);
  Bytes chain(I.begin() + 32, I.end());
  OPENSSL_cleanse(I.data(), I.size());
  try {
    ECPrivkey key(secret);
    OPENSSL_cleanse(secret.data(), secret.size());
    return BIP32Node(std::string(xtype), key, chain);
  } catch (...) {
    OPENSSL_cleanse(secret.data(), secret.size());
    throw;
  }
}

BIP32Node BIP32Node::from_bytes(const Bytes &raw, const NetworkParams *n) {
  if (raw.size() != 78)
    throw BitcoinException("unexpected xkey raw bytes len " + std::to_string(raw.size()) + " != 78");
  const NetworkParams &p = pick(n);
  uint32_t version = read_u32_be(raw.data());
  bool is_private;
  std::string xtype;
  if (auto it = p.XPRV_HEADERS_INV.find(version); it != p.XPRV_HEADERS_INV.end()) {
    is_private = true;
    xtype = it->second;
  } else if (auto it2 = p.XPUB_HEADERS_INV.find(version); it2 != p.XPUB_HEADERS_INV.end()) {
    is_private = false;
    xtype = it2->second;
  } else if (version == p.SORVELINV_HEADER) {
    is_private = true;
    xtype = "standard";
  } else if (version == p.SORVELINP_HEADER) {
    is_private = false;
    xtype = "standard";
  } else {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", version);
    throw InvalidMasterKeyVersionBytes(std::string("Invalid extended key format: ") + buf);
  }
  uint8_t depth = raw[4];
  Bytes fingerprint(raw.begin() + 5, raw.begin() + 9);
  Bytes child_number(raw.begin() + 9, raw.begin() + 13);
  Bytes chaincode(raw.begin() + 13, raw.begin() + 45);
  // A root key with a parent is not a key anyone made; refuse it rather than guess.
  if (depth == 0 && (fingerprint != Bytes(4, 0) || child_number != Bytes(4, 0)))
    throw BitcoinException("Invalid extended key: depth 0 with a parent");
  if (is_private) {
    if (raw[45] != 0) throw BitcoinException("Invalid extended key: private key marker");
    Bytes secret(raw.begin() + 46, raw.end());
    std::optional<ECPrivkey> key;
    try {
      key.emplace(secret);
    } catch (const std::exception &) {
      OPENSSL_cleanse(secret.data(), secret.size());
      throw BitcoinException("Impossible xprv (not within curve order)");
    }
    OPENSSL_cleanse(secret.data(), secret.size());
    return BIP32Node(xtype, *key, chaincode, depth, fingerprint, child_number);
  }
  Bytes pub(raw.begin() + 45, raw.end());
  if (pub[0] != 0x02 && pub[0] != 0x03) throw InvalidECPointException();
  return BIP32Node(xtype, ECPubkey(pub), chaincode, depth, fingerprint, child_number);
}

BIP32Node BIP32Node::from_xkey(std::string_view text, const NetworkParams *n) {
  Bytes raw = DecodeBase58Check(text);
  if (raw.size() != 78) {
    size_t size = raw.size();
    OPENSSL_cleanse(raw.data(), raw.size());
    throw BitcoinException("Invalid length for extended key: " + std::to_string(size));
  }
  try {
    BIP32Node node = from_bytes(raw, n);
    OPENSSL_cleanse(raw.data(), raw.size());
    return node;
  } catch (...) {
    OPENSSL_cleanse(raw.data(), raw.size());
    throw;
  }
}

Bytes BIP32Node::to_xprv_bytes(const NetworkParams *n) const {
  if (!privkey_) throw BitcoinException("cannot serialize as xprv; private key missing");
  Bytes out = u32_be(pick(n).XPRV_HEADERS.at(xtype_));
  out.push_back(depth_);
  append(out, fingerprint_);
  append(out, child_number_);
  append(out, chaincode_);
  out.push_back(0);
  Bytes secret = privkey_->get_secret_bytes();
  append(out, secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  return out;
}

Bytes BIP32Node::to_xpub_bytes(const NetworkParams *n) const {
  Bytes out = u32_be(pick(n).XPUB_HEADERS.at(xtype_));
  out.push_back(depth_);
  append(out, fingerprint_);
  append(out, child_number_);
  append(out, chaincode_);
  append(out, pubkey_bytes_);
  return out;
}

std::string BIP32Node::to_xprv(const NetworkParams *n) const {
  Bytes raw = to_xprv_bytes(n);
  std::string s = EncodeBase58Check(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  return s;
}

std::string BIP32Node::to_xpub(const NetworkParams *n) const { return EncodeBase58Check(to_xpub_bytes(n)); }

std::string BIP32Node::to_xkey(const NetworkParams *n) const { return is_private() ? to_xprv(n) : to_xpub(n); }

BIP32Node BIP32Node::convert_to_public() const {
  return BIP32Node(xtype_, pubkey_, chaincode_, depth_, fingerprint_, child_number_);
}

Bytes BIP32Node::calc_fingerprint_of_this_node() const { return fingerprint_of_pubkey(pubkey_bytes_); }

BIP32Node BIP32Node::with_header(uint8_t depth, Bytes fingerprint, Bytes child_number) const {
  BIP32Node copy = *this;
  check_fp4(fingerprint, "fingerprint");
  check_fp4(child_number, "child number");
  copy.depth_ = depth;
  copy.fingerprint_ = std::move(fingerprint);
  copy.child_number_ = std::move(child_number);
  return copy;
}

BIP32Node BIP32Node::subkey_at_private_derivation(const Bip32Path &path) const {
  if (!privkey_) throw BitcoinException("cannot do bip32 private derivation; private key missing");
  if (path.empty()) return *this;
  if (depth_ + path.size() > 255) throw BitcoinException("bip32 derivation too deep");
  BIP32Node node = *this;
  Bytes parent_fp;
  uint32_t last = 0;
  for (uint32_t index : path) {
    parent_fp = node.calc_fingerprint_of_this_node();
    PrivChild child = ckd_priv(node, index);
    last = child.index;
    node = BIP32Node(xtype_, ECPrivkey(child.secret), child.chaincode, 0);
  }
  return BIP32Node(xtype_, *node.privkey_, node.chaincode_, static_cast<uint8_t>(depth_ + path.size()), parent_fp,
                   u32_be(last));
}

BIP32Node BIP32Node::subkey_at_private_derivation(std::string_view path) const {
  return subkey_at_private_derivation(convert_bip32_path_to_list_of_uint32(path));
}

BIP32Node BIP32Node::subkey_at_public_derivation(const Bip32Path &path) const {
  if (path.empty()) return convert_to_public();
  if (depth_ + path.size() > 255) throw BitcoinException("bip32 derivation too deep");
  Bytes pub = pubkey_bytes_;
  Bytes chain = chaincode_;
  Bytes parent_fp;
  uint32_t last = 0;
  for (uint32_t index : path) {
    parent_fp = fingerprint_of_pubkey(pub);
    if (index & BIP32_PRIME) throw BitcoinException("not possible to derive hardened child from parent pubkey");
    // Chain code of the child comes from the same HMAC as its key.
    Bytes data = pub;
    data.resize(37);
    uint32_t used = index;
    Bytes child = ckd_pub_bytes(pub, chain, used);
    Bytes I = ckd_hmac(chain, data, used);
    chain.assign(I.begin() + 32, I.end());
    pub = std::move(child);
    last = used;
  }
  return BIP32Node(xtype_, ECPubkey(pub), chain, static_cast<uint8_t>(depth_ + path.size()), parent_fp, u32_be(last));
}

BIP32Node BIP32Node::subkey_at_public_derivation(std::string_view path) const {
  return subkey_at_public_derivation(convert_bip32_path_to_list_of_uint32(path));
}

Bytes public_child_pubkey(const Bytes &parent_pubkey33, const Bytes &chaincode, uint32_t index) {
  return ckd_pub_bytes(parent_pubkey33, chaincode, index);
}

// HMAC-SHA512 keyed by the chain code, with the inner and outer hash states kept after
// absorbing the padded key, so each child costs two short hash continuations.
struct PublicChildDeriver::Impl {
  secp256k1_pubkey parent;
  Bytes pub33;
  EVP_MD_CTX *inner = nullptr;
  EVP_MD_CTX *outer = nullptr;
  ~Impl() {
    EVP_MD_CTX_free(inner);
    EVP_MD_CTX_free(outer);
  }
};

PublicChildDeriver::PublicChildDeriver(const Bytes &parent_pubkey33, const Bytes &chaincode)
    : impl_(std::make_unique<Impl>()) {
  if (parent_pubkey33.size() != 33 ||
      !secp256k1_ec_pubkey_parse(secp256k1_context_static, &impl_->parent, parent_pubkey33.data(), 33))
    throw InvalidECPointException();
  if (chaincode.size() != 32) throw std::invalid_argument("bip32: chaincode must be 32 bytes");
  impl_->pub33 = parent_pubkey33;
  uint8_t ipad[128], opad[128];
  for (size_t i = 0; i < 128; ++i) {
    uint8_t k = i < chaincode.size() ? chaincode[i] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5c;
  }
  impl_->inner = EVP_MD_CTX_new();
  impl_->outer = EVP_MD_CTX_new();
  bool ok = impl_->inner && impl_->outer && EVP_DigestInit_ex(impl_->inner, EVP_sha512(), nullptr) == 1 &&
            EVP_DigestUpdate(impl_->inner, ipad, sizeof ipad) == 1 &&
            EVP_DigestInit_ex(impl_->outer, EVP_sha512(), nullptr) == 1 &&
            EVP_DigestUpdate(impl_->outer, opad, sizeof opad) == 1;
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  if (!ok) throw std::runtime_error("SHA-512 unavailable");
}

PublicChildDeriver::~PublicChildDeriver() = default;

Bytes PublicChildDeriver::child_pubkey(uint32_t index) const {
  if (index & BIP32_PRIME) throw BitcoinException("not possible to derive hardened child from parent pubkey");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) throw std::runtime_error("out of memory");
  for (;;) {
    uint8_t data[37];
    std::memcpy(data, impl_->pub33.data(), 33);
    Bytes idx = u32_be(index);
    std::memcpy(data + 33, idx.data(), 4);
    uint8_t ih[64], I[64];
    unsigned int len = 0;
    if (EVP_MD_CTX_copy_ex(ctx.get(), impl_->inner) != 1 || EVP_DigestUpdate(ctx.get(), data, sizeof data) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), ih, &len) != 1 || EVP_MD_CTX_copy_ex(ctx.get(), impl_->outer) != 1 ||
        EVP_DigestUpdate(ctx.get(), ih, sizeof ih) != 1 || EVP_DigestFinal_ex(ctx.get(), I, &len) != 1)
      throw std::runtime_error("HMAC failed");
    secp256k1_pubkey child = impl_->parent;
    if (secp256k1_ec_pubkey_tweak_add(secp256k1_context_static, &child, I) == 1) {
      Bytes out(33);
      size_t outlen = out.size();
      secp256k1_ec_pubkey_serialize(secp256k1_context_static, out.data(), &outlen, &child, SECP256K1_EC_COMPRESSED);
      return out;
    }
    index = next_index(index);
  }
}

std::string xpub_type(std::string_view text) { return BIP32Node::from_xkey(text).xtype(); }

bool is_xpub(std::string_view text) {
  try {
    return !BIP32Node::from_xkey(text).is_private();
  } catch (const std::exception &) {
    return false;
  }
}

bool is_xprv(std::string_view text) {
  try {
    return BIP32Node::from_xkey(text).is_private();
  } catch (const std::exception &) {
    return false;
  }
}

std::string xpub_from_xprv(std::string_view text) { return BIP32Node::from_xkey(text).to_xpub(); }

std::pair<std::optional<std::string>, std::optional<std::string>> root_fp_and_der_prefix_from_xkey(
    std::string_view text) {
  BIP32Node node = BIP32Node::from_xkey(text);
  if (node.depth() == 0) return {bh2u(node.calc_fingerprint_of_this_node()), "m"};
  if (node.depth() == 1) return {bh2u(node.fingerprint()), convert_bip32_intpath_to_strpath(Bip32Path{node.child_number_u32()})};
  return {std::nullopt, std::nullopt};
}

bool is_xkey_consistent_with_key_origin_info(std::string_view text, const std::optional<std::string> &derivation_prefix,
                                             const std::optional<std::string> &root_fingerprint) {
  BIP32Node node = BIP32Node::from_xkey(text);
  Bip32Path path;
  if (derivation_prefix) {
    path = convert_bip32_path_to_list_of_uint32(*derivation_prefix);
    if (path.size() != node.depth()) return false;
  }
  std::optional<std::string> fp;
  if (root_fingerprint) {
    fp = *root_fingerprint;
    for (char &c : *fp) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (node.depth() == 0 && fp) {
    if (bh2u(node.calc_fingerprint_of_this_node()) != *fp) return false;
    if (node.child_number_u32() != 0) return false;
  }
  if (node.depth() > 0 && derivation_prefix) {
    if (path.back() != node.child_number_u32()) return false;
  }
  if (node.depth() == 1 && fp) {
    if (bh2u(node.fingerprint()) != *fp) return false;
  }
  return true;
}

std::string bip44_derivation(uint32_t account, uint32_t purpose) {
  if (account >= BIP32_PRIME || purpose >= BIP32_PRIME) throw std::invalid_argument("bip44 index out of range");
  return convert_bip32_intpath_to_strpath(Bip32Path{purpose | BIP32_PRIME,
                                                    static_cast<uint32_t>(net().BIP44_COIN_TYPE) | BIP32_PRIME,
                                                    account | BIP32_PRIME});
}

}  // namespace halvoren
