// The sporks of the local network: the table of values its simulated peers hand out on
// "getsporks", and the well-known key that signs them. The key is derived from a fixed
// text, so that a wallet on the local network can trust its address like the real
// network's spork address. Not thread-safe: the network's loop owns the table.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/foundations/json.h"
#include "core/p2p/p2p_sporks.h"

namespace halvoren {
class ECPrivkey;
}

namespace halvoren::regtest {

// The spork key of the regtest chain's parameters, used compressed.
const ECPrivkey &regtest_spork_key();
// The P2PKH address of its compressed public key on the regtest network.
std::string regtest_spork_address();
// What a peer in the bad_spork_sig mode signs with: secret = sha256("not the spork key").
const ECPrivkey &wrong_spork_key();

// A spork signed by `key` with a 65-byte recoverable signature over msg_hash(false), the
// signed-message hash of the decimal texts, which wallets accept whether or not they try
// the new hashing mode first.
ZunoSporkMsg sign_spork(int32_t id, int64_t value, int64_t time_signed, const ECPrivkey &key);

class SporkTable {
 public:
  // Every spork of the SporkID enumeration, in its order: SPORK_2_BLINKLOCK_ENABLED 0,
  // SPORK_5_BLINKLOCK_MAX_VALUE 1000, SPORK_20_BLINKLOCK_LLMQ_BASED 0, every other one
  // 4070908800 (a time far ahead: off).
  SporkTable();

  // (id, value) pairs in the enumeration's order.
  const std::vector<std::pair<int32_t, int64_t>> &entries() const { return entries_; }
  // Sets the spork named `name` ("SPORK_2_BLINKLOCK_ENABLED", ...). Throws
  // std::invalid_argument naming the sporks for any other name.
  void set(const std::string &name, int64_t value);
  // {name: value} in the enumeration's order.
  json::Value to_json() const;

 private:
  std::vector<std::pair<int32_t, int64_t>> entries_;
};

}  // namespace halvoren::regtest
