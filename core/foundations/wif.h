// Private keys as text: WIF (with the script-type offsets of the internal form) and
// mini private keys. Error texts never carry more than 5 characters of a key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/foundations/bytes.h"

namespace halvoren {

struct NetworkParams;

// Offsets added to WIF_PREFIX in the internal form: "p2pkh" 0, "p2sh" 5; absent otherwise.
std::optional<int> wif_script_type_offset(std::string_view txin_type);
// The script type of an offset; absent when none has it.
std::optional<std::string> wif_script_type_of(int offset);

// The secret is reduced modulo n first (zero is refused). External form:
// "{txin_type}:{wif}"; internal form: the bare WIF with the offset in the prefix.
std::string serialize_privkey(const Bytes &secret, bool compressed, std::string_view txin_type,
                              bool internal_use = false, const NetworkParams *net = nullptr);

struct DeserializedPrivkey {
  std::string txin_type;
  Bytes secret;  // 32 bytes, wiped on destruction
  bool compressed = false;
  DeserializedPrivkey() = default;
  DeserializedPrivkey(const DeserializedPrivkey &) = default;
  DeserializedPrivkey &operator=(const DeserializedPrivkey &) = default;
  ~DeserializedPrivkey();
};

// Mini key, "{type}:{wif}" or bare WIF. Throws BaseDecodeError
// ("cannot deserialize privkey {abbr}") or BitcoinException for the other rules.
DeserializedPrivkey deserialize_privkey(std::string_view text, const NetworkParams *net = nullptr);

// Never throws.
bool is_private_key(std::string_view text, const NetworkParams *net = nullptr);
// Rethrows the parse error.
bool is_private_key_or_throw(std::string_view text, const NetworkParams *net = nullptr);
bool is_compressed_privkey(std::string_view text, const NetworkParams *net = nullptr);
// The address of the key's public key in its script type (only "p2pkh" has one;
// pubkey_to_address throws for the others).
std::string address_from_private_key(std::string_view text, const NetworkParams *net = nullptr);

// At least 20 characters, starts with "S", Base58 only, sha256(text + "?")[0] == 0.
bool is_minikey(std::string_view text);
// sha256(text): the secret of a mini key.
Bytes minikey_to_private_key(std::string_view text);

}  // namespace halvoren
