// A 2-of-3 multisignature wallet kept by three cosigners: same addresses everywhere, and a
// payment that travels between them as a partial transaction until it is complete.
#include <gtest/gtest.h>

#include "core/foundations/address.h"
#include "core/foundations/ecc.h"
#include "core/foundations/script.h"
#include "wallet_test_support.h"

namespace halvoren::testing {
namespace {

// Cosigner `me` of three: its own keystore with the seed, the others' public keys only.
std::unique_ptr<Abstract_Wallet> cosigner(int me, const std::vector<std::unique_ptr<KeyStore>> &keystores,
                                          std::shared_ptr<const WalletConfigView> config) {
  json::Object records;
  records.set("wallet_type", "2of3");
  // Each cosigner lists itself as x1/.
  int slot = 2;
  for (int i = 0; i < 3; ++i) {
    auto *mpk = dynamic_cast<const MasterPublicKeyMixin *>(keystores[static_cast<size_t>(i)].get());
    if (i == me) records.set("x1/", keystores[static_cast<size_t>(i)]->dump());
    else records.set("x" + std::to_string(slot++) + "/", from_xpub(mpk->get_master_public_key())->dump());
  }
  return wallet_from_records(records, std::move(config));
}

TEST(MultisigWallet, TwoOfThreeSigningInTurns) {
  auto config = std::make_shared<TestConfig>();
  std::vector<std::unique_ptr<KeyStore>> keystores;
  for (int i = 0; i < 3; ++i) keystores.push_back(from_seed(standard_seed(30 + i), ""));
  std::vector<std::unique_ptr<Abstract_Wallet>> wallets;
  for (int i = 0; i < 3; ++i) wallets.push_back(cosigner(i, keystores, config));

  auto *first = dynamic_cast<Multisig_Wallet *>(wallets[0].get());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->m(), 2);
  EXPECT_EQ(first->n(), 3);
  EXPECT_EQ(first->get_txin_type(), "p2sh");
  const std::string address = wallets[0]->get_receiving_addresses()[0];
  // The same address for everyone, made from the three keys sorted.
  for (const auto &w : wallets) {
    EXPECT_EQ(w->get_receiving_addresses()[0], address);
    EXPECT_EQ(w->get_fingerprint(), wallets[0]->get_fingerprint());
  }
  std::vector<std::string> expected_keys;
  for (const auto &ks : keystores)
    expected_keys.push_back(bh2u(dynamic_cast<const MasterPublicKeyMixin *>(ks.get())->derive_pubkey(0, 0)));
  std::sort(expected_keys.begin(), expected_keys.end());
  EXPECT_EQ(address, create_multisig(2, expected_keys).address);
  EXPECT_EQ(wallets[1]->get_redeem_script(address), create_multisig(2, expected_keys).redeem_script);

  auto funding = make_funding_tx({{address, 70'000'000}}, 1);
  for (auto &w : wallets) deliver(*w, funding, 500);

  PartialTransaction tx = wallets[0]->make_unsigned_transaction(
      wallets[0]->get_spendable_coins(), {PartialTxOutput::from_address_and_value(test_address(7), 20'000'000)},
      int64_t{2000});
  EXPECT_EQ(tx.signature_count(), std::make_pair(0, 2));
  Bytes wire = tx.serialize_psbt();
  for (int i = 1; i < 3; ++i) {
    PartialTransaction received = PartialTransaction::from_raw_psbt(wire);
    ASSERT_TRUE(wallets[static_cast<size_t>(i)]->can_sign(received));
    wallets[static_cast<size_t>(i)]->sign_transaction(received, std::nullopt);
    EXPECT_EQ(received.is_complete(), i == 2);
    if (i == 1) {
      EXPECT_EQ(received.signature_count(), std::make_pair(1, 2));
    }
    wire = received.serialize_psbt();
  }
  PartialTransaction done = PartialTransaction::from_raw_psbt(wire);
  ASSERT_TRUE(done.is_complete());
  ASSERT_EQ(done.num_inputs(), 1u);
  // Two signatures by two different cosigners' keys, each over this input's digest.
  const auto &in = done.inputs()[0];
  std::vector<Bytes> sigs;
  for (const auto &[pubkey, sig] : in.part_sigs) sigs.push_back(sig);
  if (sigs.empty() && in.script_sig) {
    auto ops = script_GetOp(*in.script_sig);  // OP_0, signatures, redeem script
    for (size_t k = 1; k + 1 < ops.size(); ++k) sigs.push_back(*ops[k].data);
  }
  ASSERT_EQ(sigs.size(), 2u);
  std::set<std::string> signers;
  for (const auto &sig : sigs) {
    Bytes der(sig.begin(), sig.end() - 1);  // without the sighash byte
    for (const auto &key : expected_keys)
      if (verify_signature(bfh(key), sig_string_from_der_sig(der), tx.preimage_hash(0))) signers.insert(key);
  }
  EXPECT_EQ(signers.size(), 2u);
  // The cosigner that built the payment holds no signature of its own in it.
  auto *own = dynamic_cast<const MasterPublicKeyMixin *>(keystores[0].get());
  EXPECT_FALSE(signers.contains(bh2u(own->derive_pubkey(0, 0))));
  // A watching cosigner set has nothing to sign with.
  EXPECT_FALSE(wallets[0]->is_watching_only());
}

}  // namespace
}  // namespace halvoren::testing
