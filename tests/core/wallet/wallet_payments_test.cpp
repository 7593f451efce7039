// Building payments: spend-everything, fixed fees and fee rates, change, frozen coins and
// addresses, shortage, and the risk warning before signing.
#include <gtest/gtest.h>

#include "core/foundations/address.h"
#include "core/foundations/units.h"
#include "wallet_test_support.h"

namespace halvoren::testing {
namespace {

// Together the two coins total 150,000,000, the ceiling for every payment below.
constexpr int64_t kCoinA = 100'000'000;
constexpr int64_t kCoinB = 50'000'000;

// Fixture: the chain is at height 1000, coin A is confirmed at 900 on receiving address 0, and
// coin B at 901 on receiving address 1.
class Payments : public ::testing::Test {
 protected:
  void SetUp() override {
    network_->height = 1000;
    wallet_ = standard_wallet(standard_seed(11), config_);
    wallet_->start_network(network_);
    receiving_ = wallet_->get_receiving_addresses();
    fund_a_ = make_funding_tx({{receiving_[0], kCoinA}}, 1);
    fund_b_ = make_funding_tx({{receiving_[1], kCoinB}}, 2);
    deliver(*wallet_, fund_a_, 900);
    deliver(*wallet_, fund_b_, 901);
  }
  // Stops the network started in SetUp.
  void TearDown() override { wallet_->stop(); }

  // Every payment goes to one foreign test address, which later tests use to tell the payment
  // output from change.
  static PartialTxOutput pay(int64_t value) { return PartialTxOutput::from_address_and_value(test_address(500), value); }
  // A value of 0 with spend_max set lets the wallet fill in whatever the coins leave after the
  // other outputs and the fee.
  static PartialTxOutput pay_max() {
    auto out = pay(0);
    out.spend_max = true;
    return out;
  }
  // Every build offers all spendable coins, and the wallet decides which of them the transaction
  // uses.
  PartialTransaction build(const PaymentOutputs &outputs, const FeePolicy &fee) const {
    return wallet_->make_unsigned_transaction(wallet_->get_spendable_coins(), outputs, fee);
  }

  std::shared_ptr<TestConfig> config_ = std::make_shared<TestConfig>();
  std::shared_ptr<FakeNetwork> network_ = std::make_shared<FakeNetwork>();
  std::unique_ptr<Abstract_Wallet> wallet_;
  std::vector<std::string> receiving_;
  std::shared_ptr<const Transaction> fund_a_, fund_b_;
};

// Worked: 100,000,000 + 50,000,000 − 1000 = 149,999,000 in one output, with both coins as inputs
// and no change.
TEST_F(Payments, SpendMaxPaysEverythingLessTheFeeWithoutChange) {
  PartialTransaction tx = build({pay_max()}, int64_t{1000});
  ASSERT_EQ(tx.num_outputs(), 1u);
  EXPECT_EQ(tx.num_inputs(), 2u);
  EXPECT_EQ(tx.outputs()[0].value, kCoinA + kCoinB - 1000);
  EXPECT_EQ(tx.get_fee(), 1000);
  // Beside another output, the maximum is what the other output leaves.
  PartialTransaction two = build({pay(kCoinB), pay_max()}, int64_t{1000});
  // With 50,000,000 fixed, the max output gets 99,999,000, so the outputs still sum to
  // 149,999,000.
  int64_t total = 0;
  for (const auto &o : two.outputs()) total += o.value;
  EXPECT_EQ(total, kCoinA + kCoinB - 1000);
  // A fee of 150,000,001 already exceeds both coins, so even spend-everything is short.
  EXPECT_THROW(build({pay_max()}, int64_t{kCoinA + kCoinB + 1}), NotEnoughFunds);
  // Two spend-max outputs leave it undefined how the remainder is split, so the wallet refuses
  // them.
  EXPECT_THROW(build({pay_max(), pay_max()}, int64_t{1000}), MultipleSpendMaxTxOutputs);
}

// An int64_t fee is taken as the exact fee, whatever the transaction's size.
TEST_F(Payments, FixedFeeAndFeeRate) {
  PartialTransaction fixed = build({pay(30'000'000)}, int64_t{1234});
  EXPECT_EQ(fixed.get_fee(), 1234);
  // Without a fee the configured rate applies to the estimated size.
  EXPECT_THROW(build({pay(30'000'000)}, {}), NoDynamicFeeEstimates);
  // With fee_per_kb set, the fee comes from fee_for_size applied to the built transaction's
  // estimated size.
  config_->values["fee_per_kb"] = 10000;
  PartialTransaction by_rate = build({pay(30'000'000)}, {});
  EXPECT_EQ(by_rate.get_fee(), fee_for_size(10000, by_rate.estimated_size()));
  // A size function: 3 mivs per byte.
  PartialTransaction by_size = build({pay(30'000'000)}, std::function<int64_t(int64_t)>([](int64_t s) { return 3 * s; }));
  EXPECT_EQ(by_size.get_fee(), 3 * by_size.estimated_size());
  // The lock time follows the chain.
  EXPECT_LE(by_size.locktime(), 1000u);
  EXPECT_GE(by_size.locktime(), 900u);
}

// Paying 110,000,000 needs both coins, so 150,000,000 − 110,000,000 − 1000 = 39,999,000 must come
// back as a second output.
TEST_F(Payments, ChangeGoesToAChangeAddressOrBackToTheFirstInput) {
  PartialTransaction tx = build({pay(kCoinA + 10'000'000)}, int64_t{1000});
  ASSERT_EQ(tx.num_outputs(), 2u);
  int change_outputs = 0;
  for (const auto &o : tx.outputs())
    if (o.is_change) {
      ++change_outputs;
      EXPECT_TRUE(wallet_->is_change(*o.address()));
    }
  EXPECT_EQ(change_outputs, 1);

  // With use_change off, the remainder goes to the first input's own address and is not flagged as
  // change.
  wallet_->db().put("use_change", json::Value(false));
  PartialTransaction back = build({pay(kCoinA + 10'000'000)}, int64_t{1000});
  ASSERT_EQ(back.num_outputs(), 2u);
  const std::string first_input = *back.inputs()[0].address();
  bool found = false;
  for (const auto &o : back.outputs()) {
    // Skips the payment output, leaving only the remainder to check.
    if (*o.address() == test_address(500)) continue;
    EXPECT_EQ(*o.address(), first_input);
    EXPECT_FALSE(o.is_change);
    found = true;
  }
  EXPECT_TRUE(found);
}

// Freezing address 0 takes coin A out of coin selection while leaving coin B spendable.
TEST_F(Payments, FrozenCoinsAndAddressesAreNeverSpent) {
  ASSERT_TRUE(wallet_->set_frozen_state_of_addresses({receiving_[0]}, true));
  EXPECT_TRUE(wallet_->is_frozen_address(receiving_[0]));
  PartialTransaction tx = build({pay_max()}, int64_t{1000});
  ASSERT_EQ(tx.num_inputs(), 1u);
  EXPECT_EQ(*tx.inputs()[0].address(), receiving_[1]);
  // Coin B alone cannot pay 50,000,000 plus a fee of 1000, which needs 50,001,000.
  EXPECT_THROW(build({pay(kCoinB)}, int64_t{1000}), NotEnoughFunds);

  // A coin is named "txid:index"; with coin B frozen as well, no coins are left to spend.
  wallet_->set_frozen_state_of_coins({*fund_b_->txid() + ":0"}, true);
  EXPECT_TRUE(wallet_->get_spendable_coins().empty());
  EXPECT_THROW(build({pay_max()}, int64_t{1000}), NotEnoughFunds);

  // Unfreezing gives them back; a foreign address cannot be frozen.
  ASSERT_TRUE(wallet_->set_frozen_state_of_addresses({receiving_[0]}, false));
  wallet_->set_frozen_state_of_coins({*fund_b_->txid() + ":0"}, false);
  EXPECT_EQ(wallet_->get_spendable_coins().size(), 2u);
  // One foreign address fails the whole call, and receiving address 0 stays unfrozen.
  EXPECT_FALSE(wallet_->set_frozen_state_of_addresses({receiving_[0], test_address(3)}, true));
  EXPECT_FALSE(wallet_->is_frozen_address(receiving_[0]));
}

TEST_F(Payments, ShortOfFunds) {
  // Exactly both coins leaves nothing for the fee of 1000, which is still a shortage.
  EXPECT_THROW(build({pay(kCoinA + kCoinB)}, int64_t{1000}), NotEnoughFunds);
  try {
    // The shortage is reported as NotEnoughFunds carrying this exact message.
    build({pay(2 * kCoinA)}, int64_t{1000});
    FAIL();
  } catch (const NotEnoughFunds &e) {
    EXPECT_STREQ(e.what(), "Insufficient funds");
  }
}

TEST_F(Payments, SignedPaymentVerifiesAndCarriesTheCoinsTransactions) {
  PartialTransaction tx = build({pay(30'000'000)}, int64_t{1000});
  // Every input carries the full transaction that created its coin, and that transaction's id
  // matches the outpoint.
  for (const auto &in : tx.inputs()) {
    ASSERT_NE(in.utxo(), nullptr);
    EXPECT_EQ(*in.utxo()->txid(), bh2u(in.prevout.txid));
  }
  // With the previous transactions present, the fee can be checked, so no warning is given.
  EXPECT_FALSE(wallet_->get_warning_for_risk_of_burning_coins_as_fees(tx));
  EXPECT_TRUE(wallet_->can_sign(tx));
  wallet_->sign_transaction(tx, std::nullopt);
  EXPECT_TRUE(tx.is_complete());
  // Once complete, the transaction has nothing left for this wallet to sign.
  EXPECT_FALSE(wallet_->can_sign(tx));
  // The complete transaction adds to the wallet and spends its coin.
  auto done = std::make_shared<Transaction>(tx.serialize());
  EXPECT_TRUE(wallet_->add_transaction(done));
  size_t own_outputs = 0;
  for (const auto &o : tx.outputs()) own_outputs += o.is_mine ? 1 : 0;
  // Spendable coins = 2 − coins spent + outputs back to the wallet; for example, one input and one
  // change output leaves 2 − 1 + 1 = 2.
  EXPECT_EQ(wallet_->get_spendable_coins().size(), 2u - tx.num_inputs() + own_outputs);
}

TEST_F(Payments, RiskWarningWithoutPreviousTransactions) {
  PartialTransaction tx = build({pay(30'000'000)}, int64_t{1000});
  // Strip the previous transactions, as a file from elsewhere might.
  std::vector<PartialTxInput> inputs;
  for (const auto &in : tx.inputs()) {
    // Each copy keeps the outpoint and the claimed address and value, but not the transaction that
    // created the coin.
    PartialTxInput copy = PartialTxInput::from_txin(in);
    copy.trusted_address = in.address();
    copy.trusted_value = in.value();
    inputs.push_back(copy);
  }
  std::vector<PartialTxOutput> outputs(tx.outputs().begin(), tx.outputs().end());
  PartialTransaction bare = PartialTransaction::from_io(inputs, outputs);
  auto own = wallet_->get_warning_for_risk_of_burning_coins_as_fees(bare);
  ASSERT_TRUE(own);
  // rfind at position 0 works as a starts-with test for the warning's fixed opening.
  EXPECT_EQ(own->rfind("Warning: The fee could not be verified. Signing is risky:", 0), 0u);
  // When the claimed address is not the wallet's, the warning becomes the stronger "CANNOT be
  // verified".
  inputs[0].trusted_address = test_address(9);
  auto foreign = wallet_->get_warning_for_risk_of_burning_coins_as_fees(PartialTransaction::from_io(inputs, outputs));
  ASSERT_TRUE(foreign);
  EXPECT_NE(foreign->find("CANNOT be verified"), std::string::npos);
}

// A server that answers with some other transaction than the one asked for.
class LyingNetwork : public FakeNetwork {
 public:
  std::string answer;
  std::string get_transaction(const std::string &, std::chrono::milliseconds) override { return answer; }
};

TEST(PaymentInputs, AFetchedTransactionMustHaveTheRequestedId) {
  auto config = std::make_shared<TestConfig>();
  auto network = std::make_shared<LyingNetwork>();
  network->height = 1000;
  auto wallet = standard_wallet(standard_seed(12), config);
  wallet->start_network(network);
  const std::string mine = wallet->get_receiving_addresses()[0];
  auto real = make_funding_tx({{mine, 5000}}, 1);
  // The server claims a bigger coin with another transaction.
  network->answer = make_funding_tx({{mine, 9'000'000}}, 2)->serialize();
  // The input points at output 0 of the real 5000 coin but claims 9,000,000.
  PartialTxInput in(TxOutpoint(bfh(*real->txid()), 0));
  in.trusted_address = mine;
  in.trusted_value = 9'000'000;
  // The fetched transaction's id differs from the outpoint's txid, so it is refused.
  EXPECT_THROW(wallet->add_input_info(in), HalvorenError);
  // The right transaction is accepted and its value replaces the claimed one.
  network->answer = real->serialize();
  wallet->add_input_info(in);
  ASSERT_NE(in.utxo(), nullptr);
  // Once the right transaction is fetched, its 5000 replaces the claimed 9,000,000, and the
  // wallet's single key is attached.
  EXPECT_EQ(in.value(), 5000);
  EXPECT_EQ(in.pubkeys.size(), 1u);
  // A coin claimed as ours whose transaction pays someone else gets none of our keys.
  auto foreign = make_funding_tx({{test_address(8), 7000}}, 3);
  PartialTxInput claimed(TxOutpoint(bfh(*foreign->txid()), 0));
  claimed.trusted_address = mine;
  // The coin's transaction is set directly, so nothing is fetched; its output 0 pays
  // test_address(8).
  claimed.set_utxo(foreign);
  wallet->add_input_info(claimed);
  // The address comes from the attached transaction and overrides the claim, so none of the
  // wallet's keys apply.
  EXPECT_TRUE(claimed.pubkeys.empty());
  EXPECT_EQ(claimed.address(), test_address(8));
  wallet->stop();
}

}  // namespace
}  // namespace halvoren::testing
