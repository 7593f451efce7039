// Merkle proofs checked against block headers, and the status text of address histories.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/foundations/bytes.h"
#include "core/foundations/hash.h"
#include "core/network/merkle_verify.h"
#include "core/network/history_status.h"
#include "regtest/merkle.h"

namespace halvoren {
namespace {

using regtest::Hash256;

std::string display(const Hash256 &h) { return hash_encode(Bytes(h.begin(), h.end())); }

// A block of `count` transactions whose ids are hashes of their index, with the header
// that commits to them (the chain's own tree code builds root and branches).
struct Block {
  std::vector<Hash256> leaves;
  BlockHeader header;

  explicit Block(int count) {
    for (int i = 0; i < count; ++i) {
      const Bytes h = sha256d(std::to_string(i));
      Hash256 leaf;
      std::copy(h.begin(), h.end(), leaf.begin());
      leaves.push_back(leaf);
    }
    header.merkle_root = display(regtest::merkle_root(leaves));
  }
  std::string txid(size_t i) const { return display(leaves[i]); }
  std::vector<std::string> branch(size_t i) const {
    std::vector<std::string> out;
    for (const Hash256 &h : regtest::merkle_branch(leaves, i)) out.push_back(display(h));
    return out;
  }
};

TEST(MerkleProofCheck, AcceptsTheBranchOfEveryTransaction) {
  for (int count : {1, 2, 5, 8, 13}) {
    const Block block(count);
    for (int i = 0; i < count; ++i)
      EXPECT_NO_THROW(verify_tx_is_in_block(block.txid(i), block.branch(i), i, block.header, 100))
          << count << " transactions, position " << i;
  }
}

TEST(MerkleProofCheck, RefusesWhatDoesNotProveInclusion) {
  const Block block(5);
  const std::string txid = block.txid(2);
  const std::vector<std::string> branch = block.branch(2);
  BlockHeader other = block.header;
  other.merkle_root = block.txid(0);
  std::vector<std::string> short_item = branch;
  short_item[1] = short_item[1].substr(2);
  std::vector<std::string> not_hex = branch;
  not_hex[0][5] = 'x';
  // Hashes that could not even be decoded: a long branch is refused before any hashing.
  const std::vector<std::string> too_long(31, "zz");

  struct Case {
    const char *what;
    std::function<void()> check;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"another position", [&] { verify_tx_is_in_block(txid, branch, 3, block.header, 7); },
       "merkle verification failed for " + txid + " (" + block.header.merkle_root + " != "},
      {"another root", [&] { verify_tx_is_in_block(txid, branch, 2, other, 7); },
       "merkle verification failed for " + txid + " (" + other.merkle_root + " != " + block.header.merkle_root + ")"},
      {"no header", [&] { verify_tx_is_in_block(txid, branch, 2, std::nullopt, 7); },
       "merkle verification failed for " + txid + " (missing header 7)"},
      {"31 hashes", [&] { verify_tx_is_in_block(txid, too_long, 2, block.header, 7); }, "merkle branch too long: 31"},
      {"position 2^n with n hashes", [&] { verify_tx_is_in_block(txid, branch, 8, block.header, 7); },
       "leaf_pos_in_tree too large for branch"},
      {"negative position", [&] { verify_tx_is_in_block(txid, branch, -1, block.header, 7); },
       "leaf_pos_in_tree must be non-negative"},
      {"a hash of 31 bytes", [&] { verify_tx_is_in_block(txid, short_item, 2, block.header, 7); },
       "all merkle branch items have to 32 bytes long"},
      {"a hash that is not hex", [&] { verify_tx_is_in_block(txid, not_hex, 2, block.header, 7); },
       "cannot decode merkle hash"},
  };
  for (const Case &c : cases) {
    try {
      c.check();
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const MerkleVerificationFailure &e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.what << ": " << e.what();
    }
  }
  EXPECT_THROW(verify_tx_is_in_block(txid, branch, 2, std::nullopt, 7), MissingBlockHeader);
  EXPECT_THROW(verify_tx_is_in_block(txid, branch, 2, other, 7), MerkleRootMismatch);
}

TEST(MerkleProofCheck, RefusesAnInnerNodeThatIsATransaction) {
  // 64 bytes that parse as a transaction: one input with an empty script, one output of
  // 0 with a 4-byte script. Presented as a leaf and its sibling, they would let a
  // "transaction" stand in for an inner node of a real tree.
  const Bytes node = bfh(
      "01000000" "01" + std::string(64, '1') + "00000000" "00" "ffffffff"
      "01" "0000000000000000" "04" "51515151" "00000000");
  ASSERT_EQ(node.size(), 64u);
  const std::string left = hash_encode(Bytes(node.begin(), node.begin() + 32));
  const std::string right = hash_encode(Bytes(node.begin() + 32, node.end()));
  BlockHeader header;
  header.merkle_root = hash_encode(sha256d(node));
  EXPECT_THROW(verify_tx_is_in_block(left, {right}, 0, header, 1), InnerNodeOfSpvProofIsValidTx);
  // The same 64 bytes in the other order are not a transaction: the root simply differs.
  EXPECT_THROW(verify_tx_is_in_block(left, {right}, 1, header, 1), MerkleRootMismatch);
}

TEST(AddressHistoryStatus, IsTheServersDigestOfTheHistory) {
  EXPECT_EQ(history_status({}), std::nullopt);
  // Unconfirmed entries keep their heights 0 and -1 in the text.
  const std::vector<std::pair<std::string, int64_t>> history = {
      {std::string(64, 'a'), 0}, {std::string(64, 'b'), -1}, {std::string(64, 'c'), 112}};
  EXPECT_EQ(history_status(history), "10e1857632d18ac801e96680ca6b2f1b8f431967cf18e780c29ef5eda23f8451");
  // Order matters: the server's order is the one that counts.
  EXPECT_NE(history_status({history[1], history[0], history[2]}), history_status(history));
}

}  // namespace
}  // namespace halvoren
