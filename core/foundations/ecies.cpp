#include "core/foundations/ecies.h"

#include <openssl/crypto.h>

#include <stdexcept>

#include "core/foundations/aes.h"
#include "core/foundations/base64.h"
#include "core/foundations/ecc.h"
#include "core/foundations/hash.h"

namespace halvoren {

namespace {

struct EciesKeys {
  Bytes iv, key_e, key_m;
  ~EciesKeys() {
    wipe(iv);
    wipe(key_e);
    wipe(key_m);
  }
};

EciesKeys derive_keys(const ECPubkey &shared_point) {
  Bytes k = sha512(shared_point.get_public_key_bytes(true));
  EciesKeys keys{Bytes(k.begin(), k.begin() + 16), Bytes(k.begin() + 16, k.begin() + 32),
                 Bytes(k.begin() + 32, k.end())};
  wipe(k);
  return keys;
}

void check_magic(std::string_view magic) {
  if (magic.size() != 4) throw std::invalid_argument("ECIES magic must be 4 bytes");
}

}  // namespace

std::string ecies_encrypt_message(const ECPubkey &recipient, const Bytes &message, std::string_view magic) {
  check_magic(magic);
  const ECPrivkey ephemeral = ECPrivkey::generate_random_key();
  Bytes secret = ephemeral.get_secret_bytes();
  const ECPubkey shared = recipient * secret;
  wipe(secret);
  if (shared.is_at_infinity()) throw ECCError("point is at infinity");
  const EciesKeys keys = derive_keys(shared);
  Bytes body = to_bytes(magic);
  append(body, ephemeral.get_public_key_bytes(true));
  append(body, aes_encrypt_with_iv(keys.key_e, keys.iv, message));
  append(body, hmac_oneshot(keys.key_m, body, HashAlgo::sha256));
  return base64_encode(body);
}

Bytes ecies_decrypt_message(const ECPrivkey &key, std::string_view envelope, std::string_view magic) {
  check_magic(magic);
  // Base64 grows by 4/3: reject hopeless lengths before decoding anything.
  if (envelope.size() < (ECIES_MIN_ENVELOPE + 2) / 3 * 4) throw ECCError("invalid ciphertext: length");
  auto decoded = base64_decode(envelope);
  if (!decoded) throw ECCError("invalid ciphertext: base64");
  const Bytes &data = *decoded;
  if (data.size() < ECIES_MIN_ENVELOPE) throw ECCError("invalid ciphertext: length");
  if (std::string_view(reinterpret_cast<const char *>(data.data()), 4) != magic)
    throw ECCError("invalid ciphertext: invalid magic bytes");
  ECPubkey ephemeral;
  try {
    ephemeral = ECPubkey(Bytes(data.begin() + 4, data.begin() + 37));
  } catch (const InvalidECPointException &) {
    throw ECCError("invalid ciphertext: invalid ephemeral pubkey");
  }
  const size_t mac_at = data.size() - 32;
  Bytes secret = key.get_secret_bytes();
  const ECPubkey shared = ephemeral * secret;
  wipe(secret);
  if (shared.is_at_infinity()) throw InvalidPassword();
  const EciesKeys keys = derive_keys(shared);
  const Bytes mac = hmac_oneshot(keys.key_m, Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(mac_at)),
                                 HashAlgo::sha256);
  // A wrong key and a damaged envelope must look the same.
  if (CRYPTO_memcmp(mac.data(), data.data() + mac_at, 32) != 0) throw InvalidPassword();
  const Bytes ciphertext(data.begin() + 37, data.begin() + static_cast<std::ptrdiff_t>(mac_at));
  return aes_decrypt_with_iv(keys.key_e, keys.iv, ciphertext);
}

std::string ECPubkey::encrypt_message(const Bytes &message, std::string_view magic) const {
  return ecies_encrypt_message(*this, message, magic);
}

Bytes ECPrivkey::decrypt_message(std::string_view envelope, std::string_view magic) const {
  return ecies_decrypt_message(*this, envelope, magic);
}

}  // namespace halvoren
