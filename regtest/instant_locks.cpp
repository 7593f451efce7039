/*
 * Builds and caches BLS-signed instant-send lock messages for chain transactions. add() signs one
 * lock per new transaction with the fixed regtest quorum, or with the quorum the picker_ chooses,
 * and files its serialized payload under the payload's sha256d hash. inventory_hash() hands out
 * that hash and, on first request, also builds a lock signed with a key outside the quorum or by a
 * quorum not responsible for it, filed the same way. payload() answers any of these hashes. Only
 * the newest KEEP transactions are kept, each dropped together with every payload made for it.
 */
#include "regtest/instant_locks.h"

#include <stdexcept>
#include <string_view>

#include "core/foundations/hash.h"
#include "core/p2p/p2p_enums.h"
#include "platform/bls/bls12381.h"

namespace halvoren::regtest {

namespace {

// Throws rather than return an unset key when the BLS library reports failure.
Bytes keygen(std::string_view ikm) {
  Bytes sk(32);
  if (!bls12381_keygen(reinterpret_cast<const unsigned char *>(ikm.data()), ikm.size(), sk.data()))
    throw std::runtime_error("BLS key generation failed");
  return sk;
}

Bytes bls_sign(const Bytes &sk, const Bytes &msg) {
  Bytes sig(96);
  if (!bls12381_sign(sk.data(), msg.data(), sig.data())) throw std::runtime_error("BLS signing failed");
  return sig;
}

// The quorum hash and secret key come from fixed texts, so the quorum is the same on every run.
TestQuorum make_quorum() {
  TestQuorum q;
  q.llmq_type = static_cast<uint8_t>(LLMQType::LLMQ_50_60);
  q.quorum_hash = sha256d(std::string_view("Zuno Halvoren regtest quorum"));
  q.secret_key = keygen("Zuno Halvoren regtest instant-send quorum");
  q.public_key = Bytes(48);
  if (!bls12381_public_key(q.secret_key.data(), q.public_key.data()))
    throw std::runtime_error("BLS public key failed");
  return q;
}

// The message hash binds the quorum's type and hash to the lock's request id, but the key may come
// from elsewhere; this is how misigned variants keep the right quorum fields.
void sign(ZunoISLockMsg &lock, const TestQuorum &quorum, const Bytes &secret_key) {
  lock.sig = bls_sign(secret_key, lock.msg_hash(quorum.llmq_type, quorum.quorum_hash, lock.calc_request_id()));
}

}  // namespace

json::Value TestQuorum::to_json() const {
  return json::Object{{"llmq_type", static_cast<int64_t>(llmq_type)},
                      {"quorum_hash", hash_encode(quorum_hash)},
                      {"public_key", bh2u(public_key)}};
}

// Built on the first call only, so a keygen failure throws there.
const TestQuorum &regtest_quorum() {
  static const TestQuorum quorum = make_quorum();
  return quorum;
}

const Bytes &wrong_quorum_key() {
  static const Bytes key = keygen("Zuno Halvoren regtest key outside the quorum");
  return key;
}

// Each input's prevout becomes a lock input, in input order.
ZunoISLockMsg make_islock(const ChainTx &tx, const TestQuorum &quorum, const Bytes &secret_key) {
  ZunoISLockMsg lock;
  for (size_t i = 0; i < tx.tx->num_inputs(); ++i) {
    const TxOutpoint &prevout = tx.tx->txin(i).prevout;
    TxOutPoint o;
    o.hash = Bytes(prevout.txid.rbegin(), prevout.txid.rend());  // display to internal order
    o.index = prevout.out_idx;
    lock.inputs.push_back(std::move(o));
  }
  lock.txid = Bytes(tx.txid.begin(), tx.txid.end());
  sign(lock, quorum, secret_key);
  return lock;
}

// A transaction already held keeps its first lock.
void InstantLocks::add(const ChainTx &tx) {
  if (entries_.count(tx.txid_hex)) return;
  Entry e;
  e.quorum = regtest_quorum();
  // A first lock is built only for its request id; the picker_ (false: the responsible quorum) may
  // replace the fixed quorum, and the lock is then signed again.
  if (picker_) {
    const Bytes request_id = make_islock(tx, e.quorum, e.quorum.secret_key).calc_request_id();
    if (std::optional<TestQuorum> q = picker_(request_id, false)) e.quorum = std::move(*q);
  }
  e.good = make_islock(tx, e.quorum, e.quorum.secret_key);
  const Bytes payload = e.good.serialize();
  e.good_hash = sha256d(payload);
  by_hash_[e.good_hash] = payload;
  entries_.emplace(tx.txid_hex, std::move(e));
  order_.push_back(tx.txid_hex);
  // Oldest first, and wrong-key and wrong-quorum payloads go with their entry, so by_hash_ never
  // outlives entries_.
  while (order_.size() > KEEP) {
    auto it = entries_.find(order_.front());
    by_hash_.erase(it->second.good_hash);
    if (it->second.wrong_hash) by_hash_.erase(*it->second.wrong_hash);
    if (it->second.wrong_quorum_hash) by_hash_.erase(*it->second.wrong_quorum_hash);
    entries_.erase(it);
    order_.pop_front();
  }
}

std::optional<Bytes> InstantLocks::inventory_hash(const std::string &txid, bool wrong_key) {
  return inventory_hash(txid, wrong_key ? LockSigning::wrong_key : LockSigning::good);
}

// An unknown txid gives nothing for every kind of signing.
std::optional<Bytes> InstantLocks::inventory_hash(const std::string &txid, LockSigning signing) {
  auto it = entries_.find(txid);
  if (it == entries_.end()) return std::nullopt;
  Entry &e = it->second;
  if (signing == LockSigning::good) return e.good_hash;
  if (signing == LockSigning::wrong_quorum) {
    // Made once and cached, so repeated requests get the same hash.
    if (!e.wrong_quorum_hash) {
      std::optional<TestQuorum> other;
      if (picker_) other = picker_(e.good.calc_request_id(), true);
      // Without another quorum of the list, the fixed test quorum is the one not responsible.
      const TestQuorum q = other ? *other : regtest_quorum();
      ZunoISLockMsg wrong = e.good;
      sign(wrong, q, q.secret_key);
      const Bytes payload = wrong.serialize();
      e.wrong_quorum_hash = sha256d(payload);
      by_hash_[*e.wrong_quorum_hash] = payload;
    }
    return e.wrong_quorum_hash;
  }
  // Same quorum fields and request id, so only the signature fails against the quorum's public
  // key.
  if (!e.wrong_hash) {
    ZunoISLockMsg wrong = e.good;
    sign(wrong, e.quorum, wrong_quorum_key());
    const Bytes payload = wrong.serialize();
    e.wrong_hash = sha256d(payload);
    by_hash_[*e.wrong_hash] = payload;
  }
  return e.wrong_hash;
}

const ZunoISLockMsg *InstantLocks::find(const std::string &txid) const {
  auto it = entries_.find(txid);
  return it == entries_.end() ? nullptr : &it->second.good;
}

// Finds only variants already asked for through inventory_hash.
std::optional<Bytes> InstantLocks::payload(const Bytes &inventory_hash) const {
  auto it = by_hash_.find(inventory_hash);
  if (it == by_hash_.end()) return std::nullopt;
  return it->second;
}

}  // namespace halvoren::regtest
