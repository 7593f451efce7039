// Address lists of deterministic wallets: the gap limit, change addresses, indexes and
// the lookups built on them.
#include <gtest/gtest.h>

#include "core/foundations/address.h"
#include "wallet_test_support.h"

namespace halvoren::testing {
namespace {

// Each test gets a fresh standard wallet from seed 1 on a fake network at height 1000, and
// TearDown stops it.
class GapLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every confirmation count in these tests is measured from this height.
    network_->height = 1000;
    wallet_ = standard_wallet(standard_seed(1), config_);
    wallet_->start_network(network_);
  }
  void TearDown() override { wallet_->stop(); }

  // Pays `address` in a block that has `conf` confirmations, then synchronises.
  void pay_with_confirmations(const std::string &address, int conf, int tag) {
    // At tip 1000 a block at height h has 1000 - h + 1 confirmations, so the block goes to 1000 -
    // conf + 1, which is 998 for conf 3. synchronize then lets the wallet extend its lists.
    deliver(*wallet_, make_funding_tx({{address, 100000}}, tag), *network_->height - conf + 1);
    wallet_->synchronize();
  }

  std::shared_ptr<TestConfig> config_ = std::make_shared<TestConfig>();
  std::shared_ptr<FakeNetwork> network_ = std::make_shared<FakeNetwork>();
  std::unique_ptr<Abstract_Wallet> wallet_;
};

// A fresh wallet derives receiving paths m/0/i and change paths m/1/i. An address it did not
// derive is not reported as its own.
TEST_F(GapLimit, NewWalletHasTwentyReceivingAndTenChangeAddresses) {
  ASSERT_EQ(wallet_->get_receiving_addresses().size(), 20u);
  ASSERT_EQ(wallet_->get_change_addresses().size(), 10u);
  EXPECT_EQ(wallet_->get_address_path_str(wallet_->get_receiving_addresses()[19]), "m/0/19");
  EXPECT_EQ(wallet_->get_address_path_str(wallet_->get_change_addresses()[9]), "m/1/9");
  EXPECT_TRUE(wallet_->is_change(wallet_->get_change_addresses()[0]));
  EXPECT_FALSE(wallet_->is_change(wallet_->get_receiving_addresses()[0]));
  EXPECT_EQ(wallet_->get_addresses().size(), 30u);
  EXPECT_FALSE(wallet_->is_mine(test_address(5)));
}

TEST_F(GapLimit, GrowsOnlyWhenTheLastAddressesHoldAnOldTransaction) {
  struct Case {
    bool change;
    int index;
    int conf;
    size_t receiving, change_count;
  };
  // The cases run in order on one wallet. A payment to the last address grows the list only at
  // three confirmations: at two the count stays 20, at three it becomes 40. The change case
  // therefore starts with 40 receiving addresses and grows change from 10 to 20.
  const Case cases[] = {
      {false, 19, 2, 20, 10},  // two confirmations: not old yet
      {false, 19, 3, 40, 10},  // three: twenty fresh addresses follow it
      {true, 9, 3, 40, 20},
  };
  int tag = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.index) + (c.change ? " change, " : " receiving, ") + std::to_string(c.conf) + " conf");
    // A copy taken before paying, so the index picks the address from the list as it was before it
    // grew.
    auto list = c.change ? wallet_->get_change_addresses() : wallet_->get_receiving_addresses();
    pay_with_confirmations(list.at(static_cast<size_t>(c.index)), c.conf, ++tag);
    EXPECT_EQ(wallet_->get_receiving_addresses().size(), c.receiving);
    EXPECT_EQ(wallet_->get_change_addresses().size(), c.change_count);
  }
  // The new addresses continue the derivation.
  EXPECT_EQ(wallet_->get_address_path_str(wallet_->get_receiving_addresses()[39]), "m/0/39");
}

// The payment is reported at height 998, which is three deep at 1000, and is never verified. With
// skipmerklecheck set that reported height still counts, so the list grows to 40.
TEST_F(GapLimit, SkipMerkleCheckCountsConfirmationsFromTheReportedHeight) {
  config_->values["skipmerklecheck"] = true;
  const std::string a = wallet_->get_receiving_addresses()[19];
  // Reported at a height three blocks deep but never verified.
  auto tx = make_funding_tx({{a, 5000}}, 77);
  // The history names the txid at 998 for the address, and the transaction itself follows at the
  // same height.
  wallet_->receive_history_callback(a, {{*tx->txid(), 998}}, {});
  wallet_->receive_tx_callback(*tx->txid(), tx, 998);
  wallet_->synchronize();
  EXPECT_EQ(wallet_->get_receiving_addresses().size(), 40u);
}

TEST_F(GapLimit, MinimumGapAndChangingTheLimit) {
  // min_acceptable_gap and change_gap_limit are only on Deterministic_Wallet, hence the cast. The
  // ASSERT stops the test if the wallet is not one.
  auto *det = dynamic_cast<Deterministic_Wallet *>(wallet_.get());
  ASSERT_NE(det, nullptr);
  EXPECT_EQ(det->min_acceptable_gap(), 1);
  // A used but unconfirmed address 7 after seven unused ones: a run of 8 not-old ones.
  deliver(*wallet_, make_funding_tx({{wallet_->get_receiving_addresses()[7], 5000}}, 3), 0);
  EXPECT_EQ(det->min_acceptable_gap(), 9);
  EXPECT_FALSE(det->change_gap_limit(8));
  EXPECT_TRUE(det->change_gap_limit(25));
  det->synchronize();
  EXPECT_EQ(wallet_->get_receiving_addresses().size(), 25u);
}

TEST_F(GapLimit, AddressesBeyondTheGapAreListed) {
  auto *det = dynamic_cast<Deterministic_Wallet *>(wallet_.get());
  // The result is ignored. 5 is above the minimum of 1 that a fresh wallet has.
  det->change_gap_limit(5);
  // Twenty receiving addresses without history, limit 5: the last fifteen are beyond it.
  auto beyond = wallet_->get_all_known_addresses_beyond_gap_limit();
  auto receiving = wallet_->get_receiving_addresses();
  // Change addresses are left out of the count, so only the fifteen receiving ones are checked.
  EXPECT_EQ(std::count_if(beyond.begin(), beyond.end(), [&](const std::string &a) { return !wallet_->is_change(a); }),
            15);
  // The list starts with the first receiving address past the limit, index 5.
  EXPECT_EQ(beyond.front(), receiving[5]);
}

TEST_F(GapLimit, ReceivingAddressChoice) {
  auto receiving = wallet_->get_receiving_addresses();
  // With nothing used, the receiving address is the first one. Once receiving[0] holds an
  // unconfirmed payment, the unused address moves to the next.
  EXPECT_EQ(wallet_->get_receiving_address(), receiving[0]);
  deliver(*wallet_, make_funding_tx({{receiving[0], 5000}}, 1), 0);
  EXPECT_EQ(wallet_->get_unused_address(), receiving[1]);
  // Every address used: the first receiving address.
  int tag = 10;
  for (const auto &a : receiving) deliver(*wallet_, make_funding_tx({{a, 5000}}, ++tag), 0);
  EXPECT_FALSE(wallet_->get_unused_address());
  EXPECT_EQ(wallet_->get_receiving_address(), receiving[0]);
}

// By default there is one change address, the first. multiple_change raises it to three, and
// use_change false gives none. An unknown address such as "nonsense" throws instead of being used.
TEST_F(GapLimit, ChangeAddressesForNewTransactions) {
  auto change = wallet_->get_change_addresses();
  EXPECT_EQ(wallet_->get_change_addresses_for_new_transaction(), std::vector<std::string>{change[0]});
  wallet_->db().put("multiple_change", json::Value(true));
  EXPECT_EQ(wallet_->get_change_addresses_for_new_transaction().size(), 3u);
  wallet_->db().put("use_change", json::Value(false));
  EXPECT_TRUE(wallet_->get_change_addresses_for_new_transaction().empty());
  // A caller's choice is used as given.
  EXPECT_EQ(wallet_->get_change_addresses_for_new_transaction(std::vector<std::string>{change[4]}),
            std::vector<std::string>{change[4]});
  EXPECT_THROW(wallet_->get_change_addresses_for_new_transaction(std::vector<std::string>{"nonsense"}), HalvorenError);
}

// An unknown wallet_type is refused with a WalletFileException that names the type.
TEST(WalletFactory, KindsAndRefusals) {
  auto config = std::make_shared<TestConfig>();
  json::Object bad;
  bad.set("wallet_type", "nonsense");
  try {
    wallet_from_records(bad, config);
    FAIL() << "unknown type accepted";
  } catch (const WalletFileException &e) {
    EXPECT_STREQ(e.what(), "Unknown wallet type: nonsense");
  }
  auto w = standard_wallet(standard_seed(2), config);
  EXPECT_NE(dynamic_cast<Standard_Wallet *>(w.get()), nullptr);
  EXPECT_EQ(w->wallet_type(), "standard");
  EXPECT_TRUE(w->is_deterministic());
  EXPECT_TRUE(w->has_seed());
  EXPECT_EQ(w->get_txin_type(), "p2pkh");
  // For a standard wallet the fingerprint is the master public key itself.
  EXPECT_EQ(w->get_fingerprint(), w->get_master_public_key());
  EXPECT_EQ(w->basename(), "no name");
  // Building a Wallet with null second and third arguments throws HalvorenError.
  EXPECT_THROW(Wallet(std::make_shared<WalletDB>("", false), nullptr, nullptr), HalvorenError);
}

// The records list a receiving address that m/0/0 of seed 3 does not derive. Every lookup that
// reaches it throws InternalAddressCorruption.
TEST(WalletCorruption, AnAddressThatItsIndexDoesNotDeriveIsDetected) {
  auto config = std::make_shared<TestConfig>();
  json::Object records;
  records.set("keystore", from_seed(standard_seed(3), "")->dump());
  records.set("wallet_type", "standard");
  json::Object lists;
  json::Array receiving;
  receiving.push_back(test_address(1));  // not what m/0/0 derives
  lists.set("receiving", receiving);
  lists.set("change", json::Array());
  records.set("addresses", lists);
  auto w = wallet_from_records(records, config);
  EXPECT_THROW(w->check_address_for_corruption(test_address(1)), InternalAddressCorruption);
  EXPECT_THROW(w->try_detecting_internal_addresses_corruption(), InternalAddressCorruption);
  EXPECT_THROW(w->get_receiving_address(), InternalAddressCorruption);
  // Catchable as the program's own failure kind.
  EXPECT_THROW(w->get_unused_address(), HalvorenError);
}

}  // namespace
}  // namespace halvoren::testing
