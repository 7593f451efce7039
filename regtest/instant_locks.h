// Instant locks of the local network: a fixed quorum of one key stands in for the
// masternode quorum that signs real locks (with simulated masternodes on, a picker hands
// in the quorum responsible for each lock instead), and the network keeps the lock of every
// transaction it accepts, for its simulated peers to announce and hand out. Not
// thread-safe: the network's loop owns it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/foundations/bytes.h"
#include "core/foundations/json.h"
#include "core/p2p/p2p_locks.h"
#include "regtest/chain.h"

namespace halvoren::regtest {

// The quorum that signs the network's locks:
//   secret key  = bls12381_keygen(ikm = the 41 ASCII bytes of
//                 "Zuno Halvoren regtest instant-send quorum", no terminator)
//   public key  = its 48-byte compressed G1 point
//   quorum hash = sha256d("Zuno Halvoren regtest quorum"), internal order
//   llmq type   = LLMQ_50_60
struct TestQuorum {
  uint8_t llmq_type = 0;
  Bytes quorum_hash;  // internal order
  Bytes secret_key;   // 32 bytes
  Bytes public_key;   // 48 bytes

  // {"llmq_type", "quorum_hash" (display order), "public_key"}.
  json::Value to_json() const;
};
const TestQuorum &regtest_quorum();
// A key outside the quorum, for peers in the bad_islock mode: bls12381_keygen(ikm = the
// ASCII bytes of "Zuno Halvoren regtest key outside the quorum").
const Bytes &wrong_quorum_key();

// The lock of `tx`: its inputs' outpoints in order, its id, and the BLS signature by
// `secret_key` of the hash the quorum signs for the lock's request id.
ZunoISLockMsg make_islock(const ChainTx &tx, const TestQuorum &quorum, const Bytes &secret_key);

// How a lock handed out is signed.
enum class LockSigning {
  good,          // by the quorum that signs the network's locks
  wrong_key,     // that quorum's message, signed by wrong_quorum_key()
  wrong_quorum,  // by a quorum that is not the one responsible for the request id
};

// Picks the quorum (with its secret) that signs the lock of a request id: the responsible
// one or, with `wrong`, another one. Nothing: the fixed test quorum signs (and, for a
// wrong one, the fixed quorum stands in as the quorum that is not responsible).
using QuorumPicker = std::function<std::optional<TestQuorum>(const Bytes &request_id, bool wrong)>;

class InstantLocks {
 public:
  // Locks of this many recent transactions are kept; older ones are forgotten.
  static constexpr size_t KEEP = 1000;

  // Unset (the default): every lock is signed by regtest_quorum().
  void set_quorum_picker(QuorumPicker picker) { picker_ = std::move(picker); }

  // Signs and keeps the lock of `tx` (nothing when it is kept already).
  void add(const ChainTx &tx);
  // The inventory hash (sha256d of the serialized lock) of a kept transaction's lock,
  // signed by the quorum or, with `wrong_key`, by wrong_quorum_key() (signed on first
  // use). None for a transaction not kept.
  std::optional<Bytes> inventory_hash(const std::string &txid, bool wrong_key);
  // The same for any way of signing (the others are made on first use).
  std::optional<Bytes> inventory_hash(const std::string &txid, LockSigning signing);
  // The lock of a kept transaction (display txid), as the quorum signed it.
  const ZunoISLockMsg *find(const std::string &txid) const;
  // The serialized lock with this inventory hash.
  std::optional<Bytes> payload(const Bytes &inventory_hash) const;
  size_t size() const { return order_.size(); }

 private:
  struct Entry {
    ZunoISLockMsg good;
    Bytes good_hash;
    std::optional<Bytes> wrong_hash;  // once the wrong-key lock was made
    std::optional<Bytes> wrong_quorum_hash;  // once the wrong-quorum lock was made
    TestQuorum quorum;  // that signed `good`
  };
  QuorumPicker picker_;

  std::map<std::string, Entry> entries_;  // display txid -> locks
  std::deque<std::string> order_;         // oldest first
  std::map<Bytes, Bytes> by_hash_;        // inventory hash -> serialized lock
};

}  // namespace halvoren::regtest
