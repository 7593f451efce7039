// Proof that a transaction is in a block: a Merkle branch from the transaction up to the
// root stated in the block's header.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/foundations/bytes.h"
#include "core/foundations/errors.h"
#include "core/network/header.h"

namespace halvoren {

class MerkleVerificationFailure : public HalvorenError {
 public:
  using HalvorenError::HalvorenError;
};
class MissingBlockHeader : public MerkleVerificationFailure {
 public:
  using MerkleVerificationFailure::MerkleVerificationFailure;
};
class MerkleRootMismatch : public MerkleVerificationFailure {
 public:
  using MerkleVerificationFailure::MerkleVerificationFailure;
};
// A node inside the tree that parses as a transaction: a 64-byte "transaction" could
// then stand in for an inner node and fake a proof.
class InnerNodeOfSpvProofIsValidTx : public MerkleVerificationFailure {
 public:
  InnerNodeOfSpvProofIsValidTx() : MerkleVerificationFailure("inner node of SPV proof is a valid transaction") {}
};

// Longest branch accepted: deeper than any real block's tree.
inline constexpr size_t MAX_MERKLE_BRANCH = 30;

// Double SHA-256 of left ‖ right, refusing a 64-byte node that parses as a transaction
// (InnerNodeOfSpvProofIsValidTx): a Merkle tree's inner node.
Bytes merkle_inner_node(const Bytes &left, const Bytes &right);

// The root (display hex) reached from `txid` at leaf `position` through `branch`
// (display hex hashes, lowest first). Throws MerkleVerificationFailure for an undecodable
// hash, a negative position, a hash that is not 32 bytes, an inner node that parses as a
// transaction, or a position too large for the branch.
std::string hash_merkle_root(const std::vector<std::string> &branch, const std::string &txid, long long position);

// Throws MissingBlockHeader without a header, MerkleVerificationFailure for a branch
// longer than MAX_MERKLE_BRANCH (before any hashing), MerkleRootMismatch when the root
// differs from the header's, and what hash_merkle_root throws.
void verify_tx_is_in_block(const std::string &txid, const std::vector<std::string> &branch, long long position,
                           const std::optional<BlockHeader> &header, int height);

}  // namespace halvoren
