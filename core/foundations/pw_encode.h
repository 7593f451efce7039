// Password encoding of secrets kept in wallet files: Base64(IV ‖ AES-256-CBC(PKCS#7(text)))
// under the key sha256d(password). The version lives beside the text in the keystore.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/foundations/bytes.h"
#include "core/foundations/errors.h"

namespace halvoren {

inline constexpr int PW_HASH_VERSION_LATEST = 1;
inline constexpr int KNOWN_PW_HASH_VERSIONS[] = {1, 2};
inline constexpr int SUPPORTED_PW_HASH_VERSIONS[] = {1};

// Kinds of InvalidPassword (the wallet file treats them as unreadable files too).
class UnexpectedPasswordHashVersion : public InvalidPassword {
 public:
  explicit UnexpectedPasswordHashVersion(int version);
  int version;
};

class UnsupportedPasswordHashVersion : public InvalidPassword {
 public:
  explicit UnsupportedPasswordHashVersion(int version);
  int version;
};

// An absent or empty password leaves the text as it is.
std::string pw_encode(std::string_view text, const std::optional<std::string> &password,
                      int version = PW_HASH_VERSION_LATEST);
// An absent password leaves the text as it is; an empty one is a password like any other.
// Throws InvalidPassword when decryption, padding or UTF-8 decoding fails.
std::string pw_decode(std::string_view text, const std::optional<std::string> &password,
                      int version = PW_HASH_VERSION_LATEST);

std::string pw_encode_bytes(const Bytes &data, const std::optional<std::string> &password,
                            int version = PW_HASH_VERSION_LATEST);
// Raw bytes (no UTF-8 check). With an absent password the text's own bytes come back.
Bytes pw_decode_bytes(std::string_view text, const std::optional<std::string> &password,
                      int version = PW_HASH_VERSION_LATEST);

}  // namespace halvoren
