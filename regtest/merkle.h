// Merkle trees of a block's transactions, as the chain builds them: double SHA-256 of
// each pair of nodes, the last node of an odd level paired with itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvoren::regtest {

using Hash256 = std::array<uint8_t, 32>;  // internal byte order

// Root of the tree over `leaves` (transaction ids in internal order); the single leaf
// for a one-transaction block. Requires at least one leaf.
Hash256 merkle_root(const std::vector<Hash256> &leaves);

// The sibling hashes from leaf `position` up to the root, lowest first: what a client
// needs to recompute the root from that leaf alone.
std::vector<Hash256> merkle_branch(const std::vector<Hash256> &leaves, size_t position);

}  // namespace halvoren::regtest
