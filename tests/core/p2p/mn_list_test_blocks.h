// Hand-made masternode-list material: entries, quorum commitments, coinbases carrying
// a CbTx payload, blocks of a few transactions with their header, and diffs over them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/foundations/bytes.h"
#include "core/foundations/hash.h"
#include "core/network/header.h"
#include "core/p2p/mn_list_diff.h"
#include "core/p2p/mn_list_state.h"
#include "core/p2p/p2p_mnlist.h"
#include "core/p2p/partial_merkle_tree.h"
#include "core/transactions/transaction.h"

namespace halvoren::mn_list_test {

// Hashes the tag text with sha256, so each distinct tag gives its own fixed 32-byte value and the
// same tag always gives the same value across runs and helpers.
inline Bytes tagged_hash(const std::string &tag) { return sha256(std::string_view(tag)); }

// Every field is derived from `tag`, so entries with different tags differ in their keys and
// hashes. `valid` only sets the isValid flag, which lets a test flip one entry's validity without
// changing its proRegTxHash.
inline ZunoSMLEntry entry(int tag, bool valid = true) {
  ZunoSMLEntry e;
  e.proRegTxHash = tagged_hash("protx " + std::to_string(tag));
  e.confirmedHash = tagged_hash("confirmed " + std::to_string(tag));
  // The address is an IPv4-mapped IPv6 address whose last octet is the low byte of `tag`: tag 3
  // gives ::ffff:10.0.0.3. Tags 3 and 259 therefore share an address but still differ in their
  // other fields.
  e.ipAddress = bfh("00000000000000000000ffff0a0000" + bh2u(Bytes{static_cast<uint8_t>(tag & 0xff)}));
  e.port = 9999;
  e.pubKeyOperator = Bytes(48, static_cast<uint8_t>(tag));
  e.keyIDVoting = Bytes(20, static_cast<uint8_t>(tag));
  e.isValid = valid ? 1 : 0;
  return e;
}

// The quorum hash depends only on `tag`, so two calls with the same tag and different `llmq_type`
// give commitments that differ only in type.
inline ZunoQFCommitMsg quorum(int tag, uint8_t llmq_type = 1) {
  ZunoQFCommitMsg q;
  q.version = 1;
  q.llmqType = llmq_type;
  q.quorumHash = tagged_hash("quorum " + std::to_string(tag));
  // Nine members need (9 + 7) / 8 = 2 bitfield bytes; 0xff plus 0x01 sets all nine bits in both
  // the signers and valid-members fields.
  q.signersSize = 9;
  q.signers = {0xff, 0x01};
  q.validMembersSize = 9;
  q.validMembers = {0xff, 0x01};
  q.quorumPublicKey = Bytes(48, static_cast<uint8_t>(tag));
  return q;
}

// A coinbase; `type` 5 carries a CbTx payload of `version` (roots in internal order),
// type 0 none. `tag` varies the txid.
inline Transaction coinbase(uint32_t height, const Bytes &list_root, const Bytes &quorum_root, uint16_t version = 2,
                            uint16_t type = 5, int tag = 0) {
  // The scriptSig is a 4-byte push of the height: opcode 04 and then 4 data bytes, so the length
  // written below is 10 / 2 = 5.
  const std::string script = "04" + int_to_hex(height, 4);
  // Type 0 gives a plain version-1 transaction. Any other type writes version 3 in the low 16 bits
  // and `type` in the high 16 bits, which is what makes the parser expect a payload after the
  // locktime.
  std::string hex = type == 0 ? std::string("01000000") : "0300" + int_to_hex(type, 2);
  // The single input has a null prevout (32 zero bytes, index ffffffff). The 4-byte sequence is
  // taken from `tag`, and only that changes the txid between otherwise equal coinbases.
  hex += "01" + bh2u(Bytes(32, 0)) + "ffffffff" + int_to_hex(static_cast<int64_t>(script.size() / 2), 1) + script +
         int_to_hex(tag, 4);
  // One pay-to-pubkey-hash output to a 20-byte key hash of 0x33 bytes, followed by a zero
  // locktime.
  hex += "01" "00e1f50500000000" "1976a914" + bh2u(Bytes(20, 0x33)) + "88ac" "00000000";
  if (type != 0) {
    // The quorum root is written only for version 2 and up, so a version-1 payload is 2 + 4 + 32 =
    // 38 bytes and a version-2 payload is 70 bytes. Both fit in the single length byte written
    // next.
    std::string payload = int_to_hex(version, 2) + int_to_hex(height, 4) + bh2u(list_root);
    if (version > 1) payload += bh2u(quorum_root);
    hex += int_to_hex(static_cast<int64_t>(payload.size() / 2), 1) + payload;
  }
  // The transaction is deserialized right away so that txid() and the payload fields can be read
  // by block() and the diff code.
  Transaction tx{std::string_view(hex)};
  tx.deserialize();
  return tx;
}

// The coinbase commits to the roots of `s`, so a diff that carries it and produces `s` passes the
// root checks; any other state would not match.
inline Transaction coinbase_for(const MNListState &s, uint32_t height, uint16_t version = 2) {
  return coinbase(height, s.list_merkle_root(), s.quorums_merkle_root(), version);
}

// A block: the coinbase and `others` made-up transactions, its header (merkle root set)
// and the tree matching the coinbase.
struct Block {
  Transaction cbtx;
  std::vector<Bytes> txids;
  BlockHeader header;
  PartialMerkleTree tree;
  // Depends only on the height (see block()), so two blocks built at the same height share this
  // hash.
  Bytes hash;  // a made-up block hash, internal order
};

// txids holds the coinbase's txid, decoded to internal order, followed by `others` hashes named
// after height and index. The header's merkle root is computed over exactly that list, so blocks
// at different heights have different transaction sets.
inline Block block(Transaction cbtx, int height, int others = 4) {
  Block b;
  b.cbtx = std::move(cbtx);
  b.txids.push_back(hash_decode(*b.cbtx.txid()));
  for (int i = 0; i < others; ++i) b.txids.push_back(tagged_hash("tx " + std::to_string(height) + " " + std::to_string(i)));
  b.header.merkle_root = hash_encode(calc_merkle_root(b.txids));
  b.header.block_height = height;
  // Only index 0 is marked, so the partial tree proves the coinbase alone, as a masternode-list
  // diff requires.
  std::vector<bool> match(b.txids.size(), false);
  match[0] = true;
  b.tree = PartialMerkleTree::build(b.txids, match);
  b.hash = tagged_hash("block " + std::to_string(height));
  return b;
}

// Packs the tree's flag bits into bytes, least significant bit first. For example, 10 bits need
// (10 + 7) / 8 = 2 bytes, and bit 9 sets mask 0x02 in byte 1.
inline void set_tree(ZunoMNListDiffMsg &m, const PartialMerkleTree &tree) {
  m.totalTransactions = tree.total();
  m.merkleHashes = tree.hashes();
  m.merkleFlags.assign((tree.bits().size() + 7) / 8, 0);
  for (size_t i = 0; i < tree.bits().size(); ++i)
    if (tree.bits()[i]) m.merkleFlags[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
}

inline ZunoMNListDiffMsg diff_msg(const Block &b, const Bytes &base_hash, std::vector<Bytes> deleted,
                                  std::vector<ZunoSMLEntry> list, std::vector<DeletedQuorum> deleted_quorums = {},
                                  std::vector<ZunoQFCommitMsg> new_quorums = {}) {
  ZunoMNListDiffMsg m;
  // An empty base_hash is replaced by 32 bytes of 0x77, so the message always carries a full
  // 32-byte base hash.
  m.baseBlockHash = base_hash.empty() ? Bytes(32, 0x77) : base_hash;
  m.blockHash = b.hash;
  set_tree(m, b.tree);
  m.cbTx = b.cbtx;
  m.deletedMNs = std::move(deleted);
  m.mnList = std::move(list);
  m.deletedQuorums = std::move(deleted_quorums);
  m.newQuorums = std::move(new_quorums);
  return m;
}

// The state after adding `list` and `quorums` to `base` (what a diff should produce).
inline MNListState with(MNListState base, const std::vector<ZunoSMLEntry> &list,
                        const std::vector<ZunoQFCommitMsg> &quorums = {}) {
  // `base` is taken by value, so the caller's state is left unchanged. insert_or_assign lets an
  // entry with an existing proRegTxHash replace the old one. Deletions are not applied here.
  for (const ZunoSMLEntry &e : list) base.protx_mns.insert_or_assign(e.proRegTxHash, MNListEntry{e, e.hash()});
  // Quorums are keyed by type together with hash, so the same quorum hash under two types gives
  // two entries.
  for (const ZunoQFCommitMsg &q : quorums)
    base.quorums.insert_or_assign(QuorumKey{q.llmqType, q.quorumHash}, MNListQuorum{q, q.hash()});
  return base;
}

}  // namespace halvoren::mn_list_test
