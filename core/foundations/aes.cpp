#include "core/foundations/aes.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>
#include <stdexcept>

#include "core/foundations/base64.h"
#include "core/foundations/secure_random.h"

namespace halvoren {

namespace {

const EVP_CIPHER *cipher_for(size_t key_size) {
  switch (key_size) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: throw std::invalid_argument("invalid AES key size: " + std::to_string(key_size));
  }
}

// Raw CBC over whole blocks; padding is ours so its errors can be told apart.
Bytes cbc(const Bytes &key, const Bytes &iv, const Bytes &data, bool encrypt) {
  const EVP_CIPHER *cipher = cipher_for(key.size());
  if (iv.size() != 16) throw std::invalid_argument("invalid AES IV size: " + std::to_string(iv.size()));
  if (data.size() % 16 != 0 || data.size() > static_cast<size_t>(INT_MAX) - 16)
    throw std::invalid_argument("invalid AES input size");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(data.size() + 16);
  int len1 = 0, len2 = 0;
  static const uint8_t kEmpty = 0;
  if (!c || EVP_CipherInit_ex2(c.get(), cipher, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1 ||
      EVP_CipherUpdate(c.get(), out.data(), &len1, data.empty() ? &kEmpty : data.data(),
                       static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(c.get(), out.data() + len1, &len2) != 1)
    throw std::runtime_error("AES failed");
  out.resize(static_cast<size_t>(len1 + len2));
  return out;
}

}  // namespace

Bytes append_PKCS7_padding(const Bytes &data) {
  const size_t pad = 16 - data.size() % 16;
  Bytes out = data;
  out.insert(out.end(), pad, static_cast<uint8_t>(pad));
  return out;
}

Bytes strip_PKCS7_padding(const Bytes &data) {
  if (data.empty() || data.size() % 16 != 0) throw InvalidPadding("invalid length");
  const size_t pad = data.back();
  if (pad == 0 || pad > 16) throw InvalidPadding("invalid padding byte (out of range)");
  for (size_t i = data.size() - pad; i < data.size(); ++i)
    if (data[i] != pad) throw InvalidPadding("invalid padding byte (inconsistent)");
  return Bytes(data.begin(), data.end() - static_cast<std::ptrdiff_t>(pad));
}

Bytes aes_encrypt_with_iv(const Bytes &key, const Bytes &iv, const Bytes &data) {
  Bytes padded = append_PKCS7_padding(data);
  Bytes out = cbc(key, iv, padded, true);
  wipe(padded);
  return out;
}

Bytes aes_decrypt_with_iv(const Bytes &key, const Bytes &iv, const Bytes &data) {
  if (data.empty() || data.size() % 16 != 0) throw InvalidPassword();
  Bytes padded = cbc(key, iv, data, false);
  try {
    Bytes out = strip_PKCS7_padding(padded);
    wipe(padded);
    return out;
  } catch (const InvalidPadding &) {
    wipe(padded);
    throw InvalidPassword();
  }
}

Bytes EncodeAES_bytes(const Bytes &secret, const Bytes &msg) {
  Bytes out = random_bytes(16);
  append(out, aes_encrypt_with_iv(secret, out, msg));
  return out;
}

Bytes DecodeAES_bytes(const Bytes &secret, const Bytes &data) {
  if (data.size() < 32) throw InvalidPassword();
  const Bytes iv(data.begin(), data.begin() + 16);
  const Bytes body(data.begin() + 16, data.end());
  return aes_decrypt_with_iv(secret, iv, body);
}

std::string EncodeAES_base64(const Bytes &secret, const Bytes &msg) {
  return base64_encode(EncodeAES_bytes(secret, msg));
}

Bytes DecodeAES_base64(const Bytes &secret, std::string_view text) {
  auto data = base64_decode(text);
  if (!data) throw InvalidPassword();
  return DecodeAES_bytes(secret, *data);
}

}  // namespace halvoren
