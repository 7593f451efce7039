// A partial Merkle tree (the BIP 37 form): the number of transactions of a block, the
// hashes of the pruned subtrees and matched leaves in depth-first order, and one flag
// bit per visited node. Masternode-list diffs carry one that matches the coinbase, so
// the coinbase can be tied to the block header's Merkle root.
//
// Pure values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundations/bytes.h"
#include "core/network/merkle_verify.h"

namespace halvoren {

// A tree that cannot be a real block's: too many or too few hashes or flag bits, no
// transactions, a duplicated subtree. What() says which.
class BadPartialMerkleTree : public MerkleVerificationFailure {
 public:
  using MerkleVerificationFailure::MerkleVerificationFailure;
};

class PartialMerkleTree {
 public:
  // More transactions than any block can hold (2 MB of 60-byte transactions).
  static constexpr uint32_t MAX_TRANSACTIONS = 2000000 / 60;

  struct Extracted {
    Bytes root;  // internal order
    std::vector<std::pair<uint32_t, Bytes>> matches;  // (leaf position, hash), left to right
  };

  PartialMerkleTree() = default;
  // Hashes in internal order; flag bytes expand to bits, least significant bit first.
  PartialMerkleTree(uint32_t total, std::vector<Bytes> hashes, const Bytes &flag_bytes);

  // The serialized form: total (u32 LE), compact count and 32-byte hashes, compact
  // count and flag bytes. SerializationError when short, for a count the bytes cannot
  // hold, and "extra junk at the end of PartialMerkleTree" for bytes left over.
  static PartialMerkleTree from_hex(std::string_view hex);
  static PartialMerkleTree from_bytes(const Bytes &raw);
  Bytes serialize() const;

  // Builds the tree of `txids` (internal order) that matches the leaves flagged in
  // `match` (same length): the form full nodes send.
  static PartialMerkleTree build(const std::vector<Bytes> &txids, const std::vector<bool> &match);

  uint32_t total() const { return total_; }
  const std::vector<Bytes> &hashes() const { return hashes_; }
  // Display-order hex of each hash.
  std::vector<std::string> hashes_hex() const;
  const std::vector<bool> &bits() const { return bits_; }

  // Walks the tree: the root it commits to and the matched leaves. Every inner node is
  // checked not to parse as a transaction (InnerNodeOfSpvProofIsValidTx). Throws
  // BadPartialMerkleTree for a malformed tree.
  Extracted extract() const;

 private:
  uint32_t width(int height) const { return (total_ + (uint32_t{1} << height) - 1) >> height; }

  uint32_t total_ = 0;
  std::vector<Bytes> hashes_;
  std::vector<bool> bits_;
};


}  // namespace halvoren
