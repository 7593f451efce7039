/*
 * Checks Merkle inclusion proofs. hash_merkle_root walks from the leaf up the branch, pairing the
 * current hash with each sibling through merkle_inner_node. verify_tx_is_in_block first checks
 * that the header is present and the branch length is in range, then compares the computed root
 * with the header's root.
 */
#include "core/network/merkle_verify.h"

#include <stdexcept>

#include "core/foundations/bytes.h"
#include "core/foundations/hash.h"
#include "core/transactions/transaction.h"

namespace halvoren {

namespace {

// Any decoding error becomes a MerkleVerificationFailure, so callers deal with a single exception
// family.
Bytes decode_hash(const std::string &hex) {
  try {
    return hash_decode(hex);
  } catch (const std::exception &e) {
    throw MerkleVerificationFailure(std::string("cannot decode merkle hash: ") + e.what());
  }
}

// Any exception from deserialising counts as "not a transaction".
bool parses_as_transaction(const Bytes &node) {
  try {
    Transaction(node).deserialize();
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

}  // namespace

Bytes merkle_inner_node(const Bytes &left, const Bytes &right) {
  Bytes node;
  node.reserve(left.size() + right.size());
  node.insert(node.end(), left.begin(), left.end());
  node.insert(node.end(), right.begin(), right.end());
  // The concatenation is checked before hashing, so a node that parses as a transaction is never
  // accepted.
  if (parses_as_transaction(node)) throw InnerNodeOfSpvProofIsValidTx();
  return sha256d(node);
}

// At each level, the low bit of index tells which child the current hash is. Example: position 5
// is binary 101. At level 0 the sibling goes on the left, at level 1 the current hash goes on the
// left, at level 2 the sibling goes on the left, and index reaches 0.
std::string hash_merkle_root(const std::vector<std::string> &branch, const std::string &txid, long long position) {
  Bytes h = decode_hash(txid);
  if (position < 0) throw MerkleVerificationFailure("leaf_pos_in_tree must be non-negative");
  unsigned long long index = static_cast<unsigned long long>(position);
  for (const std::string &item_hex : branch) {
    const Bytes item = decode_hash(item_hex);
    if (item.size() != 32) throw MerkleVerificationFailure("all merkle branch items have to 32 bytes long");
    h = (index & 1) ? merkle_inner_node(item, h) : merkle_inner_node(h, item);
    index >>= 1;
  }
  // Bits left over mean the position points beyond the depth the branch covers.
  if (index != 0) throw MerkleVerificationFailure("leaf_pos_in_tree too large for branch");
  return hash_encode(h);
}

void verify_tx_is_in_block(const std::string &txid, const std::vector<std::string> &branch, long long position,
                           const std::optional<BlockHeader> &header, int height) {
  if (!header)
    throw MissingBlockHeader("merkle verification failed for " + txid + " (missing header " + std::to_string(height) +
                             ")");
  if (branch.size() > MAX_MERKLE_BRANCH)
    throw MerkleVerificationFailure("merkle branch too long: " + std::to_string(branch.size()));
  const std::string root = hash_merkle_root(branch, txid, position);
  if (root != header->merkle_root)
    throw MerkleRootMismatch("merkle verification failed for " + txid + " (" + header->merkle_root + " != " + root +
                             ")");
}

}  // namespace halvoren
