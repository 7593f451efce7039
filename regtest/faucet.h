// The local network's own wallet: one key that every block pays unless told otherwise,
// and that sends coins to whoever asks. Its key is made at first start and kept
// owner-only beside the chain, so a restarted network can still spend what it mined.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/foundations/bytes.h"
#include "regtest/chain.h"

namespace halvoren::regtest {

class Faucet {
 public:
  // A new random key.
  Faucet();
  // The key in `file` (a WIF text), made and written (mode 0600) when the file is missing.
  // Throws HalvorenError for a file that does not hold a key.
  static Faucet open(const std::filesystem::path &file);
  Faucet(const Faucet &) = default;
  Faucet &operator=(const Faucet &) = default;
  ~Faucet();

  const std::string &address() const { return address_; }
  const Bytes &script() const { return script_; }
  std::string scripthash() const;

  // Pays `amount` mivs to `script` from the coins the faucet can spend on `chain` (mature
  // and unspent, mempool change included), change back to itself, the relay fee twice
  // over; the payment enters the mempool. Throws HalvorenError when the faucet has too
  // little, TxRejected when the node refuses it.
  std::string send(Chain &chain, const Bytes &script, int64_t amount, ChainChanges *changes = nullptr) const;
  // What the faucet could send now.
  int64_t spendable(const Chain &chain) const;

 private:
  explicit Faucet(Bytes secret);

  Bytes secret_;
  std::string pubkey_hex_;
  std::string address_;
  Bytes script_;
};

}  // namespace halvoren::regtest
