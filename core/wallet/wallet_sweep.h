// Sweeping private keys: finding the coins of keys the wallet does not hold, and one
// signed transaction that pays all of them, less the fee, to one address.
//
// Both functions ask the server through the network view and block the calling thread
// (never the event loop) for up to 30 s per request. The server's word is checked: each
// coin's funding transaction must hash to the coin's txid and its output must pay the
// script asked for; a coin's value always comes from that transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/transactions/transaction.h"
#include "core/wallet/wallet_interfaces.h"

namespace halvoren {

// What sweep_preparations finds: the coins as inputs ready to sign (previous
// transaction, script type, public key) and the keys that sign them. The secrets are
// wiped when this is destroyed.
struct SweepInputs {
  std::vector<PartialTxInput> inputs;
  Keypairs keypairs;

  SweepInputs() = default;
  SweepInputs(const SweepInputs &) = default;
  SweepInputs(SweepInputs &&) = default;
  SweepInputs &operator=(const SweepInputs &) = default;
  SweepInputs &operator=(SweepInputs &&) = default;
  ~SweepInputs();
};

// The coins of `privkeys` (WIF, "p2pkh:" WIF or mini keys), at most `imax` in all (none
// when imax <= 0). Each key's P2PKH address is looked up; a mini key's also with the
// other compression, any other P2PKH key's also as a pay-to-public-key script. A coin
// listed twice is taken once.
// Throws what deserialize_privkey throws for a malformed key, HalvorenError
// "unexpected txin_type to sweep: <type>" for a key of another script type (before
// asking the server anything), "scripthash mismatch when sweeping", the transaction
// checks' texts, and UserFacingException "No inputs found.".
SweepInputs sweep_preparations(const std::vector<std::string> &privkeys, WalletNetworkView &network, int imax = 100);

// A transaction spending the coins of `privkeys` (as sweep_preparations finds them) to
// `to_address` in one output of total − fee, signed with those keys. `fee` absent: the
// configured fee rate for the transaction's size (NoDynamicFeeEstimates without one,
// before any request).
// `locktime` absent: get_locktime_for_new_transaction; `tx_version` absent: the
// default. Throws BitcoinException for an invalid destination (before any request),
// HalvorenError "Invalid argument fee: <fee>" for a negative fee, and
// UserFacingException "Not enough funds on address." with the totals when the fee
// takes everything or leaves less than the dust threshold.
PartialTransaction sweep(const std::vector<std::string> &privkeys, WalletNetworkView &network,
                         const WalletConfigView &config, const std::string &to_address,
                         std::optional<int64_t> fee = std::nullopt, int imax = 100,
                         std::optional<uint32_t> locktime = std::nullopt,
                         std::optional<uint32_t> tx_version = std::nullopt);

}  // namespace halvoren
