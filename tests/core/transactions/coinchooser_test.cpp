// Coin selection: deterministic choices, whole buckets, change and dust, the order of
// confirmation and mixing classes, and the denomination-only chooser.
#include <gtest/gtest.h>

#include "core/foundations/address.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/ecc.h"
#include "core/transactions/coinchooser.h"

namespace halvoren {
namespace {

Bytes pubkey_of(uint8_t i) { return ECPrivkey(Bytes(32, i)).get_public_key_bytes(true); }
std::string addr_of(uint8_t i) { return public_key_to_p2pkh(pubkey_of(i)); }

PartialTxInput coin(uint8_t key, uint8_t txid_byte, uint32_t idx, int64_t value, int height = 100,
                    std::optional<int> rounds = std::nullopt) {
  PartialTxInput c(TxOutpoint(Bytes(32, txid_byte), idx));
  c.script_type = "p2pkh";
  c.num_sig = 1;
  c.pubkeys = {pubkey_of(key)};
  c.trusted_value = value;
  c.trusted_address = addr_of(key);
  c.block_height = height;
  c.fuzo_rounds = rounds;
  return c;
}

PartialTxOutput pay(uint8_t key, int64_t value) { return PartialTxOutput::from_address_and_value(addr_of(key), value); }

const FeeEstimator kOnePerByte = [](int64_t size) { return size; };

std::set<std::string> spent_addresses(const PartialTransaction &tx) {
  std::set<std::string> s;
  for (const auto &in : tx.inputs()) s.insert(*in.address());
  return s;
}

TEST(PRNG, IsDeterministicAndHandlesEmptyRanges) {
  PRNG a(Bytes{1, 2, 3}), b(Bytes{1, 2, 3});
  for (int i = 0; i < 50; ++i) EXPECT_EQ(a.randint(0, 1000000), b.randint(0, 1000000));
  EXPECT_EQ(a.randint(5, 5), 5);
  EXPECT_EQ(a.randint(5, 6), 5);
  std::vector<int> v = {1, 2, 3, 4, 5}, w = v;
  a.shuffle(v);
  b.shuffle(w);
  EXPECT_EQ(v, w);
  std::sort(v.begin(), v.end());
  EXPECT_EQ(v, (std::vector<int>{1, 2, 3, 4, 5}));
  PRNG c(Bytes{});
  EXPECT_EQ(c.get_bytes(40).size(), 40u);
}

class PrivacyChooser : public ::testing::Test {
 protected:
  std::vector<PartialTxInput> coins() {
    std::vector<PartialTxInput> v;
    for (uint8_t k = 1; k <= 12; ++k) v.push_back(coin(k, static_cast<uint8_t>(k * 3), k % 3, 100000 * k));
    v.push_back(coin(5, 200, 0, 70000));  // a second coin on the address of key 5
    v.push_back(coin(5, 201, 2, 30000));
    return v;
  }
  CoinChooserPrivacy chooser;
};

TEST_F(PrivacyChooser, SameCoinsGiveTheSameTransaction) {
  auto a = chooser.make_tx(coins(), {}, {pay(50, 350000)}, {addr_of(60), addr_of(61)}, kOnePerByte, 546);
  auto b = chooser.make_tx(coins(), {}, {pay(50, 350000)}, {addr_of(60), addr_of(61)}, kOnePerByte, 546);
  EXPECT_EQ(a.serialize_to_network(false, false), b.serialize_to_network(false, false));
  EXPECT_GE(a.input_value(), 350000 + *a.get_fee());
  EXPECT_EQ(*a.get_fee() >= a.estimated_size(), true);
  for (const auto &o : a.outputs())
    if (o.scriptpubkey != pay(50, 0).scriptpubkey) {
      EXPECT_TRUE(o.is_change);
    }
}

TEST_F(PrivacyChooser, SpendsWholeBucketsOnly) {
  for (int64_t amount : {50000, 450000, 900000, 2000000, 5000000}) {
    auto tx = chooser.make_tx(coins(), {}, {pay(50, amount)}, {addr_of(60)}, kOnePerByte, 546);
    int from_key5 = 0;
    for (const auto &in : tx.inputs()) from_key5 += *in.address() == addr_of(5);
    EXPECT_TRUE(from_key5 == 0 || from_key5 == 3) << amount;
  }
}

TEST_F(PrivacyChooser, NotEnoughFunds) {
  EXPECT_THROW(chooser.make_tx(coins(), {}, {pay(50, 100 * COIN)}, {addr_of(60)}, kOnePerByte, 546), NotEnoughFunds);
  EXPECT_THROW(chooser.make_tx({}, {}, {pay(50, 1)}, {addr_of(60)}, kOnePerByte, 546), NotEnoughFunds);
}

TEST_F(PrivacyChooser, OneChangeAddressTakesTheSurplusLessTheFee) {
  // One coin of 100000, paying 50000: the change is the surplus less the fee for the
  // transaction with its change output.
  auto tx = chooser.make_tx({coin(1, 1, 0, 100000)}, {}, {pay(50, 50000)}, {addr_of(60)}, kOnePerByte, 546);
  ASSERT_EQ(tx.num_outputs(), 2u);
  int64_t size = tx.estimated_size();
  EXPECT_EQ(size, 226);
  EXPECT_EQ(*tx.get_fee(), size);
  // With rounding and round outputs, the change is rounded down to 100.
  CoinChooserPrivacy rounding(true);
  auto r = rounding.make_tx({coin(1, 1, 0, 100000)}, {}, {pay(50, 50000)}, {addr_of(60)}, kOnePerByte, 546);
  for (const auto &o : r.outputs())
    if (o.is_change) {
      EXPECT_EQ(o.value, (100000 - 50000 - 226) / 100 * 100);
    }
}

TEST_F(PrivacyChooser, DustChangeGoesToTheFee) {
  auto tx = chooser.make_tx({coin(1, 1, 0, 50000 + 192 + 300)}, {}, {pay(50, 50000)}, {addr_of(60)}, kOnePerByte, 546);
  ASSERT_EQ(tx.num_outputs(), 1u);
  EXPECT_EQ(*tx.get_fee(), 492);
}

TEST_F(PrivacyChooser, WithoutChangeAddressChangeReturnsToFirstInput) {
  auto tx = chooser.make_tx({coin(7, 0x90, 0, 300000), coin(8, 0x10, 1, 300000)}, {}, {pay(50, 400000)}, {}, kOnePerByte,
                            546);
  ASSERT_EQ(tx.num_inputs(), 2u);
  ASSERT_EQ(tx.num_outputs(), 2u);
  std::string first = *tx.inputs()[0].address();
  EXPECT_EQ(first, addr_of(8));
  bool found = false;
  for (const auto &o : tx.outputs()) found |= o.is_change && *o.address() == first;
  EXPECT_TRUE(found);
}

TEST_F(PrivacyChooser, PrefersConfirmedThenUnconfirmedThenMixingCoins) {
  std::vector<PartialTxInput> cs = {coin(1, 1, 0, 200000, 100), coin(2, 2, 0, 200000, 0),
                                    coin(3, 3, 0, 200000, -1), coin(4, 4, 0, 900000, 100, 2)};
  struct Case {
    int64_t amount;
    std::set<std::string> spent;
  } cases[] = {
      {150000, {addr_of(1)}},
      {300000, {addr_of(1), addr_of(2)}},
      {500000, {addr_of(1), addr_of(2), addr_of(3)}},
      {700000, {addr_of(4)}},
  };
  for (const auto &c : cases) {
    auto tx = chooser.make_tx(cs, {}, {pay(50, c.amount)}, {addr_of(60)}, kOnePerByte, 546);
    auto spent = spent_addresses(tx);
    if (c.amount == 700000) {
      EXPECT_TRUE(spent.count(addr_of(4))) << c.amount;  // mixing coins only when nothing else pays
    } else {
      EXPECT_EQ(spent, c.spent) << c.amount;
    }
  }
}

TEST_F(PrivacyChooser, TinyChangeValuesNeverBreakSelection) {
  // Free fees, no dust limit and several change addresses: change of a few mivs.
  const FeeEstimator free_fee = [](int64_t) { return 0; };
  for (int64_t surplus : {0, 1, 2, 3, 9, 10, 11, 99}) {
    auto tx = chooser.make_tx({coin(1, 1, 0, 1000 + surplus)}, {}, {pay(50, 1000)},
                              {addr_of(60), addr_of(61), addr_of(62)}, free_fee, 0);
    EXPECT_EQ(tx.output_value() + *tx.get_fee(), 1000 + surplus);
    EXPECT_GE(*tx.get_fee(), 0);
    for (const auto &o : tx.outputs()) EXPECT_GT(o.value, 0);
  }
  // Outputs of value 0 and 1 with a huge surplus split over many change addresses.
  std::vector<std::string> many;
  for (uint8_t k = 60; k < 70; ++k) many.push_back(addr_of(k));
  auto tx = chooser.make_tx({coin(1, 1, 0, 50 * COIN)}, {}, {pay(50, 1), pay(51, 0)}, many, kOnePerByte, 546);
  EXPECT_GE(*tx.get_fee(), tx.estimated_size());
  EXPECT_GT(tx.num_outputs(), 3u);
}

TEST_F(PrivacyChooser, GivenInputsAreAlwaysSpent) {
  auto tx = chooser.make_tx(coins(), {coin(40, 0xee, 0, 10000)}, {pay(50, 150000)}, {addr_of(60)}, kOnePerByte, 546);
  EXPECT_TRUE(spent_addresses(tx).count(addr_of(40)));
}

class MixingChooser : public ::testing::Test {
 protected:
  CoinChooserFuzo chooser;
  const std::vector<int64_t> &d = CoinChooserFuzo::DENOMS();
};

TEST_F(MixingChooser, UsesDenominationsOnlyAndMakesNoChange) {
  std::vector<PartialTxInput> cs = {coin(1, 1, 0, d[2], 100, 2), coin(2, 2, 0, d[2], 100, 2), coin(3, 3, 0, 20000000, 100, 5),
                                    coin(4, 4, 0, d[1], 100, 3), coin(5, 5, 0, d[1], 100, 2)};
  auto tx = chooser.make_tx(cs, {pay(50, 2 * d[2] - 20000)}, kOnePerByte, 2);
  EXPECT_EQ(tx.num_outputs(), 1u);
  for (const auto &in : tx.inputs()) EXPECT_NE(*in.value(), 20000000);
  int64_t surplus = *tx.get_fee() - tx.estimated_size();
  EXPECT_GE(surplus, 0);
  EXPECT_LE(surplus, d[0]);
  EXPECT_THROW(chooser.make_tx(cs, {pay(50, 100 * COIN)}, kOnePerByte, 2), NotEnoughFunds);
  EXPECT_THROW(chooser.make_tx(cs, {pay(50, 1000)}, kOnePerByte, 9), NotEnoughFunds);
}

TEST_F(MixingChooser, TriesLeastMixedCoinsFirst) {
  std::vector<PartialTxInput> cs = {coin(1, 1, 0, d[1], 100, 6), coin(2, 2, 0, d[1], 100, 2)};
  auto tx = chooser.make_tx(cs, {pay(50, d[1] - 500)}, kOnePerByte, 2);
  ASSERT_EQ(tx.num_inputs(), 1u);
  EXPECT_EQ(*tx.inputs()[0].fuzo_rounds, 2);
}

TEST_F(MixingChooser, RefusesASurplusAboveTheSmallestDenomination) {
  // Only a large denomination: paying a small amount would burn most of it.
  EXPECT_THROW(chooser.make_tx({coin(1, 1, 0, d[3], 100, 2)}, {pay(50, d[0])}, kOnePerByte, 2), NotEnoughFunds);
}

TEST_F(MixingChooser, OneCoinPerFundingTransactionUnlessNeeded) {
  // Two coins of one funding transaction and one of another.
  std::vector<PartialTxInput> cs = {coin(1, 7, 0, d[1], 100, 2), coin(2, 7, 1, d[1], 100, 2), coin(3, 8, 0, d[1], 100, 2)};
  auto two = chooser.make_tx(cs, {pay(50, 2 * d[1] - 1000)}, kOnePerByte, 2);
  ASSERT_EQ(two.num_inputs(), 2u);
  EXPECT_NE(two.inputs()[0].prevout.txid, two.inputs()[1].prevout.txid);
  auto three = chooser.make_tx(cs, {pay(50, 3 * d[1] - 1000)}, kOnePerByte, 2);
  EXPECT_EQ(three.num_inputs(), 3u);
}

}  // namespace
}  // namespace halvoren
