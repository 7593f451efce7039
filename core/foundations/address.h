// Addresses (P2PKH and P2SH only), output scripts of addresses, server script hashes,
// and the relay-fee and dust limits.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundations/bytes.h"

namespace halvoren {

struct NetworkParams;

enum class OnchainOutputType { P2PKH, P2SH };

inline constexpr int64_t DUST_LIMIT_DEFAULT_SAT_LEGACY = 546;
inline constexpr int64_t RELAY_FEE_DEFAULT = 1000;  // mivs/kB
inline constexpr int64_t RELAY_FEE_MAX = 10000;     // mivs/kB

// Functions below take the network explicitly or use the selected one (net()).

std::string hash160_to_b58_address(const Bytes &h160, uint8_t addrtype);
// (version byte, 20-byte hash). Throws BaseDecodeError / InvalidChecksum, or
// BitcoinException("expected 21 payload bytes in base58 address. got: {n}").
std::pair<uint8_t, Bytes> b58_address_to_hash160(std::string_view addr);

std::string hash160_to_p2pkh(const Bytes &h160, const NetworkParams *net = nullptr);
std::string hash160_to_p2sh(const Bytes &h160, const NetworkParams *net = nullptr);
std::string public_key_to_p2pkh(const Bytes &pubkey, const NetworkParams *net = nullptr);
// Only "p2pkh"; other types throw std::logic_error naming the type.
std::string pubkey_to_address(std::string_view txin_type, std::string_view pubkey_hex,
                              const NetworkParams *net = nullptr);
// Only "p2sh"; the P2SH address of hash_160 of the script.
std::string redeem_script_to_address(std::string_view txin_type, std::string_view script_hex,
                                     const NetworkParams *net = nullptr);

// Hex output script. Throws BitcoinException "invalid bitcoin address: {addr}" or
// "unknown address type: {addrtype}".
std::string address_to_script(std::string_view addr, const NetworkParams *net = nullptr);
// (kind, 20-byte hash), with the same errors.
std::pair<OnchainOutputType, Bytes> address_to_hash(std::string_view addr, const NetworkParams *net = nullptr);
// The address of a P2PKH or P2SH script; absent for anything else, malformed hex included.
std::optional<std::string> script_to_address(std::string_view script_hex, const NetworkParams *net = nullptr);

// SHA-256 of the script, byte-reversed, as hex: the servers' index key.
std::string script_to_scripthash(std::string_view script_hex);
std::string address_to_scripthash(std::string_view addr, const NetworkParams *net = nullptr);

// True when Base58Check decoding gives 21 bytes led by the network's P2PKH or P2SH byte.
// Never throws.
bool is_b58_address(std::string_view addr, const NetworkParams *net = nullptr);
bool is_address(std::string_view addr, const NetworkParams *net = nullptr);

// An m-of-n P2SH address and its redeem script (hex) from hex public keys, kept in the
// given order. Throws BitcoinException on a key that is not a public key or bad m, n.
struct MultisigAddress {
  std::string address;
  std::string redeem_script;
};
MultisigAddress create_multisig(int m, const std::vector<std::string> &pubkeys_hex,
                                const NetworkParams *net = nullptr);

// The server's relay fee when known, else 1000, clamped to [1000, 10000] mivs/kB.
int64_t relayfee(std::optional<int64_t> server_relay_fee = std::nullopt);
// 546 × relayfee / 1000, rounded up.
int64_t dust_threshold(std::optional<int64_t> server_relay_fee = std::nullopt);

}  // namespace halvoren
