// Keystores sign partial transactions through the narrow signing view.
#include <gtest/gtest.h>

#include "core/foundations/address.h"
#include "core/foundations/ecc.h"
#include "core/foundations/wif.h"
#include "core/transactions/keystore_signing.h"

namespace halvoren {
namespace {

TEST(KeystoreSigning, ImportedKeysSignTheirInputsOnly) {
  Bytes secret(32, 0x21), other(32, 0x22);
  Bytes pub = ECPrivkey(secret).get_public_key_bytes(true);
  Bytes other_pub = ECPrivkey(other).get_public_key_bytes(true);
  Imported_KeyStore ks;
  ks.import_privkey(serialize_privkey(secret, true, "p2pkh"), std::nullopt);

  auto input = [](const Bytes &pk, uint8_t txid) {
    PartialTxInput in(TxOutpoint(Bytes(32, txid), 0));
    in.script_type = "p2pkh";
    in.num_sig = 1;
    in.pubkeys = {pk};
    in.trusted_value = 50000;
    in.trusted_address = public_key_to_p2pkh(pk);
    return in;
  };
  auto tx = PartialTransaction::from_io(
      {input(pub, 1), input(other_pub, 2)},
      {PartialTxOutput::from_address_and_value(public_key_to_p2pkh(other_pub), 90000)});
  KeystoreSigningView view(tx);
  ks.sign_transaction(view, std::nullopt);
  EXPECT_TRUE(tx.inputs()[0].is_complete());
  EXPECT_FALSE(tx.inputs()[1].is_complete());
  const Bytes &sig = tx.inputs()[0].part_sigs.at(pub);
  EXPECT_EQ(sig.back(), SIGHASH_ALL);
  Bytes der(sig.begin(), sig.end() - 1);
  EXPECT_TRUE(verify_signature(pub, sig_string_from_der_sig(der), tx.preimage_hash(0)));
  // Signing again adds nothing.
  ks.sign_transaction(view, std::nullopt);
  EXPECT_EQ(tx.inputs()[0].part_sigs.size(), 1u);
}

}  // namespace
}  // namespace halvoren
