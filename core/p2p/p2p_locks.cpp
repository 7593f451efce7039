/*
 * Reads and writes the instant-lock and chain-lock messages through BCDataStream, and derives the
 * two hashes a quorum works with. calc_request_id hashes a tag plus the lock's key data. msg_hash
 * feeds that id, the quorum's llmqType and quorumHash, and the locked hash (txid or blockHash)
 * into quorum_sign_hash. Both message types follow the same read, serialize and to_str pattern,
 * and read with to_end rejects trailing bytes.
 */
#include "core/p2p/p2p_locks.h"

#include "core/foundations/hash.h"
#include "core/p2p/p2p_mnlist.h"

namespace halvoren {

using p2p::disp;

// The preimage is 1 + 32 + 32 + 32 = 97 bytes; each write_fixed call is given a 32-byte width and
// a label naming the field.
Bytes quorum_sign_hash(uint8_t llmq_type, const Bytes &quorum_hash, const Bytes &request_id, const Bytes &hash) {
  BCDataStream pre;
  pre.write_uint8(llmq_type);
  p2p::write_fixed(pre, quorum_hash, 32, "quorumHash");
  p2p::write_fixed(pre, request_id, 32, "request id");
  p2p::write_fixed(pre, hash, 32, "signed hash");
  return sha256d(pre.buffer());
}

// ---------------------------------------------------------------- islock

ZunoISLockMsg ZunoISLockMsg::read(BCDataStream &vds, bool to_end) {
  ZunoISLockMsg m;
  // The count is read with the 36-byte outpoint size passed as the per-entry size, and reserve
  // uses the count it returns.
  size_t n = p2p::read_list_size(vds, OUTPOINT_SIZE);
  m.inputs.reserve(n);
  for (size_t i = 0; i < n; ++i) m.inputs.push_back(TxOutPoint::read_vds(vds));
  m.txid = p2p::read_hash(vds);
  m.sig = p2p::read_fixed(vds, 96);
  if (to_end) p2p::expect_end(vds, CLS);
  return m;
}

Bytes ZunoISLockMsg::serialize() const {
  BCDataStream out;
  out.write_compact_size_u(inputs.size());
  for (const auto &o : inputs) o.serialize(out);
  p2p::write_fixed(out, txid, 32, "txid");
  p2p::write_fixed(out, sig, 96, "sig");
  return out.buffer();
}

std::string ZunoISLockMsg::to_str() const {
  return std::string(CLS) + "(inputs=" + p2p::list_text(inputs, [](const TxOutPoint &o) { return o.to_str(); }) +
         ", txid=" + disp(txid) + ", sig=" + bh2u(sig) + ")";
}

// Covers only the outpoints, not txid or sig; with two inputs the preimage is 1 + 6 + 1 + 2 × 36 =
// 80 bytes.
Bytes ZunoISLockMsg::calc_request_id() const {
  BCDataStream pre;
  pre.write_string("islock");  // the length byte 6, then the text
  pre.write_compact_size_u(inputs.size());
  for (const auto &o : inputs) o.serialize(pre);
  return sha256d(pre.buffer());
}

Bytes ZunoISLockMsg::msg_hash(uint8_t llmq_type, const Bytes &quorum_hash, const Bytes &request_id) const {
  return quorum_sign_hash(llmq_type, quorum_hash, request_id, txid);
}

Bytes ZunoISLockMsg::msg_hash(const ZunoQFCommitMsg &quorum, const Bytes &request_id) const {
  return msg_hash(quorum.llmqType, quorum.quorumHash, request_id);
}

// ---------------------------------------------------------------- clsig

ZunoCLSigMsg ZunoCLSigMsg::read(BCDataStream &vds, bool to_end) {
  ZunoCLSigMsg m;
  m.nHeight = vds.read_uint32();
  m.blockHash = p2p::read_hash(vds);
  m.sig = p2p::read_fixed(vds, 96);
  if (to_end) p2p::expect_end(vds, CLS);
  return m;
}

Bytes ZunoCLSigMsg::serialize() const {
  BCDataStream out;
  out.write_uint32(nHeight);
  p2p::write_fixed(out, blockHash, 32, "blockHash");
  p2p::write_fixed(out, sig, 96, "sig");
  return out.buffer();
}

std::string ZunoCLSigMsg::to_str() const {
  return std::string(CLS) + "(nHeight=" + std::to_string(nHeight) + ", blockHash=" + disp(blockHash) +
         ", sig=" + bh2u(sig) + ")";
}

// Depends on nHeight alone, not blockHash: the preimage is 1 + 5 + 4 = 10 bytes.
Bytes ZunoCLSigMsg::calc_request_id() const {
  BCDataStream pre;
  pre.write_string("clsig");
  pre.write_uint32(nHeight);
  return sha256d(pre.buffer());
}

Bytes ZunoCLSigMsg::msg_hash(uint8_t llmq_type, const Bytes &quorum_hash, const Bytes &request_id) const {
  return quorum_sign_hash(llmq_type, quorum_hash, request_id, blockHash);
}

Bytes ZunoCLSigMsg::msg_hash(const ZunoQFCommitMsg &quorum, const Bytes &request_id) const {
  return msg_hash(quorum.llmqType, quorum.quorumHash, request_id);
}

}  // namespace halvoren
