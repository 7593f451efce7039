#include <gtest/gtest.h>

#include <fstream>

#include "core/network/blockchain.h"
#include "core/network/target.h"
#include "core/transactions/tx_payloads.h"
#include "regtest/chain.h"
#include "regtest/faucet.h"
#include "regtest/merkle.h"
#include "regtest/tx_check.h"
#include "regtest_fixtures.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace halvoren::regtest {
namespace {

using namespace halvoren::regtest::test;

Hash256 leaf(int i) {
  const Bytes h = sha256d("leaf " + std::to_string(i));
  Hash256 out;
  std::copy(h.begin(), h.end(), out.begin());
  return out;
}

TEST(RegtestMerkle, RootsMatchValuesComputedElsewhere) {
  // Leaves sha256d("leaf i"); roots computed with Python's hashlib.
  const std::vector<std::pair<int, std::string>> cases{
      {1, "353be6954fb251d71dbab152a42f79f67782000cbe03700a1adfb71dd5ec7e8c"},
      {2, "6a0f44b6fb3141a7c389ad6dab3a857c944ca71bbb70429e655bf3a252bad619"},
      {3, "1a2ba7bc01a1af070522dcceca29caad26aa2bd368fe2fc3628d88fc1001ea97"},
      {5, "8bb05aa3e0203bafff67cba28045a88d861e25ae06b838e3570bcd93f83a64fa"},
  };
  for (const auto &[n, root] : cases) {
    std::vector<Hash256> leaves;
    for (int i = 0; i < n; ++i) leaves.push_back(leaf(i));
    EXPECT_EQ(to_display_hex(merkle_root(leaves)), root) << n << " leaves";
  }
  // A published block of another chain with the same rule (four transactions).
  std::vector<Hash256> block;
  for (const char *txid : {"8c14f0db3df150123e6f3dbbf30f8b955a8249b62ac1d1ff16284aefa3d06d87",
                           "fff2525b8931402dd09222c50775608f75787bd2b87e56995a7bdd30f79702c4",
                           "6359f0868171b1d194cbee1af2f16ea598ae8fad666d9b012c8ed2b79a236ec4",
                           "e9a66845e05d5abc0ad04ec80f774a7e585c6e8db975962d069a522137b80c1d"})
    block.push_back(from_display_hex(txid));
  EXPECT_EQ(to_display_hex(merkle_root(block)), "f3e94742aca4b5ef85488dc37c06c3282295ffec960994b2c0d5ac2a25a95766");
}

TEST(RegtestMerkle, EveryBranchFoldsToTheRoot) {
  for (int n = 1; n <= 9; ++n) {
    std::vector<Hash256> leaves;
    for (int i = 0; i < n; ++i) leaves.push_back(leaf(i));
    const std::string root = to_display_hex(merkle_root(leaves));
    for (int pos = 0; pos < n; ++pos) {
      std::vector<std::string> branch;
      for (const Hash256 &h : merkle_branch(leaves, static_cast<size_t>(pos))) branch.push_back(to_display_hex(h));
      EXPECT_EQ(fold_branch(to_display_hex(leaves[static_cast<size_t>(pos)]), static_cast<size_t>(pos), branch), root)
          << n << " leaves, position " << pos;
    }
  }
  EXPECT_THROW(merkle_branch({leaf(0)}, 1), std::out_of_range);
}

class RegtestNodeChain : public ::testing::Test {
 protected:
  void SetUp() override {
    chain_test::load_x11();
    chain_.mine(101, faucet_.script());
  }
  // A faucet payment to `key`, mined or not.
  std::string fund(const TestKey &key, int64_t amount) { return faucet_.send(chain_, key.script, amount); }

  Faucet faucet_;
  Chain chain_;
  TestKey alice_{0x11}, bob_{0x22}, carol_{0x33};
};

TEST_F(RegtestNodeChain, MinedHeadersVerifyWithTheWalletsHeaderChain) {
  chain_.mine(2100 - chain_.height(), alice_.script);
  const uint256 target = uint256(0x7fffff) << 232;  // 0x207fffff
  for (int h = 1; h <= chain_.height(); ++h)
    ASSERT_LE(hash_to_number(chain_.block_hash(h)), target) << h;

  testing::TempDir dir;
  auto registry = chain_test::open_registry(dir.path(), chain_test::context_for(BitcoinRegtest()));
  auto best = registry->get_best_chain();
  const std::string_view first = chain_.headers_bytes(0, CHUNK_SIZE);
  const std::string_view rest = chain_.headers_bytes(CHUNK_SIZE, chain_.height() + 1 - CHUNK_SIZE);
  ASSERT_TRUE(best->connect_chunk(0, bh2u(reinterpret_cast<const uint8_t *>(first.data()), first.size())));
  ASSERT_TRUE(best->connect_chunk(1, bh2u(reinterpret_cast<const uint8_t *>(rest.data()), rest.size())));
  EXPECT_EQ(best->height(), 2100);
  EXPECT_EQ(best->get_hash(2100), chain_.block_hash(2100));
  EXPECT_EQ(best->get_hash(0), BitcoinRegtest().GENESIS);
}

TEST_F(RegtestNodeChain, CoinbasesCarryTheirHeightAndFromTheMasternodeEraAPayload) {
  const int era = BitcoinRegtest().ZEP3_ACTIVATION_HEIGHT;
  chain_.mine(era - chain_.height(), faucet_.script());
  const auto before = tx_of(chain_, chain_.tx_id_at(era - 1, 0));
  const auto after = tx_of(chain_, chain_.tx_id_at(era, 0));
  EXPECT_EQ(before->tx_type(), 0);
  ASSERT_EQ(after->tx_type(), SPEC_CB_TX);
  const auto *cb = after->extra_payload().as<ZunoCbTx>();
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(cb->height, static_cast<uint32_t>(era));
  EXPECT_EQ(after->txout(0).value, BLOCK_SUBSIDY);
}

TEST_F(RegtestNodeChain, PaymentsMoveFromTheMempoolIntoBlocksWithHistoriesAndProofs) {
  const std::string funding = fund(alice_, 10 * COIN);
  auto history = chain_.history(alice_.scripthash);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].height, 0);
  ASSERT_TRUE(history[0].fee);
  EXPECT_GT(*history[0].fee, 0);
  EXPECT_EQ(chain_.status(alice_.scripthash), status_of({{funding, 0}}));
  EXPECT_EQ(chain_.balance(alice_.scripthash), std::make_pair(int64_t{0}, 10 * COIN));
  EXPECT_FALSE(chain_.status(bob_.scripthash));

  chain_.mine(1, faucet_.script());
  const int mined = chain_.height();
  history = chain_.history(alice_.scripthash);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].height, mined);
  EXPECT_FALSE(history[0].fee);
  EXPECT_EQ(chain_.status(alice_.scripthash), status_of({{funding, mined}}));
  EXPECT_EQ(chain_.balance(alice_.scripthash), std::make_pair(10 * COIN, int64_t{0}));
  const MerkleProof proof = chain_.merkle_proof(funding, mined);
  EXPECT_EQ(fold_branch(funding, proof.pos, proof.branch), merkle_root_of_header(chain_, mined));
  EXPECT_EQ(chain_.tx_id_at(mined, proof.pos), funding);
  EXPECT_THROW(chain_.merkle_proof(funding, mined - 1), HalvorenError);

  // Alice pays Bob from a confirmed coin (height 0), Bob pays Carol from an unconfirmed one (-1).
  auto funding_tx = tx_of(chain_, funding);
  const std::string to_bob = chain_.accept(
      pay(alice_, {{funding_tx, output_to(*funding_tx, alice_.script)}}, {{bob_.script, 4 * COIN}, {alice_.script, 6 * COIN - 1000}}));
  auto bob_tx = tx_of(chain_, to_bob);
  const std::string to_carol =
      chain_.accept(pay(bob_, {{bob_tx, output_to(*bob_tx, bob_.script)}}, {{carol_.script, 4 * COIN - 1000}}));
  EXPECT_EQ(chain_.status(alice_.scripthash), status_of({{funding, mined}, {to_bob, 0}}));
  EXPECT_EQ(chain_.status(bob_.scripthash), status_of({{to_bob, 0}, {to_carol, -1}}));
  EXPECT_EQ(chain_.balance(alice_.scripthash), std::make_pair(10 * COIN, -4 * COIN - 1000));
  EXPECT_EQ(chain_.balance(bob_.scripthash), std::make_pair(int64_t{0}, int64_t{0}));
  ASSERT_EQ(chain_.unspent(carol_.scripthash).size(), 1u);
  EXPECT_EQ(chain_.unspent(carol_.scripthash)[0].height, 0);
  EXPECT_TRUE(chain_.unspent(bob_.scripthash).empty());  // spent in the mempool
  const auto histogram = chain_.fee_histogram();
  ASSERT_FALSE(histogram.empty());
  for (size_t i = 1; i < histogram.size(); ++i) EXPECT_GT(histogram[i - 1].first, histogram[i].first);

  chain_.mine(1, faucet_.script());
  EXPECT_EQ(chain_.mempool_size(), 0u);
  EXPECT_EQ(chain_.status(bob_.scripthash), status_of({{to_bob, mined + 1}, {to_carol, mined + 1}}));
  EXPECT_EQ(chain_.balance(carol_.scripthash), std::make_pair(4 * COIN - 1000, int64_t{0}));
}

TEST_F(RegtestNodeChain, RefusalsCarryTheNodesReasons) {
  const std::string funding = fund(alice_, 10 * COIN);
  auto funding_tx = tx_of(chain_, funding);
  const uint32_t out = output_to(*funding_tx, alice_.script);
  const Bytes first = pay(alice_, {{funding_tx, out}}, {{bob_.script, 10 * COIN - 1000}});
  const Bytes second = pay(alice_, {{funding_tx, out}}, {{carol_.script, 10 * COIN - 2000}});
  TestKey impostor = alice_;
  impostor.secret = bob_.secret;  // claims Alice's key, signs with Bob's
  chain_.accept(first);

  auto reason = [&](const Bytes &raw) -> std::string {
    try {
      chain_.accept(raw);
    } catch (const TxRejected &e) {
      return e.what();
    }
    return "accepted";
  };
  EXPECT_EQ(reason(second), "txn-mempool-conflict");
  EXPECT_EQ(reason(Bytes{1, 2, 3}), "TX decode failed");
  EXPECT_EQ(reason(first), "accepted");  // already in the mempool: relayed again
  chain_.mine(1, faucet_.script());
  EXPECT_EQ(reason(first), "transaction already in block chain");
  EXPECT_EQ(reason(second), "bad-txns-inputs-missingorspent");

  // The same checks on a fresh coin: a forged signature and a fee below the relay fee.
  const std::string again = fund(alice_, 10 * COIN);
  auto again_tx = tx_of(chain_, again);
  const uint32_t again_out = output_to(*again_tx, alice_.script);
  EXPECT_EQ(reason(pay(impostor, {{again_tx, again_out}}, {{carol_.script, 10 * COIN - 1000}})).rfind(
                "mandatory-script-verify-flag-failed", 0),
            0u);
  EXPECT_EQ(reason(pay(alice_, {{again_tx, again_out}}, {{bob_.script, 10 * COIN - 10}})).rfind("min relay fee not met", 0), 0u);
  // Locked until a later block: not relayed; until the next one: fine.
  const uint32_t next = static_cast<uint32_t>(chain_.height() + 1);
  EXPECT_EQ(reason(pay(alice_, {{again_tx, again_out}}, {{bob_.script, 10 * COIN - 1000}}, next)), "non-final");
  EXPECT_EQ(reason(pay(alice_, {{again_tx, again_out}}, {{bob_.script, 10 * COIN - 1000}}, next - 1)), "accepted");

  // A coinbase of the last block cannot be spent before a hundred more.
  chain_.mine(1, alice_.script);
  auto coinbase = tx_of(chain_, chain_.tx_id_at(chain_.height(), 0));
  EXPECT_EQ(reason(pay(alice_, {{coinbase, 0}}, {{bob_.script, BLOCK_SUBSIDY - 100000}})),
            "bad-txns-premature-spend-of-coinbase");
}

TEST_F(RegtestNodeChain, ReorganisationsMoveTransactionsBackOrDropThem) {
  for (ReorgMode mode : {ReorgMode::to_mempool, ReorgMode::mine, ReorgMode::drop}) {
    const std::string txid = fund(alice_, COIN);
    chain_.mine(1, faucet_.script());
    const int height = chain_.height();
    const std::string old_tip = chain_.block_hash(height);
    ChainChanges changes;
    chain_.reorganize(1, 2, mode, faucet_.script(), &changes);
    EXPECT_TRUE(changes.tip_changed);
    EXPECT_TRUE(changes.scripthashes.count(alice_.scripthash));
    EXPECT_EQ(chain_.height(), height + 1);
    EXPECT_NE(chain_.block_hash(height), old_tip);
    const auto found = chain_.find_tx(txid);
    switch (mode) {
      case ReorgMode::to_mempool:
        ASSERT_TRUE(found);
        EXPECT_EQ(found->height, 0);
        chain_.mine(1, faucet_.script());
        break;
      case ReorgMode::mine:
        ASSERT_TRUE(found);
        EXPECT_EQ(found->height, height);
        EXPECT_EQ(fold_branch(txid, chain_.merkle_proof(txid, height).pos, chain_.merkle_proof(txid, height).branch),
                  merkle_root_of_header(chain_, height));
        break;
      case ReorgMode::drop:
        EXPECT_FALSE(found);
        break;
    }
  }
  EXPECT_THROW(chain_.reorganize(1, 1, ReorgMode::mine, faucet_.script()), std::invalid_argument);
  EXPECT_THROW(chain_.reorganize(chain_.height() + 1, chain_.height() + 2, ReorgMode::mine, faucet_.script()),
               std::invalid_argument);
}

TEST_F(RegtestNodeChain, TakingAwayABlockForgetsCoinsItMadeAndSpentItself) {
  const std::string funding = fund(alice_, 10 * COIN);
  chain_.mine(1, faucet_.script());
  auto funding_tx = tx_of(chain_, funding);
  const uint32_t alice_out = output_to(*funding_tx, alice_.script);
  const std::string to_bob =
      chain_.accept(pay(alice_, {{funding_tx, alice_out}}, {{bob_.script, 10 * COIN - 1000}}));
  auto bob_tx = tx_of(chain_, to_bob);
  const std::string to_carol = chain_.accept(pay(bob_, {{bob_tx, 0}}, {{carol_.script, 10 * COIN - 2000}}));
  chain_.mine(1, faucet_.script());  // parent and child in one block
  ASSERT_EQ(chain_.find_tx(to_carol)->height, chain_.height());

  chain_.reorganize(1, 2, ReorgMode::drop, faucet_.script());
  EXPECT_EQ(chain_.lookup(TxOutpoint(bfh(to_bob), 0)).state, CoinState::missing);
  EXPECT_EQ(chain_.lookup(TxOutpoint(bfh(to_carol), 0)).state, CoinState::missing);
  EXPECT_EQ(chain_.lookup(TxOutpoint(bfh(funding), alice_out)).state, CoinState::unspent);
  EXPECT_EQ(chain_.balance(bob_.scripthash), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(chain_.balance(alice_.scripthash), std::make_pair(10 * COIN, int64_t{0}));
  // Alice can spend her coin again.
  EXPECT_NO_THROW(chain_.accept(pay(alice_, {{funding_tx, alice_out}}, {{carol_.script, 10 * COIN - 1000}})));
}

TEST_F(RegtestNodeChain, ChainFilesReadBackAndDamagedOnesAreRefused) {
  const std::string mined = fund(alice_, 2 * COIN);
  chain_.mine(1, faucet_.script());
  const std::string pending = fund(bob_, COIN);
  testing::TempDir dir;
  const auto file = dir.path() / "chain.dat";
  chain_.save(file);
  const Chain back = Chain::load(file);
  EXPECT_EQ(back.height(), chain_.height());
  EXPECT_EQ(back.block_hash(back.height()), chain_.block_hash(chain_.height()));
  EXPECT_EQ(back.status(alice_.scripthash), chain_.status(alice_.scripthash));
  EXPECT_EQ(back.status(bob_.scripthash), chain_.status(bob_.scripthash));
  EXPECT_EQ(back.mempool_txids(), std::vector<std::string>{pending});

  const std::string good = testing::slurp(file);
  auto refused = [&](const std::string &bytes) {
    testing::put(file, bytes);
    EXPECT_THROW(Chain::load(file), ChainFileError) << bytes.size() << " bytes";
  };
  refused(good.substr(0, good.size() / 2));             // cut short
  refused(good + "x");                                  // trailing bytes
  refused("not a chain file at all");
  std::string bad_link = good;
  bad_link[8 + 1 + 4 + 5] ^= 1;                         // first block's previous hash
  refused(bad_link);
  std::string bad_count = good;
  bad_count[8] = '\xff';                                // absurd block count
  refused(bad_count);
  EXPECT_THROW(Chain::load(dir.path() / "missing"), ChainFileError);
  (void)mined;
}

}  // namespace
}  // namespace halvoren::regtest
