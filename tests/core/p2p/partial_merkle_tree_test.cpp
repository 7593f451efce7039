// Partial Merkle trees: round trips through the serialized form, the root and matches
// of trees built over blocks of every small size, and each way a malformed tree is
// refused.
#include <gtest/gtest.h>

#include "core/foundations/errors.h"
#include "core/foundations/hash.h"
#include "core/p2p/mn_list_state.h"
#include "core/p2p/partial_merkle_tree.h"
#include "core/transactions/transaction.h"

namespace halvoren {
namespace {

std::vector<Bytes> txids(int n) {
  std::vector<Bytes> out;
  for (int i = 0; i < n; ++i) out.push_back(sha256(std::string_view("tx " + std::to_string(i))));
  return out;
}

TEST(PartialMerkleTree, RootAndMatchesOverBlocksOfEverySize) {
  for (int n = 1; n <= 17; ++n) {
    const std::vector<Bytes> ids = txids(n);
    const Bytes root = calc_merkle_root(ids);
    // Match the first, the last, and every third.
    std::vector<bool> match(ids.size());
    for (int i = 0; i < n; ++i) match[i] = i == 0 || i == n - 1 || i % 3 == 0;
    const PartialMerkleTree tree = PartialMerkleTree::build(ids, match);
    const PartialMerkleTree::Extracted got = tree.extract();
    EXPECT_EQ(got.root, root) << n;
    std::vector<std::pair<uint32_t, Bytes>> want;
    for (int i = 0; i < n; ++i)
      if (match[i]) want.emplace_back(i, ids[i]);
    EXPECT_EQ(got.matches, want) << n;

    // The serialized form gives the same tree back.
    const PartialMerkleTree again = PartialMerkleTree::from_hex(bh2u(tree.serialize()));
    EXPECT_EQ(again.total(), tree.total());
    EXPECT_EQ(again.hashes(), tree.hashes());
    EXPECT_EQ(again.extract().root, root);
  }
}

TEST(PartialMerkleTree, CoinbaseOnlyTreeIsItsBranch) {
  // Matching only leaf 0, the hashes are the coinbase then its branch, lowest first.
  const std::vector<Bytes> ids = txids(5);
  std::vector<bool> match(5, false);
  match[0] = true;
  const PartialMerkleTree tree = PartialMerkleTree::build(ids, match);
  ASSERT_EQ(tree.hashes().size(), 4u);
  EXPECT_EQ(tree.hashes()[0], ids[0]);
  EXPECT_EQ(tree.hashes()[1], ids[1]);
  EXPECT_EQ(tree.hashes_hex()[0], hash_encode(ids[0]));
  // A one-transaction block: the root is the coinbase itself.
  const PartialMerkleTree single = PartialMerkleTree::build(txids(1), {true});
  EXPECT_EQ(single.extract().root, txids(1)[0]);
}

TEST(PartialMerkleTree, SerializedFormIsCheckedToTheLastByte) {
  const PartialMerkleTree tree = PartialMerkleTree::build(txids(3), {true, false, false});
  const std::string hex = bh2u(tree.serialize());
  try {
    PartialMerkleTree::from_hex(hex + "00");
    FAIL() << "trailing byte accepted";
  } catch (const SerializationError &e) {
    EXPECT_STREQ(e.what(), "extra junk at the end of PartialMerkleTree");
  }
  for (size_t cut = 0; cut < hex.size(); cut += 2)
    EXPECT_THROW(PartialMerkleTree::from_hex(hex.substr(0, cut)), SerializationError) << cut;
  EXPECT_THROW(PartialMerkleTree::from_hex("zz"), SerializationError);
  // A hash count far beyond the bytes is refused before anything is allocated.
  EXPECT_THROW(PartialMerkleTree::from_hex("05000000" "ffffffff7f"), SerializationError);
}

TEST(PartialMerkleTree, MalformedTreesAreRefused) {
  const std::vector<Bytes> ids = txids(4);
  const PartialMerkleTree good = PartialMerkleTree::build(ids, {true, false, false, false});
  auto flags_of = [](const PartialMerkleTree &t) {
    Bytes flags((t.bits().size() + 7) / 8, 0);
    for (size_t i = 0; i < t.bits().size(); ++i)
      if (t.bits()[i]) flags[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    return flags;
  };
  const Bytes flags = flags_of(good);
  std::vector<Bytes> extra = good.hashes();
  extra.push_back(ids[3]);
  std::vector<Bytes> fewer = good.hashes();
  fewer.pop_back();
  Bytes more_flags = flags;
  more_flags.push_back(0);
  struct Case {
    const char *name;
    PartialMerkleTree tree;
  };
  const Case cases[] = {
      {"no transactions", PartialMerkleTree(0, good.hashes(), flags)},
      {"too many transactions", PartialMerkleTree(PartialMerkleTree::MAX_TRANSACTIONS + 1, good.hashes(), flags)},
      {"more hashes than transactions", PartialMerkleTree(2, txids(3), Bytes{0xff})},
      {"hashes left over", PartialMerkleTree(4, extra, flags)},
      {"too few hashes", PartialMerkleTree(4, fewer, flags)},
      {"flag bytes left over", PartialMerkleTree(4, good.hashes(), more_flags)},
      {"no flags", PartialMerkleTree(4, good.hashes(), Bytes{})},
  };
  for (const Case &c : cases) EXPECT_THROW(c.tree.extract(), BadPartialMerkleTree) << c.name;
  EXPECT_NO_THROW(good.extract());
}

TEST(PartialMerkleTree, DuplicatedSubtreeIsRefused) {
  // Three transactions where the last is repeated as a fourth: the root equals that of
  // the real three-transaction block, the trick behind CVE-2012-2459.
  std::vector<Bytes> ids = txids(3);
  ids.push_back(ids[2]);
  // Matching the copy walks down to both equal leaves.
  const PartialMerkleTree tree = PartialMerkleTree::build(ids, {true, false, false, true});
  EXPECT_EQ(calc_merkle_root(ids), calc_merkle_root(txids(3)));
  EXPECT_THROW(tree.extract(), BadPartialMerkleTree);
}

TEST(PartialMerkleTree, InnerNodeThatParsesAsTransactionIsRefused) {
  // Two 32-byte halves that together form a valid 64-byte transaction: version,
  // one input (null outpoint hash split across the halves), one output, lock time.
  const Bytes tx = bfh("01000000" "01" + std::string(64, '0') + "00000000" "00" "ffffffff" "01" "0000000000000000"
                       "04" "51515151" "00000000");
  ASSERT_EQ(tx.size(), 64u);
  ASSERT_NO_THROW(Transaction(tx).deserialize());
  const Bytes left(tx.begin(), tx.begin() + 32), right(tx.begin() + 32, tx.end());
  const PartialMerkleTree tree = PartialMerkleTree::build({left, right}, {true, false});
  EXPECT_THROW(tree.extract(), InnerNodeOfSpvProofIsValidTx);
}

}  // namespace
}  // namespace halvoren
