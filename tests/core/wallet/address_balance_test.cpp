// Coins and balances: confirmed, unconfirmed and unmatured amounts, instant locks,
// coinbase maturity, the balance cache, the spendable-coin filters and mixing coins.
#include <gtest/gtest.h>

#include "address_test_wallet.h"
#include "core/transactions/tx_payloads.h"

namespace halvoren::testing {
namespace {

// Balance values read as {confirmed, unconfirmed, unmatured}, the order the coinbase test below
// relies on. A transaction added at height 0 counts as unconfirmed until it is verified.
TEST(AddressBalance, SpendingMovesValueAndLocksCountAsConfirmed) {
  WalletSetup s(4, 1000);
  const auto &a = s.addresses;
  auto funding = make_funding_tx({{a[0], 100000}}, 1);
  ASSERT_TRUE(s.add(funding, 0));
  EXPECT_EQ(s.wallet->get_balance(), (Balance{0, 100000, 0}));

  // Verified at 990 under a tip of 1000, the coin moves wholly from unconfirmed to confirmed.
  s.wallet->add_verified_tx(txid_of(funding), mined_at(990));
  EXPECT_EQ(s.wallet->get_balance(), (Balance{100000, 0, 0}));

  // Unconfirmed, unlocked spend: the coin's value leaves confirmed through unconfirmed.
  auto spend = make_tx({{txid_of(funding), 0}}, {{test_address(50), 30000}, {a[1], 69000}});
  ASSERT_TRUE(s.add(spend, 0));
  // For the address, the confirmed coin stays confirmed while the unconfirmed spend subtracts its
  // full value. Across the wallet the change to a[1] offsets part of it: -100000 + 69000 = -31000,
  // and the missing 1000 is the fee.
  EXPECT_EQ(s.wallet->get_addr_balance(a[0]), (Balance{100000, -100000, 0}));
  EXPECT_EQ(s.wallet->get_balance(), (Balance{100000, -31000, 0}));

  // The lock makes the spend and its change count as confirmed.
  s.network->recent_islocks.insert(txid_of(spend));
  s.wallet->on_islock(txid_of(spend));
  EXPECT_EQ(s.wallet->get_addr_balance(a[0]), (Balance{0, 0, 0}));
  // Only the 69000 of change remains, since 30000 went to a foreign address and 1000 went to the
  // fee.
  EXPECT_EQ(s.wallet->get_balance(), (Balance{69000, 0, 0}));
  EXPECT_TRUE(s.wallet->is_empty(a[0]));
  EXPECT_FALSE(s.wallet->is_empty(a[1]));
  // Received value keeps counting coins that were later spent.
  EXPECT_EQ(s.wallet->get_addr_received(a[0]), 100000);
}

TEST(AddressBalance, CoinbaseMaturity) {
  // A coinbase output at height h is unmatured while h + 100 > local height + 1.
  struct Case {
    int coinbase_height;
    int local_height;
    bool mature;
  };
  // Worked rule: at tip 198, 100 + 100 = 200 > 198 + 1, so the coin is unmatured. At tip 199, 200
  // > 200 fails, so it matures. At tip 520, 600 > 521, so the last coin stays unmatured.
  const Case cases[] = {{100, 198, false}, {100, 199, true}, {100, 250, true}, {500, 520, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.coinbase_height) + " at tip " + std::to_string(c.local_height));
    WalletSetup s(2, c.local_height);
    auto coinbase = make_coinbase_tx({{s.addresses[0], 5000}}, c.coinbase_height);
    ASSERT_TRUE(s.add(coinbase, c.coinbase_height));
    EXPECT_EQ(s.wallet->get_balance(), c.mature ? (Balance{5000, 0, 0}) : (Balance{0, 0, 5000}));
    UtxoQuery mature;
    mature.mature_only = true;
    // mature_only drops unmatured coinbase outputs, while the default query on the next line still
    // returns them.
    EXPECT_EQ(s.wallet->get_utxos(mature).size(), c.mature ? 1u : 0u);
    EXPECT_EQ(s.wallet->get_utxos().size(), 1u);
  }
}

// Each step changes how the same coins count without adding or removing a transaction;
// a balance cache that kept the old answer fails here.
TEST(AddressBalance, CacheFollowsEveryChangeOfHowCoinsCount) {
  // At tip 198 the coinbase added at height 100 is unmatured, since 200 > 199.
  WalletSetup s(2, 198);
  const auto &a = s.addresses;
  auto coinbase = make_coinbase_tx({{a[0], 5000}}, 7);
  auto payment = make_funding_tx({{a[1], 300}}, 8);
  ASSERT_TRUE(s.add(coinbase, 100));
  ASSERT_TRUE(s.add_verified(payment, 150));
  EXPECT_EQ(s.wallet->get_balance(), (Balance{300, 0, 5000}));

  s.network->height = 199;  // new tip: the coinbase matures
  // Raising the height alone does not change the cached balance. on_blockchain_updated makes it
  // re-check maturity: 200 > 200 now fails, so the 5000 joins confirmed.
  s.wallet->on_blockchain_updated();
  EXPECT_EQ(s.wallet->get_balance(), (Balance{5300, 0, 0}));

  // Dropping the payment back to height 0 moves its 300 from confirmed to unconfirmed.
  s.wallet->add_unverified_tx(txid_of(payment), 0);  // back in the mempool
  EXPECT_EQ(s.wallet->get_balance(), (Balance{5000, 300, 0}));

  s.network->recent_islocks.insert(txid_of(payment));  // locked
  s.wallet->on_islock(txid_of(payment));
  EXPECT_EQ(s.wallet->get_balance(), (Balance{5300, 0, 0}));

  // A coinbase that becomes local counts as unconfirmed, not unmatured, so its 5000 lands in the
  // middle field. The locked payment stays confirmed.
  s.wallet->remove_unverified_tx(txid_of(coinbase), 100);  // the server dropped it: local
  EXPECT_EQ(s.wallet->get_balance(), (Balance{300, 5000, 0}));

  // Re-verifying the coinbase at 100 makes it mature again under tip 199.
  s.wallet->add_verified_tx(txid_of(coinbase), mined_at(100));
  EXPECT_EQ(s.wallet->get_balance(), (Balance{5300, 0, 0}));
}

TEST(AddressBalance, ExcludedCoinsAndAddresses) {
  WalletSetup s(3, 1000);
  const auto &a = s.addresses;
  auto funding = make_funding_tx({{a[0], 1000}, {a[0], 2000}, {a[1], 4000}}, 9);
  ASSERT_TRUE(s.add(funding, 900));
  BalanceQuery query;
  // Coins are named txid:index, so this excludes a[0]'s 2000 coin. Excluding a[1] removes the
  // 4000, which leaves a[0]'s 1000.
  query.excluded_coins = {txid_of(funding) + ":1"};
  query.excluded_addresses = {a[1]};
  EXPECT_EQ(s.wallet->get_balance(query), (Balance{1000, 0, 0}));
  // Excluding coins must not poison the cache.
  EXPECT_EQ(s.wallet->get_balance(), (Balance{7000, 0, 0}));
  // A domain limits the balance to the listed addresses. a[2] holds nothing, so only a[1]'s 4000
  // counts.
  EXPECT_EQ(s.wallet->get_balance(std::vector<std::string>{a[1], a[2]}), (Balance{4000, 0, 0}));
}

TEST(AddressBalance, SpendableCoinFilters) {
  WalletSetup s(6, 1000);
  const auto &a = s.addresses;
  // Each coin's value is a distinct power of two, so every expected sum shows exactly which coins
  // a filter let through.
  auto mined = make_funding_tx({{a[0], 1}}, 10);
  auto mempool = make_funding_tx({{a[1], 2}}, 11);
  auto locked = make_funding_tx({{a[2], 4}}, 12);
  auto local = make_funding_tx({{a[3], 8}}, 13);
  auto spent = make_funding_tx({{a[4], 16}}, 14);
  ASSERT_TRUE(s.add_verified(mined, 900));
  ASSERT_TRUE(s.add(mempool, 0));
  ASSERT_TRUE(s.add(locked, 0));
  s.network->recent_islocks.insert(txid_of(locked));
  s.wallet->on_islock(txid_of(locked));
  ASSERT_TRUE(s.add(local, TX_HEIGHT_LOCAL));
  ASSERT_TRUE(s.add(spent, 900));
  // The unconfirmed spend of the 16 coin keeps that coin out of every query below.
  ASSERT_TRUE(s.add(make_tx({{txid_of(spent), 0}}, {{test_address(99), 10}}), 0));

  auto sum = [&](const UtxoQuery &q) {
    int64_t total = 0;
    // Coins without a trusted value add nothing to the sum.
    for (const auto &coin : s.wallet->get_utxos(q)) total += coin.trusted_value.value_or(0);
    return total;
  };
  struct Case {
    const char *name;
    UtxoQuery query;
    int64_t expected;
  };
  UtxoQuery all, confirmed, confirmed_locks, nonlocal, excluded, domain;
  confirmed.confirmed_only = true;
  confirmed_locks.confirmed_only = true;
  confirmed_locks.consider_islocks = true;
  nonlocal.nonlocal_only = true;
  excluded.excluded_addresses = {a[0], a[1]};
  domain.domain = std::vector<std::string>{a[1], a[3]};
  // confirmed_only keeps only the mined 1, and consider_islocks also admits the locked 4.
  // nonlocal_only drops the local 8. Excluding a[0] and a[1] leaves 4 + 8, and the domain a[1],
  // a[3] gives 2 + 8.
  const Case cases[] = {
      {"all", all, 1 + 2 + 4 + 8},
      {"confirmed only", confirmed, 1},
      {"confirmed or locked", confirmed_locks, 1 + 4},
      {"not local", nonlocal, 1 + 2 + 4},
      {"excluded addresses", excluded, 4 + 8},
      {"domain", domain, 2 + 8},
  };
  for (const auto &c : cases) EXPECT_EQ(sum(c.query), c.expected) << c.name;

  UtxoQuery with_time;
  with_time.prevout_timestamp = true;
  with_time.domain = std::vector<std::string>{a[0], a[1]};
  // Only the coin mined at 900 gets a prevout timestamp; a[1]'s mempool coin has none.
  for (const auto &coin : s.wallet->get_utxos(with_time)) {
    EXPECT_EQ(coin.trusted_address, coin.block_height == 900 ? a[0] : a[1]);
    EXPECT_EQ(coin.prevout_timestamp.has_value(), coin.block_height == 900);
  }
  auto outputs = s.wallet->get_addr_outputs(a[4]);
  ASSERT_EQ(outputs.size(), 1u);
  // The output stays listed after it is spent. Its spent_height of 0 matches the height of its
  // mempool spender.
  EXPECT_EQ(outputs.begin()->second.spent_height, 0);
  EXPECT_TRUE(s.wallet->get_addr_utxo(a[4]).empty());
}

TEST(AddressBalance, MixingCoinsAreKeptApartAndCarryTheirRounds) {
  WalletSetup s(5, 1000);
  const auto &a = s.addresses;
  auto funding = make_funding_tx({{a[0], 100001}, {a[1], 100001}, {a[2], 10000}, {a[3], 777}, {a[4], 50}}, 15);
  ASSERT_TRUE(s.add(funding, 900));
  const std::string txid = txid_of(funding);
  // Each stored row holds the address and value, and a denomination row also holds a round count.
  // The collateral and other rows report fixed rounds of -1 and -3, and the plain coin reports
  // none.
  s.db->add_fuzo_denom(txid + ":0", json::Array{a[0], 100001, 4});
  s.db->add_fuzo_denom(txid + ":1", json::Array{a[1], 100001, 1});
  s.db->add_fuzo_collateral(txid + ":2", json::Array{a[2], 10000});
  s.db->add_fuzo_other(txid + ":3", json::Array{a[3], 777});

  std::map<std::string, std::optional<int>> rounds;
  UtxoQuery everything;
  everything.include_fuzo = true;
  for (const auto &coin : s.wallet->get_utxos(everything)) rounds[*coin.trusted_address] = coin.fuzo_rounds;
  EXPECT_EQ(rounds, (std::map<std::string, std::optional<int>>{
                        {a[0], 4}, {a[1], 1}, {a[2], -1}, {a[3], -3}, {a[4], std::nullopt}}));

  // By default payments never see mixing coins.
  ASSERT_EQ(s.wallet->get_utxos().size(), 1u);
  // By default only a[4]'s plain 50 coin is returned.
  EXPECT_EQ(s.wallet->get_utxos()[0].trusted_address, a[4]);
  UtxoQuery mixed;
  mixed.min_rounds = 2;
  // min_rounds 2 keeps only the denomination mixed four times.
  ASSERT_EQ(s.wallet->get_utxos(mixed).size(), 1u);
  EXPECT_EQ(s.wallet->get_utxos(mixed)[0].trusted_address, a[0]);

  BalanceQuery no_fuzo;
  no_fuzo.include_fuzo = false;
  // With include_fuzo off, the balance keeps only the plain 50.
  EXPECT_EQ(s.wallet->get_balance(no_fuzo).total(), 50);
  BalanceQuery denoms_from_1;
  denoms_from_1.min_rounds = 1;
  // min_rounds 1 counts both denominations, 2 × 100001 = 200002. Turning include_fuzo off does not
  // change this result.
  EXPECT_EQ(s.wallet->get_balance(denoms_from_1).total(), 200002);
  denoms_from_1.include_fuzo = false;
  EXPECT_EQ(s.wallet->get_balance(denoms_from_1).total(), 200002);
  // Unlike the default coin list, the default balance includes every mixing coin.
  EXPECT_EQ(s.wallet->get_balance().total(), 100001 + 100001 + 10000 + 777 + 50);
}


TEST(AddressBalance, OriginCoinsCountAsMixingOnlyWhenGroupedByAddress) {
  // These hooks only answer whether origin coins are grouped by address.
  class GroupingManager : public MixingManagerHooks {
   public:
    explicit GroupingManager(bool group) : group_(group) {}
    bool group_origin_coins_by_addr() const override { return group_; }

   private:
    bool group_;
  };
  for (bool group : {true, false}) {
    SCOPED_TRACE(group ? "grouped" : "not grouped");
    // The factory scope must exist before the wallet is built, so that the wallet gets this
    // manager.
    MixingFactoryScope scope([group](AddressSynchronizer &) { return std::make_unique<GroupingManager>(group); });
    WalletSetup s(2, 1000);
    auto funding = make_funding_tx({{s.addresses[0], 5000}}, 16);
    ASSERT_TRUE(s.add(funding, 900));
    // Marking the funding transaction's origin address gives its coin rounds of -2, but only when
    // grouping is on.
    s.db->add_fuzo_origin_addrs(txid_of(funding), {s.addresses[0]});
    const auto coins = s.wallet->get_addr_utxo(s.addresses[0]);
    ASSERT_EQ(coins.size(), 1u);
    EXPECT_EQ(coins.begin()->second.fuzo_rounds, group ? std::optional<int>(-2) : std::nullopt);
  }
}

}  // namespace
}  // namespace halvoren::testing
