// The simplified masternode list on the wire: list entries, quorum final commitments,
// and the getmnlistd request with its mnlistdiff answer. Record conventions as in
// p2p_messages_base.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/bytes.h"
#include "core/foundations/json.h"
#include "core/p2p/p2p_stream.h"
#include "core/transactions/transaction.h"

namespace halvoren {

// One simplified masternode-list entry, 151 bytes. Its serialization is what the list's
// Merkle root commits to, so the bytes read are kept as they were.
struct ZunoSMLEntry {
  static constexpr std::string_view CLS = "ZunoSMLEntry";
  static constexpr size_t SIZE = 151;
  Bytes proRegTxHash = Bytes(32, 0);  // internal order
  Bytes confirmedHash = Bytes(32, 0);
  Bytes ipAddress = Bytes(16, 0);     // IPv4 as IPv4-mapped IPv6
  uint16_t port = 0;
  Bytes pubKeyOperator = Bytes(48, 0);  // BLS public key
  Bytes keyIDVoting = Bytes(20, 0);
  uint8_t isValid = 0;

  static ZunoSMLEntry read(BCDataStream &vds, bool to_end = true);
  static ZunoSMLEntry from_hex(std::string_view hex) { return p2p::read_from_hex<ZunoSMLEntry>(hex); }
  void write(BCDataStream &out) const;
  Bytes serialize() const;
  std::string serialize_hex() const { return bh2u(serialize()); }
  // sha256d of the serialization: the entry hash.
  Bytes hash() const;
  std::string to_str() const;

  // "ip:port" with dotted IPv4 for mapped addresses; IPv6 in square brackets.
  std::string service() const;
  // Keys "proRegTxHash", "confirmedHash" (display hex), "service", "pubKeyOperator"
  // (hex), "votingAddress" (P2PKH of keyIDVoting on the selected chain), "isValid".
  json::Value to_record() const;
  // The reverse; SerializationError on anything malformed.
  static ZunoSMLEntry from_record(const json::Value &record);
  bool operator==(const ZunoSMLEntry &) const = default;
};

// A quorum final commitment ("qfcommit", and the elements of mnlistdiff's newQuorums).
struct ZunoQFCommitMsg {
  static constexpr std::string_view CLS = "ZunoQFCommitMsg";
  // Smallest serialization: every fixed field and two empty bit fields.
  static constexpr size_t MIN_SIZE = 2 + 1 + 32 + 1 + 1 + 48 + 32 + 96 + 96;
  uint16_t version = 0;
  uint8_t llmqType = 0;  // LLMQType when has_value<LLMQType>
  Bytes quorumHash = Bytes(32, 0);
  uint64_t signersSize = 0;  // bits; signers holds ceil(bits / 8) bytes
  Bytes signers;
  uint64_t validMembersSize = 0;
  Bytes validMembers;
  Bytes quorumPublicKey = Bytes(48, 0);
  Bytes quorumVvecHash = Bytes(32, 0);
  Bytes quorumSig = Bytes(96, 0);
  Bytes sig = Bytes(96, 0);

  static ZunoQFCommitMsg read(BCDataStream &vds, bool to_end = true);
  static ZunoQFCommitMsg from_hex(std::string_view hex) { return p2p::read_from_hex<ZunoQFCommitMsg>(hex); }
  // Refuses fields of the wrong length, and bit fields whose byte count does not match
  // their bit count.
  void write(BCDataStream &out) const;
  Bytes serialize() const;
  std::string serialize_hex() const { return bh2u(serialize()); }
  // sha256d of the serialization: the commitment hash.
  Bytes hash() const;
  std::string to_str() const;
  bool operator==(const ZunoQFCommitMsg &) const = default;
};

// Bytes of a bit field of `bits` bits, without overflow.
inline uint64_t bitfield_bytes(uint64_t bits) { return bits / 8 + (bits % 8 != 0); }

struct DeletedQuorum {
  static constexpr size_t SIZE = 33;
  uint8_t llmqType = 0;
  Bytes quorumHash = Bytes(32, 0);

  static DeletedQuorum read(BCDataStream &vds);
  void write(BCDataStream &out) const;
  std::string to_str() const;
  bool operator==(const DeletedQuorum &) const = default;
};

struct ZunoGetMNListDMsg {
  static constexpr std::string_view CLS = "ZunoGetMNListDMsg";
  Bytes baseBlockHash = Bytes(32, 0);  // internal order
  Bytes blockHash = Bytes(32, 0);

  static ZunoGetMNListDMsg read(BCDataStream &vds, bool to_end = true);
  static ZunoGetMNListDMsg from_hex(std::string_view hex) { return p2p::read_from_hex<ZunoGetMNListDMsg>(hex); }
  Bytes serialize() const;
  std::string to_str() const;
  bool operator==(const ZunoGetMNListDMsg &) const = default;
};

struct ZunoMNListDiffMsg {
  static constexpr std::string_view CLS = "ZunoMNListDiffMsg";
  Bytes baseBlockHash = Bytes(32, 0);
  Bytes blockHash = Bytes(32, 0);
  uint32_t totalTransactions = 0;
  std::vector<Bytes> merkleHashes;  // 32 bytes each
  Bytes merkleFlags;                // one element per flag byte
  Transaction cbTx;                 // with its special payload
  std::vector<Bytes> deletedMNs;    // registration hashes
  std::vector<ZunoSMLEntry> mnList;
  // Older peers end the message after mnList; both lists are then empty and
  // `has_quorums` is false (and the lists are not written back unless non-empty).
  bool has_quorums = true;
  std::vector<DeletedQuorum> deletedQuorums;
  std::vector<ZunoQFCommitMsg> newQuorums;

  static ZunoMNListDiffMsg read(BCDataStream &vds, bool to_end = true);
  static ZunoMNListDiffMsg from_hex(std::string_view hex) { return p2p::read_from_hex<ZunoMNListDiffMsg>(hex); }
  Bytes serialize() const;
  // Hashes and counts; the lists are long, so only their sizes are shown.
  std::string to_str() const;
};

}  // namespace halvoren
