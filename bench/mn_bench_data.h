// Masternode-list records for the benchmarks: the i-th simplified-list entry and quorum
// commitment of a made-up network of mainnet size.
#pragma once

#include <string>

#include "core/foundations/hash.h"
#include "core/p2p/p2p_mnlist.h"

namespace halvoren::bench {

inline Bytes h32(const std::string &seed) { return sha256(std::string_view(seed)); }

// Every tenth entry invalid when `some_invalid`.
inline ZunoSMLEntry bench_sml_entry(int i, bool some_invalid) {
  ZunoSMLEntry e;
  e.proRegTxHash = h32("mn " + std::to_string(i));
  e.confirmedHash = h32("confirmed " + std::to_string(i));
  e.ipAddress = Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, static_cast<uint8_t>(i >> 8),
                      static_cast<uint8_t>(i), 1};
  e.port = 9999;
  e.pubKeyOperator = Bytes(48, static_cast<uint8_t>(i));
  e.keyIDVoting = Bytes(20, static_cast<uint8_t>(i * 7));
  e.isValid = some_invalid && i % 10 == 0 ? 0 : 1;
  return e;
}

// Alternately of the 50- and the 400-member type, every member signing.
inline ZunoQFCommitMsg bench_quorum(int i) {
  ZunoQFCommitMsg q;
  q.version = 1;
  q.llmqType = i % 2 ? 1 : 2;
  q.quorumHash = h32("quorum " + std::to_string(i));
  q.signersSize = q.llmqType == 1 ? 50 : 400;
  q.signers = Bytes(bitfield_bytes(q.signersSize), 0xff);
  q.validMembersSize = q.signersSize;
  q.validMembers = q.signers;
  return q;
}

}  // namespace halvoren::bench
