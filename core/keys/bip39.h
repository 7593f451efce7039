// BIP39 phrases (restored, never created): seed derivation, checksum, and the search
// for accounts that have been used.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/foundations/bytes.h"
#include "core/foundations/json.h"
#include "core/keys/bip32.h"

namespace halvoren {

// PBKDF2-HMAC-SHA512, 2048 rounds, over NFKD of the phrase (blanks collapsed), salt
// "mnemonic" + NFKD of the passphrase. 64 bytes.
Bytes bip39_to_seed(std::string_view phrase, std::string_view passphrase);
// (checksum valid, every word in the English list).
std::pair<bool, bool> bip39_is_checksum_valid(std::string_view phrase);

// What account discovery needs from the network: the history of one script hash.
class HistorySource {
 public:
  virtual ~HistorySource() = default;
  // The server's answer (a JSON array, empty when the script hash was never used).
  virtual boost::asio::awaitable<json::Value> get_history_for_scripthash(std::string scripthash) = 0;
};

// The extended public key at a path (derived from the phrase, or asked from a device).
using GetAccountXpub = std::function<std::string(const Bip32Path &path)>;

// Every account with history, as {"description", "derivation_path", "script_type"},
// entry by entry of the wallet-format table. All entries are scanned at once, and the
// 20 receiving addresses of each account are asked for at once.
boost::asio::awaitable<json::Array> account_discovery(HistorySource &network, GetAccountXpub get_account_xpub,
                                                      json::Value wallet_formats);

}  // namespace halvoren
