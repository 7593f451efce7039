// Payments, transactions and history on a wallet that holds coins, through the real
// program.
#include <gtest/gtest.h>

#include "wallet_cli.h"

namespace halvoren {
namespace {

using testing::RunResult;

// Payee for the spending tests, and the address of the funding transaction that the wallet must
// refuse as unrelated.
const char *kDestination = "XcVeioY3SedCfoQKVNYYph8818ZPZANXub";  // not the wallet's

// Each test starts from a new wallet whose only coin is one unconfirmed output of 150000000 sats
// (1.5) to its first address, added locally and never mined.
class PaymentCommands : public testing::WalletCli {
 protected:
  void SetUp() override {
    create_wallet();
    address_ = first_address();
    funding_txid_ = run_text({"addtransaction", funding_tx(address_, 150000000)});
    // addtransaction prints the txid of what it added, and 64 characters is the length of a txid
    // in hex.
    ASSERT_EQ(funding_txid_.size(), 64u);
  }
  // value_sats of each output of a serialized transaction, in order.
  std::vector<int64_t> output_values(const std::string &tx) {
    std::vector<int64_t> values;
    // The transaction is read back through the program's own deserialize command, in the order its
    // outputs are stored.
    json::Value parsed = run_json({"deserialize", tx});
    for (const json::Value &out : parsed.at("outputs").as_array()) values.push_back(out.at("value_sats").as_int());
    return values;
  }
  std::string address_, funding_txid_;
};

TEST_F(PaymentCommands, BalanceHistoryAndCoins) {
  // All 1.5 is unconfirmed because the funding transaction was only added locally and sits in no
  // block.
  EXPECT_EQ(run_json({"getbalance"}), json::parse(R"({"confirmed": "0", "unconfirmed": "1.5"})"));
  json::Value history = run_json({"history"});
  ASSERT_EQ(history.at("transactions").size(), 1u);
  const json::Value &item = history.at("transactions").at(size_t{0});
  EXPECT_EQ(item.at("txid").as_string(), funding_txid_);
  EXPECT_EQ(item.at("value").as_string(), "1.5");
  EXPECT_EQ(item.at("balance").as_string(), "1.5");
  // -2 is the height the history gives this only-local transaction.
  EXPECT_EQ(item.at("height").as_int(), -2);
  EXPECT_EQ(history.at("summary").at("incoming").as_string(), "1.5");
  // A year filter that excludes the funding transaction leaves the list empty.
  EXPECT_EQ(run_json({"history", "--year", "1999"}).at("transactions").size(), 0u);
  json::Value with_addresses = run_json({"history", "--show_addresses"});
  EXPECT_EQ(with_addresses.at("transactions").at(size_t{0}).at("outputs").at(size_t{0}).at("address").as_string(),
            address_);

  json::Value coins = run_json({"listunspent"});
  ASSERT_EQ(coins.size(), 1u);
  EXPECT_EQ(coins.at(size_t{0}).at("value").as_string(), "1.5");
  EXPECT_EQ(coins.at(size_t{0}).at("prevout_hash").as_string(), funding_txid_);

  // A transaction paying none of the wallet's addresses is refused.
  RunResult unrelated = run({"addtransaction", funding_tx(kDestination, 1000, 1)});
  EXPECT_EQ(unrelated.exit_code, 1);
  EXPECT_EQ(unrelated.err, "Transaction is unrelated to this wallet.\n");
}

TEST_F(PaymentCommands, PaytoAndPaytomany) {
  // Each expected amount comes from the 150000000-sat coin and a fixed fee of 0.001 (100000 sats).
  // Paying 0.5 leaves 150000000 - 50000000 - 100000 = 99900000 as change. "!" sends all but the
  // fee, 149900000. With 0.1 to one output, "!" takes 150000000 - 10000000 - 100000 = 139900000
  // and no change output is made.
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<int64_t> values;  // outputs; change last
  } cases[] = {
      {"amount with change", {"payto", kDestination, "0.5", "-f", "0.001"}, {50000000, 99900000}},
      {"everything", {"payto", kDestination, "!", "--fee", "0.001"}, {149900000}},
      {"many with max", {"paytomany", R"([[")" + std::string(kDestination) + R"(", 0.1], [")" + kDestination + R"(", "!"]])", "-f", "0.001"},
       {10000000, 139900000}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string tx = run_text(c.args);
    std::vector<int64_t> values = output_values(tx);
    // Both lists are sorted before comparing, so the test holds whatever order the outputs come
    // in.
    std::sort(values.begin(), values.end());
    std::vector<int64_t> expected = c.values;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(values, expected);
  }
  // Nothing was kept: the balance is unchanged.
  EXPECT_EQ(run_json({"getbalance"}).at("unconfirmed").as_string(), "1.5");

  // --locktime is carried into the built transaction's locktime field.
  json::Value locked = run_json({"deserialize", run_text({"payto", kDestination, "0.5", "-f", "0.001", "--locktime", "1234"})});
  EXPECT_EQ(locked.at("locktime").as_int(), 1234);
}

TEST_F(PaymentCommands, UnsignedThenSignedEqualsSignedAtOnce) {
  const std::string signed_at_once = run_text({"payto", kDestination, "0.5", "-f", "0.001"});
  const std::string unsigned_tx = run_text({"payto", kDestination, "0.5", "-f", "0.001", "--unsigned"});
  EXPECT_NE(unsigned_tx, signed_at_once);
  // Signing the unsigned form must give byte for byte the same transaction, so coin selection and
  // signing must give the same result for the same inputs each time.
  EXPECT_EQ(run_text({"signtransaction", unsigned_tx}), signed_at_once);
}

TEST_F(PaymentCommands, AddAndRemoveLocalPayment) {
  const std::string tx = run_text({"payto", kDestination, "0.5", "-f", "0.001", "--addtransaction"});
  json::Value history = run_json({"history"});
  ASSERT_EQ(history.at("transactions").size(), 2u);
  std::string spend_txid;
  for (const json::Value &item : history.at("transactions").as_array()) {
    if (item.at("txid").as_string() == funding_txid_) continue;
    spend_txid = item.at("txid").as_string();
    // -0.501 is the 0.5 paid plus the 0.001 fee; the change comes back to the wallet and does not
    // count against it.
    EXPECT_EQ(item.at("value").as_string(), "-0.501");
  }
  // 1.5 - 0.501 = 0.999.
  EXPECT_EQ(history.at("summary").at("end_balance").as_string(), "0.999");
  EXPECT_EQ(run_json({"getbalance"}).at("unconfirmed").as_string(), "0.999");

  EXPECT_EQ(run({"removelocaltx", spend_txid}).exit_code, 0);
  EXPECT_EQ(run_json({"history"}).at("transactions").size(), 1u);
  EXPECT_EQ(run_json({"getbalance"}).at("unconfirmed").as_string(), "1.5");
  // Added again by hand, then removed with the funding one it depends on.
  EXPECT_EQ(run_text({"addtransaction", tx}), spend_txid);
  // Removing the funding transaction also takes away the re-added spend of its output, leaving no
  // coins.
  EXPECT_EQ(run({"removelocaltx", funding_txid_}).exit_code, 0);
  // With nothing unconfirmed left, the unconfirmed key is absent rather than zero.
  EXPECT_EQ(run_json({"getbalance"}), json::parse(R"({"confirmed": "0"})"));
}

TEST_F(PaymentCommands, FrozenCoinsAreNotSpent) {
  // The address holds the wallet's only coin, so freezing it leaves nothing to spend.
  ASSERT_EQ(run_text({"freeze", address_}), "true");
  RunResult r = run({"payto", kDestination, "0.5", "-f", "0.001"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Insufficient funds\n");
  ASSERT_EQ(run_text({"unfreeze", address_}), "true");
  EXPECT_EQ(run({"payto", kDestination, "0.5", "-f", "0.001"}).exit_code, 0);
}

TEST_F(PaymentCommands, BadInputGivesItsTextAndStatusOne) {
  // A bare "..." leaves an empty prefix, which matches any message, so those cases check only the
  // status. Among the amounts, 0.000000001 is below one sat, and 0.00000545 is 545 sats, one under
  // the dust threshold.
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the whole of standard error, or its beginning when it ends with "..."
  } cases[] = {
      {{"payto", kDestination, "5", "-f", "0.001"}, "Insufficient funds\n"},
      {{"payto", kDestination, "0.5"}, "Dynamic fee estimates not available\n"},
      {{"payto", "Xbad", "0.5", "-f", "0.001"}, "Invalid Zuno address or alias: 'Xbad'\n"},
      // Amounts the network would refuse are refused before anything is signed.
      {{"payto", kDestination, "0.000000001", "-f", "0.001"}, "Payment amount must be more than 0 mivs\n"},
      {{"payto", kDestination, "0", "-f", "0.001"}, "Payment amount must be more than 0 mivs\n"},
      {{"payto", kDestination, "0.00000545", "-f", "0.001"},
       "Payment amount of 545 mivs is below the dust threshold of 546 mivs\n"},
      {{"paytomany", "[[\"" + std::string(kDestination) + "\", \"0.00000001\"]]", "-f", "0.001"},
       "Payment amount of 1 mivs is below the dust threshold of 546 mivs\n"},
      {{"payto", kDestination, "0.5", "-f", "0.001", "--feerate", "1000"},
       "Cannot specify both 'fee' and 'feerate' at the same time!\n"},
      {{"paytomany", "[[1, 2]]", "-f", "0.001"}, "outputs must be a list of [address, amount] instead of [[1, 2]]\n"},
      {{"paytomany", R"([["a", "!"], ["b", "!"]])", "-f", "0.001"}, "Invalid Zuno address or alias: 'a'\n"},
      {{"addtransaction", "0200abcd"}, "Failed to recognise tx encoding..."},
      {{"removelocaltx", "zz"}, "'zz' is not a txid\n"},
      {{"removelocaltx", std::string(64, 'b')}, "Transaction not in wallet.\n"},
      {{"serialize", R"({"inputs": [], "outputs": [], "extra_payload": "00"})"},
       "Transactions with extra payload can not be created from serialize command\n"},
      {{"deserialize", "00"}, "..."},
      {{"signtransaction", "00"}, "..."},
  };
  for (const Case &c : cases) {
    RunResult r = run(c.args);
    // Every case has at least two arguments, so at(1) is always there to name the failing one.
    EXPECT_EQ(r.exit_code, 1) << c.args.front() << " " << c.args.at(1);
    if (c.err.size() >= 3 && c.err.compare(c.err.size() - 3, 3, "...") == 0) {
      // rfind from position 0 returns 0 only when the error starts with the prefix.
      EXPECT_EQ(r.err.rfind(c.err.substr(0, c.err.size() - 3), 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << c.args.front();
    }
  }
}

}  // namespace
}  // namespace halvoren
