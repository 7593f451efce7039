// Imported wallets: private keys and watched addresses, importing more, deleting.
#include <gtest/gtest.h>

#include "core/foundations/address.h"
#include "core/foundations/hash.h"
#include "core/foundations/ecc.h"
#include "core/foundations/wif.h"
#include "wallet_test_support.h"

namespace halvoren::testing {
namespace {

// Builds imported wallets from text with restore_wallet_from_text and checks what they can do. For
// a number i, secret_of, wif_of and address_of_key derive a secret from the hash of a fixed text,
// its compressed WIF form and its p2pkh address, so tests can name keys and addresses by number.
// The tests cover a key wallet that signs and exports, an address-only wallet that only watches,
// deleting addresses along with the transactions and keys tied to them, and text holding neither
// keys nor addresses.
Bytes secret_of(int i) { return sha256("imported key " + std::to_string(i)); }
std::string wif_of(int i) { return serialize_privkey(secret_of(i), true, "p2pkh", true); }
std::string address_of_key(int i) { return public_key_to_p2pkh(ECPrivkey(secret_of(i)).get_public_key_bytes(true)); }

TEST(ImportedWallet, RestoredFromKeysSignsAndExports) {
  TempDir dir;
  auto config = std::make_shared<TestConfig>();
  // Two WIF keys separated by a space make a key wallet, not a watching one.
  auto created = restore_wallet_from_text(wif_of(1) + " " + wif_of(2), dir.path() / "keys", config, "", std::nullopt, false);
  auto &w = *created.wallet;
  EXPECT_EQ(w.wallet_type(), "imported");
  EXPECT_FALSE(w.is_watching_only());
  EXPECT_TRUE(w.can_import_privkey());
  EXPECT_FALSE(w.is_deterministic());
  // Sorted, because get_addresses is expected in sorted order rather than import order.
  auto expected = std::vector<std::string>{address_of_key(1), address_of_key(2)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(w.get_addresses(), expected);
  EXPECT_EQ(w.get_txin_type(address_of_key(1)), "p2pkh");
  // Round trip: the exported WIF decodes back to the secret it was made from.
  EXPECT_EQ(deserialize_privkey(w.export_private_key(address_of_key(1), std::nullopt)).secret, secret_of(1));

  // Importing: a new key, a known one again, garbage.
  auto [good, bad] = w.import_private_keys({wif_of(3), wif_of(1), "not a key"}, std::nullopt);
  EXPECT_EQ(good, (std::vector<std::string>{address_of_key(3), address_of_key(1)}));
  // Three, not four: importing key 1 again adds no address.
  EXPECT_EQ(w.get_addresses().size(), 3u);
  ASSERT_EQ(bad.size(), 1u);
  // rfind with position 0 is a prefix test, so the reason must start with this text.
  EXPECT_EQ(bad[0].second.rfind("invalid private key: ", 0), 0u);
  // Both a valid address the wallet does not hold and a malformed one throw.
  EXPECT_THROW(w.export_private_key(test_address(1), std::nullopt), HalvorenError);
  EXPECT_THROW(w.export_private_key("nonsense", std::nullopt), HalvorenError);

  // A payment from an imported key signs completely.
  auto fund = make_funding_tx({{address_of_key(2), 80'000}}, 5);
  deliver(w, fund, 0);
  auto tx = w.make_unsigned_transaction(w.get_spendable_coins(), {PartialTxOutput::from_address_and_value(test_address(2), 50'000)},
                                        int64_t{500});
  w.sign_transaction(tx, std::nullopt);
  // The wallet holds the only key involved, so signing fills every input.
  EXPECT_TRUE(tx.is_complete());
}

TEST(ImportedWallet, WatchingOnlyFromAddresses) {
  TempDir dir;
  auto config = std::make_shared<TestConfig>();
  auto created =
      restore_wallet_from_text(test_address(1) + "\n" + test_address(2), dir.path() / "watch", config, "", std::nullopt, false);
  auto &w = *created.wallet;
  EXPECT_TRUE(w.is_watching_only());
  EXPECT_TRUE(w.can_import_address());
  EXPECT_FALSE(w.can_import_privkey());
  EXPECT_EQ(w.import_address(test_address(3)), test_address(3));
  EXPECT_TRUE(w.is_mine(test_address(3)));
  std::vector<std::pair<std::string, std::string>> bad;
  // The pointer collects (address, reason) pairs. Address 3 was imported just above, so both
  // entries are rejected.
  w.import_addresses({test_address(3), "bogus"}, &bad);
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[0].second, "address already in wallet");
  EXPECT_EQ(bad[1].second, "invalid address");
  // A watching wallet refuses a key import, a new address and a key export.
  EXPECT_THROW(w.import_private_key(wif_of(1), std::nullopt), HalvorenError);
  EXPECT_THROW(w.create_new_address(false), HalvorenError);
  EXPECT_THROW(w.export_private_key(test_address(1), std::nullopt), HalvorenError);
}

TEST(ImportedWallet, DeletingAnAddressKeepsSharedTransactions) {
  TempDir dir;
  auto config = std::make_shared<TestConfig>();
  auto created = restore_wallet_from_text(wif_of(1) + " " + wif_of(2) + " " + wif_of(3), dir.path() / "del", config, "",
                                          std::nullopt, false);
  auto &w = *created.wallet;
  const std::string a1 = address_of_key(1), a2 = address_of_key(2), a3 = address_of_key(3);
  // shared pays a1 and a2; alone pays only a1.
  auto shared = make_funding_tx({{a1, 1000}, {a2, 2000}}, 1);
  auto alone = make_funding_tx({{a1, 3000}}, 2);
  deliver(w, shared, 0);
  deliver(w, alone, 0);
  w.set_label(a1, "first");
  // Deleting a1 drops the transaction that touches only a1, and its label too. shared stays
  // because a2 still owns an output in it.
  w.delete_address(a1);
  EXPECT_FALSE(w.is_mine(a1));
  EXPECT_NE(w.db().get_transaction(*shared->txid()), nullptr);
  EXPECT_EQ(w.db().get_transaction(*alone->txid()), nullptr);
  EXPECT_EQ(w.get_label(a1), "");
  // What is left is a2's 2000 from shared; a1's 1000 and 3000 no longer count.
  EXPECT_EQ(w.get_balance().total(), 2000);
  // The key went with its only address.
  auto *ks = dynamic_cast<Imported_KeyStore *>(w.get_keystore());
  ASSERT_NE(ks, nullptr);
  // Three keys less the one behind a1.
  EXPECT_EQ(ks->keypairs().size(), 2u);
  w.delete_address(a2);
  // Catches the exception to check its exact text, which EXPECT_THROW cannot do.
  try {
    w.delete_address(a3);
    FAIL() << "deleted the last address";
  } catch (const HalvorenError &e) {
    EXPECT_STREQ(e.what(), "cannot delete last remaining address from wallet");
  }
  EXPECT_TRUE(w.is_mine(a3));
}

TEST(ImportedWallet, NothingImportableIsRefused) {
  TempDir dir;
  auto config = std::make_shared<TestConfig>();
  EXPECT_THROW(restore_wallet_from_text("neither keys nor addresses", dir.path() / "x", config), HalvorenError);
  // A failed restore leaves nothing at the wallet path.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));
}

}  // namespace
}  // namespace halvoren::testing
