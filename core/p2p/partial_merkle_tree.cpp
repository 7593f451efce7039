/*
 * Converts a partial Merkle tree between its wire bytes (or hex) and its fields, builds one from a
 * full transaction list and a match mask, and walks it back to the root and the matched leaves.
 * build and extract share one depth-first order. Each visited node gives one flag bit, and each
 * leaf or node whose bit is false also gives one hash. That is why extract consumes exactly the
 * bits and hashes build pushed. width(h) is the node count at height h, and the tree's height is
 * the smallest h whose width is at most 1.
 */
#include "core/p2p/partial_merkle_tree.h"

#include <functional>

#include "core/foundations/errors.h"
#include "core/foundations/hash.h"
#include "core/transactions/bcdatastream.h"
#include "core/transactions/transaction.h"

namespace halvoren {

PartialMerkleTree::PartialMerkleTree(uint32_t total, std::vector<Bytes> hashes, const Bytes &flag_bytes)
    : total_(total), hashes_(std::move(hashes)) {
  // Every flag byte yields exactly eight bits, so bits_ can run up to seven bits past what the
  // tree uses; extract accepts that padding only inside the last byte.
  bits_.reserve(flag_bytes.size() * 8);
  // Bit i of byte k becomes bits_[8k + i]: byte 0x05 expands to true, false, true and then five
  // false.
  for (uint8_t byte : flag_bytes)
    for (int i = 0; i < 8; ++i) bits_.push_back(((byte >> i) & 1) != 0);
}

PartialMerkleTree PartialMerkleTree::from_hex(std::string_view hex) {
  Bytes raw;
  try {
    // An std::invalid_argument from bfh is rethrown as SerializationError, keeping its message
    // after the "PartialMerkleTree: " prefix, so callers deal with one error type for bad input.
    raw = bfh(hex);
  } catch (const std::invalid_argument &e) {
    throw SerializationError(std::string("PartialMerkleTree: ") + e.what());
  }
  return from_bytes(raw);
}

PartialMerkleTree PartialMerkleTree::from_bytes(const Bytes &raw) {
  BCDataStream vds = BCDataStream::view(raw.data(), raw.size());
  const uint32_t total = vds.read_uint32();
  // The count is read together with the 32-byte item size, which ties it to the bytes remaining
  // before reserve sizes the vector.
  const size_t n_hashes = vds.read_count(32);
  std::vector<Bytes> hashes;
  hashes.reserve(n_hashes);
  for (size_t i = 0; i < n_hashes; ++i) hashes.push_back(vds.read_bytes(32));
  const Bytes flags = vds.read_varbytes();
  // Bytes after the flags make the whole input invalid rather than being ignored.
  if (vds.can_read_more()) throw SerializationError("extra junk at the end of PartialMerkleTree");
  return PartialMerkleTree(total, std::move(hashes), flags);
}

Bytes PartialMerkleTree::serialize() const {
  BCDataStream out;
  out.write_uint32(total_);
  out.write_compact_size_u(hashes_.size());
  for (const Bytes &h : hashes_) out.write(h);
  // Packs the bits back least significant first, rounded up to whole bytes: 10 bits give (10 + 7)
  // / 8 = 2 bytes, with bit 9 in bit 1 of byte 1. A parsed tree always has a multiple of eight
  // bits, so it re-serializes to the same flag bytes.
  Bytes flags((bits_.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits_.size(); ++i)
    if (bits_[i]) flags[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  out.write_compact_size_u(flags.size());
  out.write(flags);
  return out.buffer();
}

std::vector<std::string> PartialMerkleTree::hashes_hex() const {
  std::vector<std::string> out;
  out.reserve(hashes_.size());
  for (const Bytes &h : hashes_) out.push_back(hash_encode(h));
  return out;
}

PartialMerkleTree PartialMerkleTree::build(const std::vector<Bytes> &txids, const std::vector<bool> &match) {
  PartialMerkleTree tree;
  // total_ is set even when the inputs are rejected. An empty list makes extract throw "no
  // transactions", and a mismatched mask leaves no bits, so extract throws "too few flag bits".
  tree.total_ = static_cast<uint32_t>(txids.size());
  if (txids.empty() || match.size() != txids.size()) return tree;
  // Five transactions give widths 5, 3, 2, 1 at heights 0 to 3, so the height is 3.
  int height = 0;
  while (tree.width(height) > 1) ++height;
  // Hash of the node at (h, pos), duplicating the last node of an odd level.
  std::function<Bytes(int, uint32_t)> node_hash = [&](int h, uint32_t pos) -> Bytes {
    if (h == 0) return txids[pos];
    const Bytes left = node_hash(h - 1, pos * 2);
    // With three leaves, the node at height 1, position 1 has no right child and becomes
    // sha256d(txid2 || txid2).
    const Bytes right = pos * 2 + 1 < tree.width(h - 1) ? node_hash(h - 1, pos * 2 + 1) : left;
    Bytes node = left;
    append(node, right);
    return sha256d(node);
  };
  std::function<void(int, uint32_t)> walk = [&](int h, uint32_t pos) {
    bool parent_of_match = false;
    // The node at (h, pos) covers leaves pos*2^h through (pos+1)*2^h - 1, clipped to the
    // transaction count; h = 2, pos = 1 covers leaves 4 to 7. The 64-bit shift cannot overflow at
    // the top height.
    for (uint64_t p = uint64_t{pos} << h; p < (uint64_t{pos} + 1) << h && p < txids.size(); ++p)
      parent_of_match = parent_of_match || match[p];
    tree.bits_.push_back(parent_of_match);
    // A leaf, or a subtree with no match, is pruned: its hash is stored and its children are not
    // visited, so a matched leaf stores its own txid.
    if (h == 0 || !parent_of_match) {
      tree.hashes_.push_back(node_hash(h, pos));
      return;
    }
    walk(h - 1, pos * 2);
    // Without a right child at pos*2+1, only the left subtree is walked; extract then pairs the
    // left child with itself.
    if (pos * 2 + 1 < tree.width(h - 1)) walk(h - 1, pos * 2 + 1);
  };
  walk(height, 0);
  return tree;
}

PartialMerkleTree::Extracted PartialMerkleTree::extract() const {
  // These checks reject impossible shapes before any hashing. There may be more bits than hashes
  // because each flagged inner node takes a bit but no hash.
  if (total_ == 0) throw BadPartialMerkleTree("partial merkle tree: no transactions");
  if (total_ > MAX_TRANSACTIONS) throw BadPartialMerkleTree("partial merkle tree: too many transactions");
  if (hashes_.size() > total_) throw BadPartialMerkleTree("partial merkle tree: more hashes than transactions");
  if (bits_.size() < hashes_.size()) throw BadPartialMerkleTree("partial merkle tree: fewer flag bits than hashes");
  int height = 0;
  while (width(height) > 1) ++height;

  Extracted out;
  size_t bits_used = 0;
  size_t hashes_used = 0;
  std::function<Bytes(int, uint32_t)> walk = [&](int h, uint32_t pos) -> Bytes {
    // Running out of bits or hashes during the walk means the stored shape does not fit total_.
    if (bits_used >= bits_.size()) throw BadPartialMerkleTree("partial merkle tree: too few flag bits");
    const bool parent_of_match = bits_[bits_used++];
    if (h == 0 || !parent_of_match) {
      if (hashes_used >= hashes_.size()) throw BadPartialMerkleTree("partial merkle tree: too few hashes");
      const Bytes &hash = hashes_[hashes_used++];
      if (hash.size() != 32) throw BadPartialMerkleTree("partial merkle tree: hash of wrong length");
      // Only a leaf flagged true is a match; pruned nodes and unmatched leaves just give their
      // hash. Matches come out left to right because the left child is walked first.
      if (h == 0 && parent_of_match) out.matches.emplace_back(pos, hash);
      return hash;
    }
    const Bytes left = walk(h - 1, pos * 2);
    if (pos * 2 + 1 < width(h - 1)) {
      const Bytes right = walk(h - 1, pos * 2 + 1);
      // Two equal children would let a different transaction list give the same root.
      if (right == left) throw BadPartialMerkleTree("partial merkle tree: duplicate subtree");
      return merkle_inner_node(left, right);
    }
    // No right sibling at this level: the node is its left child paired with itself, as in build.
    return merkle_inner_node(left, left);
  };
  out.root = walk(height, 0);
  // Usage is compared in whole bytes. Up to seven unused bits may pad the last flag byte, but an
  // unused whole byte is an error. With 16 bits, 9 used gives 2 == 2 and passes, while 7 used
  // gives 1 != 2 and throws.
  if ((bits_used + 7) / 8 != (bits_.size() + 7) / 8)
    throw BadPartialMerkleTree("partial merkle tree: flag bits left over");
  // Leftover hashes are rejected as well, so an accepted tree has exactly one reading.
  if (hashes_used != hashes_.size()) throw BadPartialMerkleTree("partial merkle tree: hashes left over");
  return out;
}

}  // namespace halvoren
