// Restoring from every kind of text gives the first address the keys themselves derive.
#include <gtest/gtest.h>

#include "core/foundations/address.h"
#include "core/foundations/hash.h"
#include "core/foundations/ecc.h"
#include "core/foundations/wif.h"
#include "core/keys/bip32.h"
#include "core/keys/mnemonic.h"
#include "wallet_test_support.h"

namespace halvoren::testing {
namespace {

// Published BIP32 test vector 1: the master keys and the account m/0'/1.
const char *kVectorXprv =
    "xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHi";
const char *kVectorXpub =
    "xpub6ASuArnXKPbfEwhqN6e3mwBcDTgzisQN1wXN9BJcM47sSikHjJf3UFHKkNAWbWMiGj7Wf5uMash7SyYq527Hqck2AxYysAA7xmALppuCkwQ";
const char *kOldSeedHex = "0123456789abcdef0123456789abcdef";

std::string first_address_of_xkey(const std::string &xkey) {
  return public_key_to_p2pkh(BIP32Node::from_xkey(xkey).subkey_at_public_derivation(Bip32Path{0, 0}).pubkey_bytes());
}

std::string first_address_of_seed(const std::string &seed, const std::string &passphrase) {
  return first_address_of_xkey(BIP32Node::from_rootseed(Mnemonic::mnemonic_to_seed(seed, passphrase)).to_xpub());
}

TEST(RestoreWallet, EveryKindOfTextGivesItsFirstAddress) {
  const std::string seed = standard_seed(40);
  std::string old_words;
  for (const auto &w : mn_encode(kOldSeedHex)) old_words += w + " ";
  const std::string old_first =
      public_key_to_p2pkh(from_old_mpk(Old_KeyStore::mpk_from_seed(kOldSeedHex))->derive_pubkey(0, 0));
  const Bytes key = sha256("restore key");
  struct Case {
    std::string name, text, passphrase, first;
    bool watching;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"standard seed", seed, "", first_address_of_seed(seed, ""), false, "standard"},
      {"standard seed with extension", "  " + seed + "\n", "ext", first_address_of_seed(seed, "ext"), false, "standard"},
      {"old seed as hex", kOldSeedHex, "", old_first, false, "standard"},
      {"old seed as words", old_words, "", old_first, false, "standard"},
      {"xprv", kVectorXprv, "", first_address_of_xkey(kVectorXprv), false, "standard"},
      {"xpub", kVectorXpub, "", first_address_of_xkey(kVectorXpub), true, "standard"},
      {"old master public key", Old_KeyStore::mpk_from_seed(kOldSeedHex), "", old_first, true, "standard"},
      {"private key", serialize_privkey(key, true, "p2pkh", true), "",
       public_key_to_p2pkh(ECPrivkey(key).get_public_key_bytes(true)), false, "imported"},
      {"address", test_address(4), "", test_address(4), true, "imported"},
  };
  auto config = std::make_shared<TestConfig>();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto restored = restore_wallet_from_text(c.text, dir.path() / "w", config, c.passphrase, std::nullopt, false);
    EXPECT_EQ(restored.wallet->get_receiving_addresses().at(0), c.first);
    EXPECT_EQ(restored.wallet->is_watching_only(), c.watching);
    EXPECT_EQ(restored.wallet->wallet_type(), c.type);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "w"));
    EXPECT_EQ(restored.msg.rfind("This wallet was restored offline.", 0), 0u);
  }
}

TEST(RestoreWallet, UnrecognisedTextAndGapLimit) {
  auto config = std::make_shared<TestConfig>();
  TempDir dir;
  try {
    restore_wallet_from_text("twelve words that are not any seed at all here", dir.path() / "w", config);
    FAIL();
  } catch (const HalvorenError &e) {
    EXPECT_STREQ(e.what(), "Seed or key not recognized");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "w"));
  auto restored = restore_wallet_from_text(kVectorXpub, dir.path() / "g", config, "", std::nullopt, false, 7);
  EXPECT_EQ(restored.wallet->get_receiving_addresses().size(), 7u);
}

}  // namespace
}  // namespace halvoren::testing
