// Labels, fiat values entered by the user, reserved addresses, message signing and key
// export by path.
#include <gtest/gtest.h>

#include "core/foundations/address.h"
#include "core/foundations/ecc.h"
#include "core/foundations/wif.h"
#include "fixed_rates.h"
#include "support/test_files.h"
#include "wallet_test_support.h"

namespace halvoren::testing {
namespace {

// Checks a seed wallet's labels, fiat values entered by the user, reserved change addresses,
// message signing and key export by derivation path. It also checks that a wallet record whose
// addresses are not of the wallet's chain fails to load. The Labels fixture makes a fresh standard
// wallet for each test, with no network, and keeps its receiving addresses. Tests that need
// history deliver funding transactions directly. In SetReplaceRemove the steps run in order, so
// each expected result depends on the label the previous step left.
class Labels : public ::testing::Test {
 protected:
  void SetUp() override {
    wallet_ = standard_wallet(standard_seed(50), config_);
    receiving_ = wallet_->get_receiving_addresses();
  }
  std::shared_ptr<TestConfig> config_ = std::make_shared<TestConfig>();
  std::unique_ptr<Abstract_Wallet> wallet_;
  std::vector<std::string> receiving_;
};

TEST_F(Labels, SetReplaceRemove) {
  struct Step {
    std::string name, text;
    bool changed;
    std::string stored;
  };
  // An empty name is ignored. Newlines become spaces, so setting the already stored text reports
  // no change. Empty text removes the label, and doing it again reports no change.
  const Step steps[] = {
      {"", "ignored", false, ""},
      {"a", "two\nlines", true, "two lines"},
      {"a", "two lines", false, "two lines"},
      {"a", "other", true, "other"},
      {"a", "", true, ""},
      {"a", "", false, ""},
  };
  for (const auto &s : steps) {
    SCOPED_TRACE(s.name + "=" + s.text);
    EXPECT_EQ(wallet_->set_label(s.name, s.text), s.changed);
    EXPECT_EQ(wallet_->get_label(s.name), s.stored);
  }
}

TEST_F(Labels, TransactionLabelFromReceivingAddresses) {
  wallet_->set_label(receiving_[0], "rent");
  wallet_->set_label(receiving_[1], "food");
  auto tx = make_funding_tx({{receiving_[0], 1000}, {receiving_[1], 2000}, {test_address(3), 5}}, 1);
  deliver(*wallet_, tx, 0);
  const std::string txid = *tx->txid();
  const std::string joined = wallet_->get_label_for_txid(txid);
  // Either order is accepted, since the test leaves the join order of the address labels open.
  EXPECT_TRUE(joined == "rent, food" || joined == "food, rent") << joined;
  // An explicit transaction label replaces the joined address labels.
  wallet_->set_label(txid, "mine");
  EXPECT_EQ(wallet_->get_label_for_txid(txid), "mine");
}

TEST_F(Labels, ExportAndImport) {
  TempDir dir;
  wallet_->set_label(receiving_[0], "one");
  // A name that is not an address of this wallet is still stored and exported.
  wallet_->set_label("deadbeef", "two");
  wallet_->export_labels(dir.path() / "labels.json");
  // The file is readable and writable by its owner only.
  EXPECT_EQ(file_mode(dir.path() / "labels.json") & 0777, 0600u);
  auto other = standard_wallet(standard_seed(51), config_);
  other->import_labels(dir.path() / "labels.json");
  EXPECT_EQ(other->get_all_labels(), wallet_->get_all_labels());
  // A JSON array instead of an object must fail to import.
  put(dir.path() / "bad.json", "[1, 2]");
  EXPECT_THROW(other->import_labels(dir.path() / "bad.json"), FileImportFailed);
}

TEST_F(Labels, FiatValues) {
  auto tx = make_funding_tx({{receiving_[0], 1000}}, 1);
  deliver(*wallet_, tx, 0);
  const std::string txid = *tx->txid();
  FixedRates fx("EUR");
  fx.set_current("1000000");  // unconfirmed: 1000 mivs are worth 10.00 now
  EXPECT_FALSE(wallet_->set_fiat_value("00", "EUR", "12", fx));  // not a stored transaction
  // Thousands separators are dropped when the value is stored.
  EXPECT_TRUE(wallet_->set_fiat_value(txid, "EUR", "1,234.5", fx));
  EXPECT_EQ(wallet_->get_fiat_value(txid, "EUR"), "1234.5");
  // Unparsable text is refused and the stored value stays as it was.
  EXPECT_FALSE(wallet_->set_fiat_value(txid, "EUR", "lots", fx));
  EXPECT_EQ(wallet_->get_fiat_value(txid, "EUR"), "1234.5");
  // The default value (to the currency's precision) removes the user's value.
  EXPECT_TRUE(wallet_->set_fiat_value(txid, "EUR", "10.001", fx));
  // At the rate set above the default is 10.00, and 10.001 matches it at two decimals, so the
  // user's entry is cleared.
  EXPECT_FALSE(wallet_->get_fiat_value(txid, "EUR"));
}

TEST_F(Labels, ReservedAddressesAreNotUsedForChange) {
  auto change = wallet_->get_change_addresses();
  wallet_->set_reserved_state_of_address(test_address(2), true);  // not ours: ignored
  EXPECT_FALSE(wallet_->is_address_reserved(test_address(2)));
  wallet_->set_reserved_state_of_address(change[0], true);
  EXPECT_TRUE(wallet_->is_address_reserved(change[0]));
  // With change[0] reserved, the change address offered next is change[1].
  EXPECT_EQ(wallet_->get_change_addresses_for_new_transaction(), std::vector<std::string>{change[1]});
  wallet_->set_reserved_state_of_address(change[0], false);
  EXPECT_EQ(wallet_->get_change_addresses_for_new_transaction(), std::vector<std::string>{change[0]});
}

TEST_F(Labels, MessageSigningAndKeysByPath) {
  const std::string sig_hex = wallet_->sign_message(receiving_[3], "hello", std::nullopt);
  EXPECT_TRUE(verify_message_with_address(receiving_[3], bfh(sig_hex), to_bytes("hello")));
  // The signature verifies only against the address whose key made it.
  EXPECT_FALSE(verify_message_with_address(receiving_[4], bfh(sig_hex), to_bytes("hello")));
  // Path m/0/3 names the same key as receiving_[3].
  const std::string by_path = wallet_->export_private_key_for_path("m/0/3", std::nullopt);
  EXPECT_EQ(by_path, wallet_->export_private_key(receiving_[3], std::nullopt));
  auto key = deserialize_privkey(by_path);
  // The decoded key rebuilds that same address, so its compression flag is checked too.
  EXPECT_EQ(public_key_to_p2pkh(ECPrivkey(key.secret).get_public_key_bytes(key.compressed)), receiving_[3]);
}

TEST(WalletLoading, AddressesOfAnotherChainAreRefused) {
  json::Object records;
  records.set("keystore", from_seed(standard_seed(52), "")->dump());
  records.set("wallet_type", "standard");
  json::Object lists;
  // The only receiving address, which the wallet rejects on load as the expected message shows.
  lists.set("receiving", json::Array{"1BoatSLRHtKNngkdXEeobR76b53LETtpyT"});
  lists.set("change", json::Array());
  records.set("addresses", lists);
  try {
    wallet_from_records(records, std::make_shared<TestConfig>());
    FAIL();
  } catch (const WalletFileException &e) {
    // The message shortens the first rejected address and gives its length.
    EXPECT_STREQ(e.what(), "The addresses in this wallet are not Zuno addresses.\ne.g. 1Boat..yT (length: 34)");
  }
}

}  // namespace
}  // namespace halvoren::testing
