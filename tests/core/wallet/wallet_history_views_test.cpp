// Wallet views of transactions: the status and amount of one transaction in each state
// it can be in, and the full and detailed history with time filters and summary.
#include <gtest/gtest.h>

#include <functional>

#include "core/keys/keystore.h"
#include "wallet_test_support.h"

namespace halvoren::testing {
namespace {

// Drives one wallet built from a fixed seed against a fake network whose tip is kTip, first funded
// with kFundA at height 900. It checks what get_tx_info, get_full_history and get_detailed_history
// report. The HistoryViews fixture builds and starts the wallet in SetUp and stops it in TearDown.
// payment and signed_payment build the wallet's own outgoing transaction from whatever coins are
// spendable at the time. Each StatusCase row puts one transaction into a state and lists the
// status text, the three action flags and the amount expected. DetailedHistory adds a second
// deposit, a mined payment and an unmined local deposit, so ordering, running balances and time
// windows can be checked.
constexpr int64_t kFundA = 100'000'000;
constexpr int64_t kFundB = 40'000'000;
constexpr int64_t kPaid = 30'000'000;
constexpr int64_t kFee = 1000;
constexpr int kTip = 1000;
constexpr int64_t kTime0 = 1'600'000'000;  // block time of height h is kTime0 + h
// MempoolNetwork returns this for any fee rate, so a mempool transaction's reported depth should
// equal this value exactly.
constexpr int64_t kDepth = 1'500'000;

// A network whose mempool fee data puts every fee rate at kDepth bytes deep.
class MempoolNetwork : public FakeNetwork {
 public:
  std::optional<int64_t> fee_to_depth(double) const override { return kDepth; }
};

class HistoryViews : public ::testing::Test {
 public:
  void SetUp() override {
    // Sets the tip that confirmation counts are measured from.
    network_->height = kTip;
    wallet_ = standard_wallet(standard_seed(41), config_);
    wallet_->start_network(network_);
    receiving_ = wallet_->get_receiving_addresses();
    // The last argument is different for each funding transaction in these tests, so their txids
    // do not collide.
    fund_a_ = make_funding_tx({{receiving_[0], kFundA}}, 1);
    // Delivered at height 900, so every test starts with one confirmed coin of kFundA that
    // payment() can spend.
    deliver(*wallet_, fund_a_, 900);
  }
  void TearDown() override { wallet_->stop(); }

  // A payment of kPaid to a foreign address with fee kFee, from the wallet's coins.
  PartialTransaction payment() const {
    // Spends every spendable coin, so anything beyond kPaid + kFee goes to change; the wallet
    // still reports the amount as -kPaid.
    return wallet_->make_unsigned_transaction(
        wallet_->get_spendable_coins(), {PartialTxOutput::from_address_and_value(test_address(500), kPaid)}, kFee);
  }
  std::shared_ptr<const Transaction> signed_payment() {
    PartialTransaction tx = payment();
    // Signs in place before serialising, so the returned Transaction is fully signed and has a
    // txid.
    wallet_->sign_transaction(tx, std::nullopt);
    return std::make_shared<Transaction>(tx.serialize());
  }

 protected:
  std::shared_ptr<TestConfig> config_ = std::make_shared<TestConfig>();
  // Declared as FakeNetwork but built as MempoolNetwork, so fee_to_depth answers kDepth.
  std::shared_ptr<FakeNetwork> network_ = std::make_shared<MempoolNetwork>();
  std::unique_ptr<Abstract_Wallet> wallet_;
  std::vector<std::string> receiving_;
  std::shared_ptr<const Transaction> fund_a_;
};

// One row of the status table. The flags are compared with the TxWalletDetails fields of the same
// names, and amount is std::nullopt when the transaction does not touch the wallet.
struct StatusCase {
  const char *name;
  // Puts a transaction in the state under test and returns it.
  std::function<std::shared_ptr<const Transaction>(HistoryViews &, Abstract_Wallet &)> make;
  std::string status;
  bool can_broadcast;
  bool can_save_as_local;
  bool can_remove;
  std::optional<int64_t> amount;
};

// An incoming payment of kFundB (a new one per tag) delivered at `height`, optionally
// locked; TX_HEIGHT_LOCAL keeps it local.
auto incoming(int tag, int height, bool locked = false) {
  // Captures tag, height and locked by value, so the returned callable still holds them when the
  // case loop runs it later.
  return [=](HistoryViews &, Abstract_Wallet &w) {
    // Pays the second receiving address, leaving the first to the fixture's kFundA deposit; 100 +
    // tag gives each case its own transaction.
    auto tx = make_funding_tx({{w.get_receiving_addresses()[1], kFundB}}, 100 + tag);
    // A local transaction is only added, never delivered at a height, which is what the Local row
    // checks.
    if (height == TX_HEIGHT_LOCAL) w.add_transaction(tx);
    else deliver(w, tx, height);
    // Records a lock for the txid in the wallet database, which changes the status text while
    // confirmations are few.
    if (locked) w.db().add_islock(txid_of(tx));
    return tx;
  };
}

TEST_F(HistoryViews, EachStateHasItsStatusAndActions) {
  // Confirmations follow kTip - height + 1: height kTip - 2 gives 3 and kTip - 6 gives 7. At 7
  // confirmations the lock no longer shows in the status.
  const std::vector<StatusCase> cases = {
      {"local", incoming(1, TX_HEIGHT_LOCAL), "Local", true, false, true, kFundB},
      {"mempool", incoming(2, TX_HEIGHT_UNCONFIRMED), "Unconfirmed", false, false, false, kFundB},
      {"unconfirmed parent", incoming(3, TX_HEIGHT_UNCONF_PARENT), "Unconfirmed", false, false, false, kFundB},
      {"locked mempool", incoming(4, TX_HEIGHT_UNCONFIRMED, true), "Blinklock, 0 confirmations", false, false, false,
       kFundB},
      {"mined, not verified",
       [](HistoryViews &f, Abstract_Wallet &w) {
         auto tx = incoming(5, TX_HEIGHT_UNCONFIRMED)(f, w);
         // Marks the mempool transaction as mined at 995 but unverified, which gives it a status
         // of its own instead of Unconfirmed.
         w.add_unverified_tx(txid_of(tx), 995);
         return tx;
       },
       "Not verified", false, false, false, kFundB},
      {"3 confirmations", incoming(6, kTip - 2), "3 confirmations", false, false, false, kFundB},
      {"3 confirmations, locked", incoming(7, kTip - 2, true), "Blinklock, 3 confirmations", false, false, false,
       kFundB},
      {"7 confirmations, locked", incoming(8, kTip - 6, true), "7 confirmations", false, false, false, kFundB},
      // The wallet's own payment: the amount leaves the fee out. Unsigned, it has no txid
      // yet and so cannot be saved.
      {"signed, not stored", [](HistoryViews &f, Abstract_Wallet &) { return f.signed_payment(); },
       "Signed", true, true, false, -kPaid},
      {"unsigned",
       [](HistoryViews &f, Abstract_Wallet &) {
         // Wraps the unsigned PartialTransaction as a plain Transaction pointer so the same
         // get_tx_info call handles it.
         return std::shared_ptr<const Transaction>(
             std::make_shared<PartialTransaction>(f.payment()));
       },
       "Unsigned", false, false, false, -kPaid},
      {"unrelated",
       [](HistoryViews &, Abstract_Wallet &) { return make_funding_tx({{test_address(501), 5}}, 9); }, "Signed",
       true, false, false, std::nullopt},
  };
  // Each row builds its transaction, then every field is compared; SCOPED_TRACE names the row that
  // fails.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = c.make(*this, *wallet_);
    const TxWalletDetails d = wallet_->get_tx_info(*tx);
    // For the unsigned row both sides are empty, since it has no txid yet.
    EXPECT_EQ(d.txid, tx->txid());
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.can_broadcast, c.can_broadcast);
    EXPECT_EQ(d.can_save_as_local, c.can_save_as_local);
    EXPECT_EQ(d.can_remove, c.can_remove);
    EXPECT_EQ(d.amount, c.amount);
  }
}

TEST_F(HistoryViews, StoredTransactionCarriesLabelChainPlaceAndLock) {
  wallet_->set_label(txid_of(fund_a_), "salary");
  const TxWalletDetails mined = wallet_->get_tx_info(*fund_a_);
  EXPECT_EQ(mined.label, "salary");
  EXPECT_EQ(mined.tx_mined_status.height, 900);
  // Height 900 with tip kTip gives kTip - 900 + 1 = 101 confirmations.
  EXPECT_EQ(mined.tx_mined_status.conf, kTip - 900 + 1);
  EXPECT_FALSE(mined.islock);
  // A stored payment of our own: fee and amount without the fee.
  auto paid = signed_payment();
  // Delivered unconfirmed so it sits in the mempool, which the depth check below relies on.
  deliver(*wallet_, paid, TX_HEIGHT_UNCONFIRMED);
  wallet_->db().add_islock(txid_of(paid));
  const TxWalletDetails d = wallet_->get_tx_info(*paid);
  // The fee is known because the inputs are the wallet's own; the amount counts only what went to
  // the foreign address.
  EXPECT_EQ(d.fee, kFee);
  EXPECT_EQ(d.amount, -kPaid);
  EXPECT_TRUE(d.islock);
  // Only a transaction waiting in the mempool gets a depth there.
  EXPECT_EQ(d.mempool_depth_bytes, kDepth);
  // The mined transaction reports no depth at all, not zero.
  EXPECT_FALSE(mined.mempool_depth_bytes);
}

TEST(HistoryViewsMultisig, PartiallySignedShowsSignaturesPresentAndRequired) {
  auto config = std::make_shared<TestConfig>();
  std::vector<std::unique_ptr<KeyStore>> keys;
  // Seeds 60 to 62 give three distinct keystores.
  for (int i = 0; i < 3; ++i) keys.push_back(from_seed(standard_seed(60 + i), ""));
  // Cosigner 0 holds its seed, the others are known by their master public keys.
  json::Object records{{"wallet_type", "2of3"}, {"x1/", keys[0]->dump()}};
  // For i = 1 and 2 the record keys are x2/ and x3/, built from each keystore's master public key
  // only, so the wallet cannot sign for those cosigners.
  for (int i = 1; i < 3; ++i)
    records.set("x" + std::to_string(i + 1) + "/",
                from_xpub(dynamic_cast<const MasterPublicKeyMixin &>(*keys[static_cast<size_t>(i)]).get_master_public_key())
                    ->dump());
  auto wallet = wallet_from_records(records, config);
  // Funds the wallet at height 500 so make_unsigned_transaction has a coin to spend.
  deliver(*wallet, make_funding_tx({{wallet->get_receiving_addresses()[0], kFundA}}, 1), 500);
  PartialTransaction tx = wallet->make_unsigned_transaction(
      wallet->get_spendable_coins(), {PartialTxOutput::from_address_and_value(test_address(500), kPaid)}, kFee);
  EXPECT_EQ(wallet->get_tx_info(tx).status, "Unsigned");
  // Only cosigner 0 can sign, which gives the 1/2 count checked next.
  wallet->sign_transaction(tx, std::nullopt);
  const TxWalletDetails d = wallet->get_tx_info(tx);
  EXPECT_EQ(d.status, "Partially signed (1/2)");
  EXPECT_FALSE(d.can_broadcast);
  EXPECT_EQ(d.amount, -kPaid);
}

// No network is started, so even a local transaction cannot be broadcast, though it can still be
// removed.
TEST(HistoryViewsOffline, LocalTransactionCannotBeBroadcastWithoutNetwork) {
  auto wallet = standard_wallet(standard_seed(42), std::make_shared<TestConfig>());
  auto tx = make_funding_tx({{wallet->get_receiving_addresses()[0], kFundB}}, 3);
  ASSERT_TRUE(wallet->add_transaction(tx));
  const TxWalletDetails d = wallet->get_tx_info(*tx);
  EXPECT_EQ(d.status, "Local");
  EXPECT_FALSE(d.can_broadcast);
  EXPECT_TRUE(d.can_remove);
  // A signed transaction the wallet has not stored can still be saved as local while offline.
  const TxWalletDetails signed_elsewhere = wallet->get_tx_info(*make_funding_tx({{wallet->get_receiving_addresses()[1], 7}}, 4));
  EXPECT_EQ(signed_elsewhere.status, "Signed");
  EXPECT_FALSE(signed_elsewhere.can_broadcast);
  EXPECT_TRUE(signed_elsewhere.can_save_as_local);
}

// A at 900, B at 950, the payment at 990, and a local incoming C without time.
class DetailedHistory : public HistoryViews {
 protected:
  // The base SetUp runs first so the started wallet and fund_a_ exist. The payment is built after
  // fund_b_ arrives, so it spends both deposits.
  void SetUp() override {
    HistoryViews::SetUp();
    fund_b_ = make_funding_tx({{receiving_[1], kFundB}}, 2);
    deliver(*wallet_, fund_b_, 950);
    paid_ = signed_payment();
    deliver(*wallet_, paid_, 990);
    // Added without a height, so it has no timestamp and sorts after the mined transactions.
    local_ = make_funding_tx({{receiving_[2], 5'000}}, 3);
    wallet_->add_transaction(local_);
  }
  // Collects the txid of each record under "transactions", in the order the history returns them.
  std::vector<std::string> txids(const json::Object &detailed) const {
    std::vector<std::string> out;
    for (const auto &r : detailed.at("transactions").as_array()) out.push_back(r.at("txid").as_string());
    return out;
  }
  std::shared_ptr<const Transaction> fund_b_, paid_, local_;
};

TEST_F(DetailedHistory, FullHistoryRunsTheBalanceInTimeOrder) {
  // An object keyed by txid whose iteration order is expected to follow time order.
  const json::Object full = wallet_->get_full_history();
  std::vector<std::string> order;
  std::vector<int64_t> values, balances;
  for (const auto &[txid, r] : full) {
    order.push_back(txid);
    values.push_back(r.at("value").as_int());
    balances.push_back(r.at("balance").as_int());
  }
  EXPECT_EQ(order, (std::vector<std::string>{txid_of(fund_a_), txid_of(fund_b_), txid_of(paid_), txid_of(local_)}));
  // Unlike get_tx_info's amount, this value includes the fee: -(30'000'000 + 1000).
  EXPECT_EQ(values, (std::vector<int64_t>{kFundA, kFundB, -(kPaid + kFee), 5'000}));
  // Running balance: 100'000'000, then 140'000'000, then 109'999'000, then 110'004'000.
  EXPECT_EQ(balances, (std::vector<int64_t>{kFundA, kFundA + kFundB, kFundA + kFundB - kPaid - kFee,
                                            kFundA + kFundB - kPaid - kFee + 5'000}));
  // Block time for height h is kTime0 + h, so B, mined at 950, has timestamp kTime0 + 950.
  EXPECT_EQ(full.at(txid_of(fund_b_)).at("timestamp").as_int(), kTime0 + 950);
  EXPECT_TRUE(full.at(txid_of(local_)).at("timestamp").is_null());
  EXPECT_EQ(full.at(txid_of(fund_a_)).at("tx_type").as_string(), "Standard");
}

TEST_F(DetailedHistory, TimeWindowAndSummary) {
  struct Case {
    const char *name;
    std::optional<int64_t> from, to;
    std::vector<std::string> txids;
  };
  const std::string a = txid_of(fund_a_), b = txid_of(fund_b_), p = txid_of(paid_), c = txid_of(local_);
  // Bounds are kTime0 + height. The lower bound is inclusive and the upper exclusive. C has no
  // time and counts as now, so it appears only in windows with no upper bound. For example, 920 to
  // 995 holds B at 950 and the payment at 990 but not A at 900.
  const std::vector<Case> cases = {
      {"no bounds", {}, {}, {a, b, p, c}},
      {"window", kTime0 + 920, kTime0 + 995, {b, p}},
      {"upper bound excluded", kTime0 + 900, kTime0 + 950, {a}},
      {"lower bound included", kTime0 + 950, kTime0 + 951, {b}},
      {"no time counts as now", kTime0 + 991, {}, {c}},
      {"nothing", kTime0, kTime0 + 1, {}},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(txids(wallet_->get_detailed_history(k.from, k.to)), k.txids);
  }

  const json::Object window = wallet_->get_detailed_history(kTime0 + 920, kTime0 + 995);
  const json::Value &s = window.at("summary");
  // The start balance is the balance before the first transaction in the window, which is after A
  // alone.
  EXPECT_EQ(s.at("start_balance").as_int(), kFundA);
  EXPECT_EQ(s.at("end_balance").as_int(), kFundA + kFundB - kPaid - kFee);
  EXPECT_EQ(s.at("incoming").as_int(), kFundB);
  // Outgoing includes the fee: 30'000'000 + 1000.
  EXPECT_EQ(s.at("outgoing").as_int(), kPaid + kFee);
  EXPECT_TRUE(s.at("start_date").is_string());
  EXPECT_TRUE(s.at("end_date").is_string());
  // Index 1 is the payment, the second record in the window after B.
  EXPECT_EQ(window.at("transactions").at(1).at("fee").as_int(), kFee);

  // Leaving out the upper bound brings in C, so the end balance gains its 5'000.
  const json::Value open = wallet_->get_detailed_history(kTime0 + 920).at("summary");
  EXPECT_TRUE(open.at("start_date").is_null());
  EXPECT_EQ(open.at("end_balance").as_int(), kFundA + kFundB - kPaid - kFee + 5'000);
  // A window with no transactions gives an empty summary object rather than zero totals.
  EXPECT_TRUE(wallet_->get_detailed_history(kTime0, kTime0 + 1).at("summary").as_object().empty());
}

TEST_F(DetailedHistory, AddressesOnRequest) {
  // The window from 989 to 991 holds only the payment at 990.
  const json::Object plain = wallet_->get_detailed_history(kTime0 + 989, kTime0 + 991);
  EXPECT_FALSE(plain.at("transactions").at(0).contains("outputs"));
  // The third argument asks for the inputs and outputs of each record.
  const json::Object with = wallet_->get_detailed_history(kTime0 + 989, kTime0 + 991, true);
  const json::Value &r = with.at("transactions").at(0);
  EXPECT_EQ(r.at("inputs").size(), paid_->num_inputs());
  int64_t to_foreign = 0;
  // Sums only the outputs to the foreign address, so the change output does not count.
  for (const auto &o : r.at("outputs").as_array())
    if (o.at("address").as_string() == test_address(500)) to_foreign += o.at("value").as_int();
  EXPECT_EQ(to_foreign, kPaid);
}

}  // namespace
}  // namespace halvoren::testing
