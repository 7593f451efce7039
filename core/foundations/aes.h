// AES-CBC with PKCS#7 padding (OpenSSL's AES). The key length picks AES-128/192/256.
#pragma once

#include <string>
#include <string_view>

#include "core/foundations/bytes.h"
#include "core/foundations/errors.h"

namespace halvoren {

// "invalid length", "invalid padding byte (out of range)", "invalid padding byte (inconsistent)".
class InvalidPadding : public HalvorenError {
 public:
  using HalvorenError::HalvorenError;
};

Bytes append_PKCS7_padding(const Bytes &data);
Bytes strip_PKCS7_padding(const Bytes &data);

// Key of 16, 24 or 32 bytes and a 16-byte IV, else std::invalid_argument.
Bytes aes_encrypt_with_iv(const Bytes &key, const Bytes &iv, const Bytes &data);
// Throws InvalidPassword on a bad length or padding.
Bytes aes_decrypt_with_iv(const Bytes &key, const Bytes &iv, const Bytes &data);

// 16 fresh random IV bytes ‖ ciphertext, and back (InvalidPassword on failure).
Bytes EncodeAES_bytes(const Bytes &secret, const Bytes &msg);
Bytes DecodeAES_bytes(const Bytes &secret, const Bytes &data);
// The same in standard Base64.
std::string EncodeAES_base64(const Bytes &secret, const Bytes &msg);
Bytes DecodeAES_base64(const Bytes &secret, std::string_view text);

}  // namespace halvoren
