// Signing beyond the wallet's own keystore: inputs on the mixing keystore, provider
// payloads signed before the inputs, and the plug-in hook points around payments and
// labels.
#include <gtest/gtest.h>

#include "core/foundations/address.h"
#include "core/foundations/ecc.h"
#include "core/foundations/hash.h"
#include "core/keys/keystore.h"
#include "core/transactions/tx_payloads.h"
#include "wallet_test_support.h"

namespace halvoren::testing {
namespace {

// A mixing manager whose keystore holds one receiving address.
class KeystoreMixing : public MixingManagerHooks {
 public:
  KeystoreMixing() {
    keystore_ = std::make_unique<FUZO_BIP32_KeyStore>();
    keystore_->add_xprv_from_seed(Bytes(32, 7), "standard", "m/");
  }
  bool enabled() const override { return true; }
  bool has_fuzo_keystore() const override { return true; }
  KeyStore *fuzo_keystore() const override { return keystore_.get(); }
  std::string address() const { return pubkey_to_address("p2pkh", bh2u(keystore_->derive_pubkey(0, 0))); }
  void add_input_sig_info(PartialTxInput &txin, const std::string &address, bool only_der_suffix) const override {
    if (address != this->address()) return;
    Bytes pub = keystore_->derive_pubkey(0, 0);
    // The key's real branch: mixing keys live on branches 2 and 3.
    auto [fp, path] = keystore_->get_fp_and_derivation_to_be_used_in_partial_tx({2, 0}, only_der_suffix);
    txin.bip32_paths[pub] = Bip32Origin(fp, path);
    txin.pubkeys = {pub};
    txin.num_sig = 1;
  }

 private:
  std::unique_ptr<FUZO_BIP32_KeyStore> keystore_;
};

class MixingKeystoreSigning : public ::testing::Test {
 protected:
  std::shared_ptr<TestConfig> config_ = std::make_shared<TestConfig>();
  std::shared_ptr<FakeNetwork> network_ = std::make_shared<FakeNetwork>();
};

TEST_F(MixingKeystoreSigning, InputsOnMixingAddressesAreSignedByItsKeystore) {
  auto plain = standard_wallet(standard_seed(80), config_);  // without a mixing manager
  KeystoreMixing *mixing = nullptr;
  LayerHooksScope scope([&](WalletLayerHooks &hooks) {
    hooks.make_mixing_manager = [&](AddressSynchronizer &) {
      auto made = std::make_unique<KeystoreMixing>();
      mixing = made.get();
      return made;
    };
  });
  network_->height = 1000;
  auto wallet = standard_wallet(standard_seed(80), config_);
  wallet->start_network(network_);
  ASSERT_NE(mixing, nullptr);
  const std::string mixing_address = mixing->address();
  wallet->db().add_receiving_address(mixing_address, true);
  ASSERT_TRUE(wallet->is_mine(mixing_address));
  const std::string own = wallet->get_receiving_addresses()[0];
  deliver(*wallet, make_funding_tx({{mixing_address, 400'000}, {own, 300'000}}, 1), 900);

  UtxoQuery query;
  query.include_fuzo = true;
  query.domain = std::vector<std::string>{mixing_address, own};
  auto coins = wallet->get_utxos(query);
  ASSERT_EQ(coins.size(), 2u);
  PartialTransaction tx = wallet->make_unsigned_transaction(
      coins, {PartialTxOutput::from_address_and_value(test_address(3), 600'000)}, int64_t{1'000});
  EXPECT_TRUE(wallet->can_sign(tx));
  wallet->sign_transaction(tx, std::nullopt);
  EXPECT_TRUE(tx.is_complete());

  // Without the mixing keystore the same inputs stay half signed.
  PartialTransaction unsigned_tx = wallet->make_unsigned_transaction(
      coins, {PartialTxOutput::from_address_and_value(test_address(3), 600'000)}, int64_t{1'000});
  plain->sign_transaction(unsigned_tx, std::nullopt);
  EXPECT_FALSE(unsigned_tx.is_complete());
  wallet->stop();
}

// A masternode manager that knows one masternode by its registration hash.
class OneMasternode : public MasternodeManagerHooks {
 public:
  std::string protx_hash_hex;
  std::string owner;
  std::optional<std::string> owner_address(const std::string &hash) const override {
    if (hash != protx_hash_hex) return std::nullopt;
    return owner;
  }
};

class PayloadSigning : public ::testing::Test {
 protected:
  void SetUp() override {
    network_->height = 1000;
    wallet_ = standard_wallet(standard_seed(81), config_);
    wallet_->start_network(network_);
    receiving_ = wallet_->get_receiving_addresses();
    collateral_tx_ = make_funding_tx({{receiving_[0], 100'000'000'000}}, 1);
    deliver(*wallet_, collateral_tx_, 900);
    deliver(*wallet_, make_funding_tx({{receiving_[1], 5'000'000}}, 2), 900);
  }
  void TearDown() override { wallet_->stop(); }

  // Spends the coin on receiving address 1 in a transaction carrying `payload`.
  PartialTransaction build(std::unique_ptr<ProTxBase> payload) {
    UtxoQuery query;
    query.domain = std::vector<std::string>{receiving_[1]};
    const uint16_t type = payload->tx_type();
    return wallet_->make_unsigned_transaction(wallet_->get_utxos(query),
                                              {PartialTxOutput::from_address_and_value(test_address(4), 1'000'000)},
                                              int64_t{1'000}, {}, false, {}, false, type,
                                              ExtraPayload(std::move(payload)));
  }
  Bytes pubkey_of(const std::string &address) const { return bfh(wallet_->get_public_keys(address).at(0)); }

  std::shared_ptr<TestConfig> config_ = std::make_shared<TestConfig>();
  std::shared_ptr<FakeNetwork> network_ = std::make_shared<FakeNetwork>();
  std::unique_ptr<Abstract_Wallet> wallet_;
  std::vector<std::string> receiving_;
  std::shared_ptr<const Transaction> collateral_tx_;
};

TEST_F(PayloadSigning, ExternalCollateralSignsTheRegistration) {
  auto payload = std::make_unique<ZunoProRegTx>();
  payload->collateralOutpoint = TxOutPoint{bfh(*collateral_tx_->txid()), 0};
  std::reverse(payload->collateralOutpoint.hash.begin(), payload->collateralOutpoint.hash.end());
  payload->KeyIdOwner = Bytes(20, 1);
  payload->KeyIdVoting = Bytes(20, 2);
  payload->scriptPayout = bfh(address_to_script(receiving_[2]));
  payload->payloadSig = Bytes(65, 0);
  payload->payload_sig_msg_part = receiving_[2] + "|0|owner|voting|";
  PartialTransaction tx = build(std::move(payload));
  wallet_->sign_transaction(tx, std::nullopt);
  EXPECT_TRUE(tx.is_complete());
  const auto *signed_payload = dynamic_cast<const ZunoProRegTx *>(tx.extra_payload().object());
  ASSERT_NE(signed_payload, nullptr);
  const std::string message =
      signed_payload->payload_sig_msg_part + hash_encode(sha256d(signed_payload->serialize(false)));
  EXPECT_TRUE(verify_message_with_address(receiving_[0], signed_payload->payloadSig, to_bytes(message)));
}

TEST_F(PayloadSigning, UpdateOfRegistrationSignedByTheOwnerBeforeTheInputs) {
  OneMasternode *masternode = nullptr;
  LayerHooksScope scope([&](WalletLayerHooks &hooks) {
    hooks.make_masternode_manager = [&](AddressSynchronizer &) {
      auto made = std::make_unique<OneMasternode>();
      masternode = made.get();
      return made;
    };
  });
  wallet_ = standard_wallet(standard_seed(81), config_);
  wallet_->start_network(network_);
  deliver(*wallet_, collateral_tx_, 900);
  deliver(*wallet_, make_funding_tx({{receiving_[1], 5'000'000}}, 2), 900);
  ASSERT_NE(masternode, nullptr);
  masternode->protx_hash_hex = std::string(64, 'a');
  masternode->owner = receiving_[3];

  auto known = std::make_unique<ZunoProUpRegTx>();
  known->proTxHash = Bytes(32, 0xaa);
  known->scriptPayout = bfh(address_to_script(receiving_[2]));
  PartialTransaction tx = build(std::move(known));
  wallet_->sign_transaction(tx, std::nullopt);
  EXPECT_TRUE(tx.is_complete());
  const auto *payload = dynamic_cast<const ZunoProUpRegTx *>(tx.extra_payload().object());
  ASSERT_NE(payload, nullptr);
  const Bytes digest = sha256d(payload->serialize(false));
  EXPECT_EQ(ECPubkey::from_signature65(payload->payloadSig, digest).first.get_public_key_bytes(true),
            pubkey_of(receiving_[3]));

  // Signing again (a transaction whose inputs are signed) leaves the payload alone.
  masternode->owner = receiving_[4];
  const Bytes before = payload->payloadSig;
  EXPECT_NO_THROW(wallet_->sign_transaction(tx, std::nullopt));
  EXPECT_EQ(dynamic_cast<const ZunoProUpRegTx *>(tx.extra_payload().object())->payloadSig, before);

  // An unknown masternode keeps the placeholder.
  auto unknown = std::make_unique<ZunoProUpRegTx>();
  unknown->proTxHash = Bytes(32, 0xbb);
  unknown->scriptPayout = bfh(address_to_script(receiving_[2]));
  PartialTransaction other = build(std::move(unknown));
  wallet_->sign_transaction(other, std::nullopt);
  EXPECT_EQ(dynamic_cast<const ZunoProUpRegTx *>(other.extra_payload().object())->payloadSig, Bytes(65, 0));
}

TEST_F(PayloadSigning, DigestsNeedASoftwareKeystore) {
  const Bytes digest = sha256d(to_bytes("x"));
  const Bytes sig = wallet_->sign_digest(receiving_[0], digest, std::nullopt);
  EXPECT_EQ(ECPubkey::from_signature65(sig, digest).first.get_public_key_bytes(true), pubkey_of(receiving_[0]));
  try {
    wallet_->sign_digest(test_address(9), digest, std::nullopt);
    ADD_FAILURE() << "signed for a foreign address";
  } catch (const HalvorenError &e) {
    EXPECT_EQ(std::string(e.what()), "Address not in wallet. " + test_address(9));
  }
}

// Records what the hook points are told.
class RecordingPlugins : public WalletPluginHooks {
 public:
  std::vector<std::pair<std::string, std::string>> labels;
  int transactions = 0;
  void set_label(Abstract_Wallet &, const std::string &name, const std::string &text) override {
    labels.emplace_back(name, text);
  }
  void make_unsigned_transaction(const Abstract_Wallet &, PartialTransaction &tx) override {
    ++transactions;
    tx.set_locktime(12345);  // a plug-in may add to the transaction
  }
};

TEST_F(PayloadSigning, PluginHooksSeeLabelChangesAndNewTransactions) {
  auto plugins = std::make_shared<RecordingPlugins>();
  LayerHooksScope scope([&](WalletLayerHooks &hooks) { hooks.plugin_hooks = plugins; });
  wallet_->set_label("k", "one");
  wallet_->set_label("k", "one");  // unchanged: no hook
  wallet_->set_label("k", "");
  wallet_->set_label("k", "");  // nothing to remove: no hook
  wallet_->set_label("", "x");
  const std::vector<std::pair<std::string, std::string>> expected = {{"k", "one"}, {"k", ""}};
  EXPECT_EQ(plugins->labels, expected);

  PartialTransaction tx = wallet_->make_unsigned_transaction(
      wallet_->get_spendable_coins(), {PartialTxOutput::from_address_and_value(test_address(4), 1'000)},
      int64_t{1'000});
  EXPECT_EQ(plugins->transactions, 1);
  EXPECT_EQ(tx.locktime(), 12345u);
}

}  // namespace
}  // namespace halvoren::testing
