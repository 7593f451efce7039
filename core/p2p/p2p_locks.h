// Instant locks ("islock") and chain locks ("clsig"): their layouts, the request ids
// that pick the signing quorum, and the hashes the quorum signs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/bytes.h"
#include "core/p2p/p2p_stream.h"
#include "core/transactions/tx_payloads.h"

namespace halvoren {

struct ZunoQFCommitMsg;

// sha256d of llmqType (1) ‖ quorumHash (32) ‖ request id (32) ‖ the locked hash (32):
// what a quorum signs for a request.
Bytes quorum_sign_hash(uint8_t llmq_type, const Bytes &quorum_hash, const Bytes &request_id, const Bytes &hash);

struct ZunoISLockMsg {
  static constexpr std::string_view CLS = "ZunoISLockMsg";
  static constexpr size_t OUTPOINT_SIZE = 36;
  std::vector<TxOutPoint> inputs;
  Bytes txid = Bytes(32, 0);  // internal order
  Bytes sig = Bytes(96, 0);   // BLS signature

  static ZunoISLockMsg read(BCDataStream &vds, bool to_end = true);
  static ZunoISLockMsg from_hex(std::string_view hex) { return p2p::read_from_hex<ZunoISLockMsg>(hex); }
  Bytes serialize() const;
  std::string to_str() const;
  // sha256d of the byte 6, "islock", the compact input count and every outpoint.
  Bytes calc_request_id() const;
  Bytes msg_hash(uint8_t llmq_type, const Bytes &quorum_hash, const Bytes &request_id) const;
  Bytes msg_hash(const ZunoQFCommitMsg &quorum, const Bytes &request_id) const;
  bool operator==(const ZunoISLockMsg &) const = default;
};

struct ZunoCLSigMsg {
  static constexpr std::string_view CLS = "ZunoCLSigMsg";
  uint32_t nHeight = 0;
  Bytes blockHash = Bytes(32, 0);
  Bytes sig = Bytes(96, 0);

  static ZunoCLSigMsg read(BCDataStream &vds, bool to_end = true);
  static ZunoCLSigMsg from_hex(std::string_view hex) { return p2p::read_from_hex<ZunoCLSigMsg>(hex); }
  Bytes serialize() const;
  std::string to_str() const;
  // sha256d of the byte 5, "clsig" and nHeight (LE 32).
  Bytes calc_request_id() const;
  Bytes msg_hash(uint8_t llmq_type, const Bytes &quorum_hash, const Bytes &request_id) const;
  Bytes msg_hash(const ZunoQFCommitMsg &quorum, const Bytes &request_id) const;
  bool operator==(const ZunoCLSigMsg &) const = default;
};

}  // namespace halvoren
