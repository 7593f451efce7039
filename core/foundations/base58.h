// Base58 and Base43 as Bitcoin writes big numbers, and Base58Check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/foundations/bytes.h"
#include "core/foundations/errors.h"

namespace halvoren {

class BaseDecodeError : public BitcoinException {
 public:
  using BitcoinException::BitcoinException;
};

class InvalidChecksum : public BaseDecodeError {
 public:
  using BaseDecodeError::BaseDecodeError;
};

inline constexpr std::string_view BASE58_ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
inline constexpr std::string_view BASE43_ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ$*+-./:";

// Longest text base_decode accepts: far above any key or QR payload, and it keeps the
// quadratic conversion of hostile input short.
inline constexpr size_t BASE_DECODE_MAX_CHARS = 8192;

// The bytes as one big-endian number in the alphabet of `base` (58 or 43), each leading
// zero byte as one leading first character. Other bases throw std::invalid_argument
// ("not supported base: {base}").
std::string base_encode(const Bytes &bytes, int base);

// The reverse. Throws BaseDecodeError "Forbidden character {c} for base {base}" and on
// text longer than BASE_DECODE_MAX_CHARS.
Bytes base_decode(std::string_view text, int base);
// Absent when the decoded size is not `length`.
std::optional<Bytes> base_decode(std::string_view text, int base, size_t length);

// Base58 of payload followed by the first 4 bytes of sha256d(payload).
std::string EncodeBase58Check(const Bytes &payload);
// The payload; throws InvalidChecksum ("calculated {hex}, found {hex}") or BaseDecodeError.
Bytes DecodeBase58Check(std::string_view text);

}  // namespace halvoren
