// secp256k1 keys and ECDSA signatures, all curve work done by libsecp256k1.
// Signature forms: compact (r ‖ s, 64 bytes), strict DER, and recoverable (a header byte
// 27 + recid (+4 for a compressed key) followed by the compact form, 65 bytes).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/foundations/bytes.h"
#include "core/foundations/errors.h"

namespace halvoren {

struct NetworkParams;

// Failures of key and signature operations ("Bad signature", "Bad encoding", ...).
class ECCError : public BitcoinException {
 public:
  using BitcoinException::BitcoinException;
};

class InvalidECPointException : public ECCError {
 public:
  InvalidECPointException() : ECCError("public key could not be parsed or is invalid") {}
  using ECCError::ECCError;
};

// n, as 32 big-endian bytes.
const Bytes &CURVE_ORDER();

// Creates and randomizes the shared library context; throws std::runtime_error
// ("Error: Failed to load libsecp256k1.") when that fails. Idempotent and thread-safe.
void load_secp256k1();

// The 26-byte signed-message prefix: 0x19 and "Sorvelin Signed Message:\n".
const Bytes &MESSAGE_MAGIC();
// MESSAGE_MAGIC ‖ var_int(len) ‖ message.
Bytes msg_magic(const Bytes &message);
// sha256d(msg_magic(message)): the hash signed by sign_message.
Bytes message_hash(const Bytes &message);

using MessageHashFn = std::function<Bytes(const Bytes &)>;

class ECPubkey {
 public:
  // The point at infinity.
  ECPubkey();
  // 33-byte compressed or 65-byte uncompressed (whatever libsecp256k1 parses);
  // throws InvalidECPointException otherwise.
  explicit ECPubkey(const Bytes &bytes);
  virtual ~ECPubkey() = default;
  ECPubkey(const ECPubkey &) = default;
  ECPubkey &operator=(const ECPubkey &) = default;

  static ECPubkey generator();
  static bool is_pubkey_bytes(const Bytes &bytes);
  // Coordinates as big-endian numbers of at most 32 bytes.
  static ECPubkey from_x_and_y(const Bytes &x, const Bytes &y);
  // Recovers the signer's key; throws ECCError / InvalidECPointException.
  static ECPubkey from_sig_string(const Bytes &sig64, int recid, const Bytes &msg_hash);
  // (key, compressed flag) from a 65-byte recoverable signature.
  static std::pair<ECPubkey, bool> from_signature65(const Bytes &sig65, const Bytes &msg_hash);

  // Throws ECCError("point is at infinity") at infinity.
  Bytes get_public_key_bytes(bool compressed = true) const;
  std::string get_public_key_hex(bool compressed = true) const;
  bool is_at_infinity() const { return infinity_; }
  // 32-byte big-endian coordinates; absent at infinity.
  std::optional<std::pair<Bytes, Bytes>> point() const;
  Bytes x() const;  // empty at infinity
  Bytes y() const;

  // Scalar multiplication by a big-endian number of any length, reduced modulo n.
  ECPubkey operator*(const Bytes &scalar) const;
  ECPubkey operator*(uint64_t scalar) const;
  ECPubkey operator+(const ECPubkey &other) const;
  bool operator==(const ECPubkey &other) const;
  // Orders by x only (infinity as 0).
  bool operator<(const ECPubkey &other) const;

  // Throws ECCError: "wrong encoding used for signature? len={n} (should be 64)",
  // "msg_hash must be bytes, and 32 bytes exactly", "Bad signature".
  void verify_message_hash(const Bytes &sig64, const Bytes &msg_hash) const;
  // Checks a 65-byte signature of a message / raw digest against this key.
  void verify_message_for_address(const Bytes &sig65, const Bytes &message,
                                  const MessageHashFn &algo = message_hash) const;
  void verify_digest_for_address(const Bytes &sig65, const Bytes &digest) const;

  // ECIES envelope to this key, as Base64 text (see ecies.h).
  std::string encrypt_message(const Bytes &message, std::string_view magic = "BIE1") const;

  static const Bytes &order() { return CURVE_ORDER(); }

 protected:
  // libsecp256k1's opaque public-key object; meaningless when infinity_.
  std::array<unsigned char, 64> raw_{};
  bool infinity_ = true;

  friend struct EcRaw;
};

// Scalar multiplication from the left.
inline ECPubkey operator*(const Bytes &scalar, const ECPubkey &point) { return point * scalar; }
inline ECPubkey operator*(uint64_t scalar, const ECPubkey &point) { return point * scalar; }

enum class SigEncoding { compact, der };

class ECPrivkey : public ECPubkey {
 public:
  // Exactly 32 big-endian bytes with 0 < secret < n. Throws ECCError
  // ("unexpected size for secret. should be 32 bytes, not {n}") or
  // InvalidECPointException ("Invalid secret scalar (not within curve order)").
  explicit ECPrivkey(const Bytes &secret);
  ECPrivkey(const ECPrivkey &) = default;
  ECPrivkey &operator=(const ECPrivkey &) = default;
  ~ECPrivkey() override;

  // k as big-endian bytes of at most 32 bytes.
  static ECPrivkey from_secret_scalar(const Bytes &k);
  // b read big-endian (any length) reduced modulo n; throws ECCError
  // ("invalid EC private key scalar: zero"). 32 bytes.
  static Bytes normalize_secret_bytes(const Bytes &b);
  static ECPrivkey from_arbitrary_size_secret(const Bytes &b);
  // Uniform in [1, n-1] from the system's secure random source.
  static ECPrivkey generate_random_key();

  Bytes get_secret_bytes() const;

  // Deterministic (RFC 6979) low-S signature of a 32-byte hash, ground to low R (r < 2^255)
  // unless grind_low_r is false (then it is the plain RFC 6979 signature).
  Bytes sign(const Bytes &msg_hash, SigEncoding encoding = SigEncoding::compact, bool grind_low_r = true) const;
  Bytes sign_transaction(const Bytes &hashed_preimage) const { return sign(hashed_preimage, SigEncoding::der); }
  // 65-byte recoverable signatures of a message (hashed with `algo`) / a raw digest.
  Bytes sign_message(const Bytes &message, bool is_compressed, const MessageHashFn &algo = message_hash) const;
  Bytes sign_message(std::string_view message, bool is_compressed) const;
  Bytes sign_digest(const Bytes &digest, bool is_compressed) const;

  // Opens an ECIES envelope sent to this key (see ecies.h).
  Bytes decrypt_message(std::string_view envelope, std::string_view magic = "BIE1") const;

 private:
  std::array<unsigned char, 32> secret_{};
};

// Signature form conversions; each normalizes s to the lower half of the order.
// r and s are big-endian numbers of at most 32 bytes.
Bytes der_sig_from_r_and_s(const Bytes &r, const Bytes &s);
std::pair<Bytes, Bytes> get_r_and_s_from_der_sig(const Bytes &der);
Bytes sig_string_from_r_and_s(const Bytes &r, const Bytes &s);
std::pair<Bytes, Bytes> get_r_and_s_from_sig_string(const Bytes &sig64);
Bytes sig_string_from_der_sig(const Bytes &der);
Bytes der_sig_from_sig_string(const Bytes &sig64);
Bytes construct_sig65(const Bytes &sig64, int recid, bool is_compressed);

// True when the compact signature of msg_hash verifies under the public key.
bool verify_signature(const Bytes &pubkey_bytes, const Bytes &sig64, const Bytes &msg_hash);

// Checks a 65-byte message signature against a P2PKH address of the selected (or given)
// network. Never throws: failures are logged and give false.
bool verify_message_with_address(std::string_view address, const Bytes &sig65, const Bytes &message,
                                 const NetworkParams *net = nullptr);

}  // namespace halvoren

template <>
struct std::hash<halvoren::ECPubkey> {
  size_t operator()(const halvoren::ECPubkey &key) const noexcept;
};
