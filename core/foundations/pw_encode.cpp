#include "core/foundations/pw_encode.h"

#include <algorithm>
#include <iterator>

#include "core/foundations/aes.h"
#include "core/foundations/base64.h"
#include "core/foundations/hash.h"

namespace halvoren {

UnexpectedPasswordHashVersion::UnexpectedPasswordHashVersion(int v)
    : InvalidPassword("Unexpected password hash version: " + std::to_string(v) +
                      "\nYou are most likely using an outdated version of Zuno Halvoren. Please update."),
      version(v) {}

UnsupportedPasswordHashVersion::UnsupportedPasswordHashVersion(int v)
    : InvalidPassword("Unsupported password hash version: " + std::to_string(v) +
                      "\nTo open this wallet, try 'git checkout password_v" + std::to_string(v) +
                      "'.\nAlternatively, restore from seed."),
      version(v) {}

namespace {

void check_version(int version) {
  if (std::find(std::begin(KNOWN_PW_HASH_VERSIONS), std::end(KNOWN_PW_HASH_VERSIONS), version) ==
      std::end(KNOWN_PW_HASH_VERSIONS))
    throw UnexpectedPasswordHashVersion(version);
  if (std::find(std::begin(SUPPORTED_PW_HASH_VERSIONS), std::end(SUPPORTED_PW_HASH_VERSIONS), version) ==
      std::end(SUPPORTED_PW_HASH_VERSIONS))
    throw UnsupportedPasswordHashVersion(version);
}

// Version 1 key: sha256d of the password's UTF-8 bytes (AES-256).
struct PasswordKey {
  Bytes key;
  explicit PasswordKey(const std::string &password) : key(sha256d(password)) {}
  ~PasswordKey() { wipe(key); }
};

}  // namespace

std::string pw_encode_bytes(const Bytes &data, const std::optional<std::string> &password, int version) {
  if (!password || password->empty()) return to_string(data);
  check_version(version);
  const PasswordKey k(*password);
  return EncodeAES_base64(k.key, data);
}

Bytes pw_decode_bytes(std::string_view text, const std::optional<std::string> &password, int version) {
  if (!password) return to_bytes(text);
  check_version(version);
  const PasswordKey k(*password);
  return DecodeAES_base64(k.key, text);
}

std::string pw_encode(std::string_view text, const std::optional<std::string> &password, int version) {
  return pw_encode_bytes(to_bytes(text), password, version);
}

std::string pw_decode(std::string_view text, const std::optional<std::string> &password, int version) {
  if (!password) return std::string(text);
  Bytes plain = pw_decode_bytes(text, password, version);
  std::string out = to_string(plain);
  wipe(plain);
  if (!is_valid_utf8(out)) {
    wipe(out);
    throw InvalidPassword();
  }
  return out;
}

}  // namespace halvoren
