#include "core/foundations/ecc.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/foundations/address.h"
#include "core/foundations/hash.h"
#include "core/foundations/secure_random.h"
#include "core/foundations/logging.h"

namespace halvoren {

namespace {

secp256k1_context *make_context() {
  secp256k1_context *ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  if (!ctx) return nullptr;
  // Blinding against side channels; the context is shared read-only afterwards.
  Bytes seed = random_bytes(32);
  const int ok = secp256k1_context_randomize(ctx, seed.data());
  wipe(seed);
  if (!ok) {
    secp256k1_context_destroy(ctx);
    return nullptr;
  }
  return ctx;
}

const secp256k1_context *ctx() {
  static secp256k1_context *const context = make_context();
  if (!context) throw std::runtime_error("Error: Failed to load libsecp256k1.");
  return context;
}

// Left-pads a big-endian number to 32 bytes; empty when it is longer than 32
// significant bytes.
std::optional<std::array<unsigned char, 32>> to32(const Bytes &b) {
  size_t start = 0;
  while (start < b.size() && b[start] == 0 && b.size() - start > 32) ++start;
  if (b.size() - start > 32) return std::nullopt;
  std::array<unsigned char, 32> out{};
  std::memcpy(out.data() + 32 - (b.size() - start), b.data() + start, b.size() - start);
  return out;
}

struct BnFree {
  void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// b (big-endian, any length) modulo n, as 32 bytes.
std::array<unsigned char, 32> reduce_mod_n(const Bytes &b) {
  std::array<unsigned char, 32> out{};
  if (b.size() > static_cast<size_t>(INT32_MAX)) throw std::invalid_argument("scalar too long");
  BnPtr v(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
  BnPtr n(BN_bin2bn(CURVE_ORDER().data(), 32, nullptr));
  BnPtr r(BN_new());
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bctx(BN_CTX_new(), BN_CTX_free);
  if (!v || !n || !r || !bctx || !BN_nnmod(r.get(), v.get(), n.get(), bctx.get()) ||
      BN_bn2binpad(r.get(), out.data(), 32) != 32)
    throw std::runtime_error("scalar reduction failed");
  return out;
}

bool all_zero(const unsigned char *p, size_t n) {
  unsigned char acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

secp256k1_ecdsa_signature parse_compact_or_throw(const Bytes &sig64) {
  if (sig64.size() != 64) throw ECCError("sig_string must be bytes, and 64 bytes exactly");
  secp256k1_ecdsa_signature sig;
  if (!secp256k1_ecdsa_signature_parse_compact(ctx(), &sig, sig64.data())) throw ECCError("Bad signature");
  secp256k1_ecdsa_signature_normalize(ctx(), &sig, &sig);
  return sig;
}

secp256k1_ecdsa_signature parse_der_or_throw(const Bytes &der) {
  secp256k1_ecdsa_signature sig;
  if (der.empty() || !secp256k1_ecdsa_signature_parse_der(ctx(), &sig, der.data(), der.size()))
    throw ECCError("Bad signature");
  secp256k1_ecdsa_signature_normalize(ctx(), &sig, &sig);
  return sig;
}

Bytes serialize_compact(const secp256k1_ecdsa_signature &sig) {
  Bytes out(64);
  secp256k1_ecdsa_signature_serialize_compact(ctx(), out.data(), &sig);
  return out;
}

Bytes serialize_der(const secp256k1_ecdsa_signature &sig) {
  Bytes out(80);
  size_t len = out.size();
  if (!secp256k1_ecdsa_signature_serialize_der(ctx(), out.data(), &len, &sig))
    throw ECCError("failed to serialize DER sig");
  out.resize(len);
  return out;
}

Bytes compact_from_r_and_s(const Bytes &r, const Bytes &s) {
  auto r32 = to32(r), s32 = to32(s);
  if (!r32 || !s32) throw ECCError("Bad signature");
  Bytes sig64(64);
  std::memcpy(sig64.data(), r32->data(), 32);
  std::memcpy(sig64.data() + 32, s32->data(), 32);
  return sig64;
}

void check_hash32(const Bytes &msg_hash) {
  if (msg_hash.size() != 32) throw ECCError("msg_hash must be bytes, and 32 bytes exactly");
}

}  // namespace

// Access to the opaque public-key bytes for this file's helpers.
struct EcRaw {
  static secp256k1_pubkey get(const ECPubkey &k) {
    secp256k1_pubkey p;
    static_assert(sizeof(p.data) == 64);
    std::memcpy(p.data, k.raw_.data(), 64);
    return p;
  }
  static ECPubkey make(const secp256k1_pubkey &p) {
    ECPubkey k;
    std::memcpy(k.raw_.data(), p.data, 64);
    k.infinity_ = false;
    return k;
  }
};

const Bytes &CURVE_ORDER() {
  static const Bytes n = bfh("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  return n;
}

void load_secp256k1() { (void)ctx(); }

const Bytes &MESSAGE_MAGIC() {
  static const Bytes magic = [] {
    Bytes m{0x19};
    append(m, to_bytes("Sorvelin Signed Message:\n"));
    return m;
  }();
  return magic;
}

Bytes msg_magic(const Bytes &message) {
  Bytes out = MESSAGE_MAGIC();
  append(out, var_int_bytes(message.size()));
  append(out, message);
  return out;
}

Bytes message_hash(const Bytes &message) { return sha256d(msg_magic(message)); }

// ---- ECPubkey ----

ECPubkey::ECPubkey() = default;

ECPubkey::ECPubkey(const Bytes &bytes) {
  secp256k1_pubkey p;
  if (bytes.empty() || !secp256k1_ec_pubkey_parse(ctx(), &p, bytes.data(), bytes.size()))
    throw InvalidECPointException();
  *this = EcRaw::make(p);
}

ECPubkey ECPubkey::generator() {
  static const ECPubkey g(
      bfh("0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"));
  return g;
}

bool ECPubkey::is_pubkey_bytes(const Bytes &bytes) {
  try {
    ECPubkey k(bytes);
    return true;
  } catch (const InvalidECPointException &) {
    return false;
  }
}

ECPubkey ECPubkey::from_x_and_y(const Bytes &x, const Bytes &y) {
  auto x32 = to32(x), y32 = to32(y);
  if (!x32 || !y32) throw InvalidECPointException();
  Bytes raw(65);
  raw[0] = 0x04;
  std::memcpy(raw.data() + 1, x32->data(), 32);
  std::memcpy(raw.data() + 33, y32->data(), 32);
  return ECPubkey(raw);
}

ECPubkey ECPubkey::from_sig_string(const Bytes &sig64, int recid, const Bytes &msg_hash) {
  if (sig64.size() != 64) throw ECCError("sig_string must be bytes, and 64 bytes exactly");
  if (recid < 0 || recid > 3)
    throw ECCError("recid is " + std::to_string(recid) + ", but should be 0 <= recid <= 3");
  check_hash32(msg_hash);
  secp256k1_ecdsa_recoverable_signature rsig;
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx(), &rsig, sig64.data(), recid))
    throw ECCError("failed to parse signature");
  secp256k1_pubkey p;
  if (!secp256k1_ecdsa_recover(ctx(), &p, &rsig, msg_hash.data()))
    throw InvalidECPointException("failed to recover public key");
  return EcRaw::make(p);
}

std::pair<ECPubkey, bool> ECPubkey::from_signature65(const Bytes &sig65, const Bytes &msg_hash) {
  if (sig65.size() != 65)
    throw ECCError("wrong encoding used for signature? len=" + std::to_string(sig65.size()) + " (should be 65)");
  int header = sig65[0];
  if (header < 27 || header >= 35) throw ECCError("Bad encoding");
  bool compressed = false;
  if (header >= 31) {
    compressed = true;
    header -= 4;
  }
  const Bytes sig64(sig65.begin() + 1, sig65.end());
  return {from_sig_string(sig64, header - 27, msg_hash), compressed};
}

Bytes ECPubkey::get_public_key_bytes(bool compressed) const {
  if (infinity_) throw ECCError("point is at infinity");
  secp256k1_pubkey p = EcRaw::get(*this);
  Bytes out(compressed ? 33 : 65);
  size_t len = out.size();
  secp256k1_ec_pubkey_serialize(ctx(), out.data(), &len, &p,
                                compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
  return out;
}

std::string ECPubkey::get_public_key_hex(bool compressed) const { return bh2u(get_public_key_bytes(compressed)); }

std::optional<std::pair<Bytes, Bytes>> ECPubkey::point() const {
  if (infinity_) return std::nullopt;
  const Bytes u = get_public_key_bytes(false);
  return std::make_pair(Bytes(u.begin() + 1, u.begin() + 33), Bytes(u.begin() + 33, u.end()));
}

Bytes ECPubkey::x() const {
  auto p = point();
  return p ? p->first : Bytes{};
}

Bytes ECPubkey::y() const {
  auto p = point();
  return p ? p->second : Bytes{};
}

ECPubkey ECPubkey::operator*(const Bytes &scalar) const {
  if (infinity_) return ECPubkey();
  auto k = reduce_mod_n(scalar);
  if (all_zero(k.data(), k.size())) return ECPubkey();
  secp256k1_pubkey p = EcRaw::get(*this);
  const int ok = secp256k1_ec_pubkey_tweak_mul(ctx(), &p, k.data());
  OPENSSL_cleanse(k.data(), k.size());
  if (!ok) return ECPubkey();
  return EcRaw::make(p);
}

ECPubkey ECPubkey::operator*(uint64_t scalar) const {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[7 - i] = static_cast<uint8_t>(scalar >> (8 * i));
  return *this * b;
}

ECPubkey ECPubkey::operator+(const ECPubkey &other) const {
  if (infinity_) return other;
  if (other.infinity_) return *this;
  secp256k1_pubkey a = EcRaw::get(*this), b = EcRaw::get(other), sum;
  const secp256k1_pubkey *both[2] = {&a, &b};
  if (!secp256k1_ec_pubkey_combine(ctx(), &sum, both, 2)) return ECPubkey();
  return EcRaw::make(sum);
}

bool ECPubkey::operator==(const ECPubkey &other) const {
  if (infinity_ || other.infinity_) return infinity_ == other.infinity_;
  secp256k1_pubkey a = EcRaw::get(*this), b = EcRaw::get(other);
  return secp256k1_ec_pubkey_cmp(ctx(), &a, &b) == 0;
}

bool ECPubkey::operator<(const ECPubkey &other) const {
  const Bytes zero(32, 0);
  const Bytes a = infinity_ ? zero : x();
  const Bytes b = other.infinity_ ? zero : other.x();
  return a < b;
}

void ECPubkey::verify_message_hash(const Bytes &sig64, const Bytes &msg_hash) const {
  if (sig64.size() != 64)
    throw ECCError("wrong encoding used for signature? len=" + std::to_string(sig64.size()) + " (should be 64)");
  check_hash32(msg_hash);
  if (infinity_) throw ECCError("Bad signature");
  secp256k1_ecdsa_signature sig = parse_compact_or_throw(sig64);
  secp256k1_pubkey p = EcRaw::get(*this);
  if (!secp256k1_ecdsa_verify(ctx(), &sig, msg_hash.data(), &p)) throw ECCError("Bad signature");
}

void ECPubkey::verify_message_for_address(const Bytes &sig65, const Bytes &message, const MessageHashFn &algo) const {
  const Bytes h = algo(message);
  verify_digest_for_address(sig65, h);
}

void ECPubkey::verify_digest_for_address(const Bytes &sig65, const Bytes &digest) const {
  auto [recovered, compressed] = from_signature65(sig65, digest);
  (void)compressed;
  if (!(recovered == *this)) throw ECCError("Bad signature");
  verify_message_hash(Bytes(sig65.begin() + 1, sig65.end()), digest);
}

// ---- ECPrivkey ----

ECPrivkey::ECPrivkey(const Bytes &secret) {
  if (secret.size() != 32)
    throw ECCError("unexpected size for secret. should be 32 bytes, not " + std::to_string(secret.size()));
  if (!secp256k1_ec_seckey_verify(ctx(), secret.data()))
    throw InvalidECPointException("Invalid secret scalar (not within curve order)");
  std::memcpy(secret_.data(), secret.data(), 32);
  secp256k1_pubkey p;
  if (!secp256k1_ec_pubkey_create(ctx(), &p, secret_.data()))
    throw InvalidECPointException("Invalid secret scalar (not within curve order)");
  std::memcpy(raw_.data(), p.data, 64);
  infinity_ = false;
}

ECPrivkey::~ECPrivkey() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

ECPrivkey ECPrivkey::from_secret_scalar(const Bytes &k) {
  auto k32 = to32(k);
  if (!k32) throw InvalidECPointException("Invalid secret scalar (not within curve order)");
  Bytes secret(k32->begin(), k32->end());
  OPENSSL_cleanse(k32->data(), 32);
  ECPrivkey key(secret);
  wipe(secret);
  return key;
}

Bytes ECPrivkey::normalize_secret_bytes(const Bytes &b) {
  auto r = reduce_mod_n(b);
  if (all_zero(r.data(), r.size())) throw ECCError("invalid EC private key scalar: zero");
  Bytes out(r.begin(), r.end());
  OPENSSL_cleanse(r.data(), r.size());
  return out;
}

ECPrivkey ECPrivkey::from_arbitrary_size_secret(const Bytes &b) {
  Bytes secret = normalize_secret_bytes(b);
  ECPrivkey key(secret);
  wipe(secret);
  return key;
}

ECPrivkey ECPrivkey::generate_random_key() {
  // Rejection sampling gives a uniform value in [1, n-1].
  Bytes candidate(32);
  while (true) {
    random_fill(candidate.data(), candidate.size());
    if (secp256k1_ec_seckey_verify(ctx(), candidate.data())) break;
  }
  ECPrivkey key(candidate);
  wipe(candidate);
  return key;
}

Bytes ECPrivkey::get_secret_bytes() const { return Bytes(secret_.begin(), secret_.end()); }

Bytes ECPrivkey::sign(const Bytes &msg_hash, SigEncoding encoding, bool grind_low_r) const {
  if (msg_hash.size() != 32) throw ECCError("msg_hash to be signed must be bytes, and 32 bytes exactly");
  secp256k1_ecdsa_signature sig;
  unsigned char compact[64];
  unsigned char extra[32] = {};
  for (uint64_t counter = 0;; ++counter) {
    // Grind for r < 2^255 so that the DER form of r never needs a 33rd byte.
    for (int i = 0; i < 8; ++i) extra[i] = static_cast<unsigned char>(counter >> (8 * i));
    if (!secp256k1_ecdsa_sign(ctx(), &sig, msg_hash.data(), secret_.data(), secp256k1_nonce_function_rfc6979,
                              counter == 0 ? nullptr : extra))
      throw ECCError("the nonce generation function failed, or the private key was invalid");
    secp256k1_ecdsa_signature_serialize_compact(ctx(), compact, &sig);
    if (compact[0] < 0x80 || !grind_low_r) break;
  }
  secp256k1_pubkey p = EcRaw::get(*this);
  if (!secp256k1_ecdsa_verify(ctx(), &sig, msg_hash.data(), &p)) throw ECCError("Bad signature");
  return encoding == SigEncoding::der ? serialize_der(sig) : Bytes(compact, compact + 64);
}

namespace {
Bytes sign_recoverable(const ECPrivkey &key, const Bytes &hash, bool is_compressed, const char *what) {
  const Bytes sig64 = key.sign(hash);
  for (int recid = 0; recid < 4; ++recid) {
    Bytes sig65 = construct_sig65(sig64, recid, is_compressed);
    try {
      key.verify_digest_for_address(sig65, hash);
      return sig65;
    } catch (const ECCError &) {
      continue;
    }
  }
  throw ECCError(std::string("error: cannot sign ") + what + ". no recid fits..");
}
}  // namespace

Bytes ECPrivkey::sign_message(const Bytes &message, bool is_compressed, const MessageHashFn &algo) const {
  return sign_recoverable(*this, algo(message), is_compressed, "message");
}

Bytes ECPrivkey::sign_message(std::string_view message, bool is_compressed) const {
  return sign_message(to_bytes(message), is_compressed);
}

Bytes ECPrivkey::sign_digest(const Bytes &digest, bool is_compressed) const {
  if (digest.size() != 32) throw ECCError("msg_hash to be signed must be bytes, and 32 bytes exactly");
  return sign_recoverable(*this, digest, is_compressed, "digest");
}

// ---- signature forms ----

Bytes sig_string_from_r_and_s(const Bytes &r, const Bytes &s) {
  return serialize_compact(parse_compact_or_throw(compact_from_r_and_s(r, s)));
}

Bytes der_sig_from_r_and_s(const Bytes &r, const Bytes &s) {
  return serialize_der(parse_compact_or_throw(compact_from_r_and_s(r, s)));
}

std::pair<Bytes, Bytes> get_r_and_s_from_sig_string(const Bytes &sig64) {
  const Bytes c = serialize_compact(parse_compact_or_throw(sig64));
  return {Bytes(c.begin(), c.begin() + 32), Bytes(c.begin() + 32, c.end())};
}

std::pair<Bytes, Bytes> get_r_and_s_from_der_sig(const Bytes &der) {
  const Bytes c = serialize_compact(parse_der_or_throw(der));
  return {Bytes(c.begin(), c.begin() + 32), Bytes(c.begin() + 32, c.end())};
}

Bytes sig_string_from_der_sig(const Bytes &der) { return serialize_compact(parse_der_or_throw(der)); }

Bytes der_sig_from_sig_string(const Bytes &sig64) { return serialize_der(parse_compact_or_throw(sig64)); }

Bytes construct_sig65(const Bytes &sig64, int recid, bool is_compressed) {
  if (sig64.size() != 64) throw ECCError("sig_string must be bytes, and 64 bytes exactly");
  if (recid < 0 || recid > 3)
    throw ECCError("recid is " + std::to_string(recid) + ", but should be 0 <= recid <= 3");
  Bytes out(65);
  out[0] = static_cast<uint8_t>(27 + recid + (is_compressed ? 4 : 0));
  std::memcpy(out.data() + 1, sig64.data(), 64);
  return out;
}

bool verify_signature(const Bytes &pubkey_bytes, const Bytes &sig64, const Bytes &msg_hash) {
  try {
    ECPubkey(pubkey_bytes).verify_message_hash(sig64, msg_hash);
    return true;
  } catch (const HalvorenError &) {
    return false;
  }
}

bool verify_message_with_address(std::string_view address, const Bytes &sig65, const Bytes &message,
                                 const NetworkParams *net) {
  try {
    const Bytes h = message_hash(message);
    auto [key, compressed] = ECPubkey::from_signature65(sig65, h);
    if (public_key_to_p2pkh(key.get_public_key_bytes(compressed), net) != address)
      throw ECCError("Bad signature");
    key.verify_message_hash(Bytes(sig65.begin() + 1, sig65.end()), h);
    return true;
  } catch (const std::exception &e) {
    get_logger("ecc").info(std::string("Verification error: ") + e.what());
    return false;
  }
}

}  // namespace halvoren

size_t std::hash<halvoren::ECPubkey>::operator()(const halvoren::ECPubkey &key) const noexcept {
  if (key.is_at_infinity()) return 0;
  const halvoren::Bytes b = key.get_public_key_bytes(true);
  size_t h = 0;
  for (size_t i = 1; i < 1 + sizeof(size_t); ++i) h = h << 8 | b[i];
  return h ^ b[0];
}
