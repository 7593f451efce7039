/*
 * Computes block Merkle roots and branches. Each pair of nodes is hashed with OpenSSL's SHA256
 * applied twice, and an odd level's last node is paired with itself. Both functions climb level by
 * level until one node remains.
 */
#include "regtest/merkle.h"

#include <stdexcept>

#include <openssl/sha.h>

namespace halvoren::regtest {

namespace {

// Concatenates the two 32-byte nodes into 64 bytes and hashes them twice.
Hash256 hash_pair(const Hash256 &left, const Hash256 &right) {
  uint8_t both[64];
  std::copy(left.begin(), left.end(), both);
  std::copy(right.begin(), right.end(), both + 32);
  Hash256 once, twice;
  SHA256(both, sizeof both, once.data());
  SHA256(once.data(), once.size(), twice.data());
  return twice;
}

std::vector<Hash256> next_level(const std::vector<Hash256> &level) {
  std::vector<Hash256> up;
  up.reserve((level.size() + 1) / 2);
  for (size_t i = 0; i < level.size(); i += 2)
    up.push_back(hash_pair(level[i], i + 1 < level.size() ? level[i + 1] : level[i]));
  return up;
}

}  // namespace

Hash256 merkle_root(const std::vector<Hash256> &leaves) {
  if (leaves.empty()) throw std::invalid_argument("a Merkle tree needs at least one leaf");
  std::vector<Hash256> level = leaves;
  while (level.size() > 1) level = next_level(level);
  return level[0];
}

std::vector<Hash256> merkle_branch(const std::vector<Hash256> &leaves, size_t position) {
  if (position >= leaves.size()) throw std::out_of_range("no such leaf in the Merkle tree");
  std::vector<Hash256> branch;
  std::vector<Hash256> level = leaves;
  while (level.size() > 1) {
    const size_t sibling = position ^ 1;
    // At an odd level's last node the sibling is the node itself, as in next_level. With 3 leaves
    // and position 2 the branch is leaf 2, then level[0] of the next level at position 1.
    branch.push_back(sibling < level.size() ? level[sibling] : level[position]);
    level = next_level(level);
    position >>= 1;
  }
  return branch;
}

}  // namespace halvoren::regtest
