// The ECIES message envelope, Base64 of:
//   magic (4) ‖ ephemeral public key, compressed (33) ‖ AES-128-CBC ciphertext (16k, k ≥ 1)
//   ‖ HMAC-SHA256 of everything before it (32).
// Keys: K = SHA-512(compressed shared point); IV = K[0:16], AES key = K[16:32],
// MAC key = K[32:64]. The wallet file uses the magics "BIE1" and "BIE2".
#pragma once

#include <string>
#include <string_view>

#include "core/foundations/bytes.h"

namespace halvoren {

class ECPubkey;
class ECPrivkey;

inline constexpr size_t ECIES_MIN_ENVELOPE = 4 + 33 + 16 + 32;

// Throws std::invalid_argument when magic is not 4 bytes.
std::string ecies_encrypt_message(const ECPubkey &recipient, const Bytes &message, std::string_view magic = "BIE1");

// Throws ECCError "invalid ciphertext: length" / "invalid ciphertext: invalid magic bytes" /
// "invalid ciphertext: invalid ephemeral pubkey", and InvalidPassword when the MAC or the
// padding is wrong. The MAC is checked (in constant time) before anything is decrypted.
Bytes ecies_decrypt_message(const ECPrivkey &key, std::string_view envelope, std::string_view magic = "BIE1");

}  // namespace halvoren
