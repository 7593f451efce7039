// Hash functions of the coin. Text arguments are hashed as their UTF-8 bytes.
#pragma once

#include <string_view>

#include "core/foundations/bytes.h"

namespace halvoren {

Bytes sha256(const uint8_t *data, size_t size);
Bytes sha256(const Bytes &data);
Bytes sha256(std::string_view text);

// SHA-256 of SHA-256.
Bytes sha256d(const uint8_t *data, size_t size);
Bytes sha256d(const Bytes &data);
Bytes sha256d(std::string_view text);

Bytes sha512(const Bytes &data);

// RIPEMD-160: OpenSSL's when its providers offer it, else ripemd160_portable.
Bytes ripemd160(const uint8_t *data, size_t size);
Bytes ripemd160(const Bytes &data);
// Self-contained RIPEMD-160 (Dobbertin, Bosselaers, Preneel 1996).
Bytes ripemd160_portable(const uint8_t *data, size_t size);
// Whether ripemd160 is served by OpenSSL in this process.
bool ripemd160_from_openssl();

// RIPEMD-160 of SHA-256, 20 bytes.
Bytes hash_160(const Bytes &data);
Bytes hash_160(std::string_view text);

enum class HashAlgo { sha256, sha512 };

// HMAC (RFC 2104).
Bytes hmac_oneshot(const Bytes &key, const Bytes &msg, HashAlgo digest);

}  // namespace halvoren
