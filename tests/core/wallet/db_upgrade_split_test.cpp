// Split of old multi-account files: the documents, and the new files written beside the
// old one with its encryption.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "core/foundations/wif.h"
#include "core/keys/keystore.h"
#include "core/wallet/db_upgrade.h"
#include "core/wallet/wallet_storage.h"
#include "db_upgrade_test_keys.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace halvoren {
namespace {

namespace fs = std::filesystem;
using upgrade_test::doc_of;
using upgrade_test::fill;
using upgrade_test::p2pkh_at;

// Account nodes 0 to 2 sit below master 6 at their account derivations. The file gives private
// keys only for accounts 0 and 1, and marks account 2 as pending.
std::map<std::string, std::string> split_values() {
  std::map<std::string, std::string> v;
  for (int n = 0; n < 3; ++n) {
    BIP32Node account = upgrade_test::master_node(6).subkey_at_private_derivation(bip44_derivation(n));
    std::string s = std::to_string(n);
    v["APUB" + s] = account.to_xpub();
    v["APRV" + s] = account.to_xprv();
    v["AR0_" + s] = p2pkh_at(account, 0, 0);
    v["BIP44_" + s] = bip44_derivation(n);
  }
  // Seed of the old-scheme file. Its master public key is all the deterministic split file needs
  // besides the seed.
  std::string mpk = Old_KeyStore::mpk_from_seed("00112233445566778899aabbccddeeff");
  v["MPK"] = mpk;
  // One compressed imported key whose bytes are all 0x31. It is the /x account of the old file.
  Bytes secret(32, 0x31);
  v["PUB"] = ECPrivkey(secret).get_public_key_hex(true);
  v["WIF"] = serialize_privkey(secret, true, "p2pkh", true);
  v["KEYADDR"] = public_key_to_p2pkh(bfh(v["PUB"]));
  v["EMPTY"] = R"("spent_outpoints": {}, "prevouts_by_scripthash": {})";
  return v;
}

// Account 2 is marked pending and has only a public key, so it must produce no split document.
// Labels of account 0 are file-wide and are expected in every split.
const char kBip44File[] = R"({"seed_version": 11, "wallet_type": "bip44", "use_encryption": false,
    "master_public_keys": {"x/0'": "${APUB0}", "x/1'": "${APUB1}", "x/2'": "${APUB2}"},
    "master_private_keys": {"x/0'": "${APRV0}", "x/1'": "${APRV1}"},
    "accounts": {"0": {"receiving": ["${AR0_0}"], "change": []}, "1": {"receiving": ["${AR0_1}"], "change": []},
                 "2": {"pending": true}},
    "labels": {"${AR0_0}": "zero"}})";

// An old wallet can only be split when its accounts are exactly "0" and "/x". The Refusals test
// shows any other shape of an old file is rejected.
const char kOldFile[] = R"({"seed_version": 4, "wallet_type": "old", "use_encryption": false,
    "master_public_key": "${MPK}", "seed": "00112233445566778899aabbccddeeff",
    "accounts": {"0": {"0": [], "1": []}, "/x": {"imported": {"${KEYADDR}": ["${PUB}", "${WIF}"]}}},
    "labels": {"${KEYADDR}": "paper"}})";

TEST(SplitAccounts, OneUpgradedDocumentPerAccount) {
  auto v = split_values();
  struct Case {
    const char *name;
    std::string file;
    // Pairs in the order split_accounts_documents returns them. The suffix is what
    // write_split_wallets appends after a dot to the file name.
    std::vector<std::pair<std::string, std::string>> expected;  // (suffix, document)
  } cases[] = {
      {"bip44: one file per account that is not pending, each with its own key pair",
       kBip44File,
       {{"0", R"({"seed_version": 33, "wallet_type": "standard", "use_encryption": false,
                  "keystore": {"type": "bip32", "xpub": "${APUB0}", "xprv": "${APRV0}", "derivation": null,
                               "root_fingerprint": null},
                  "labels": {"${AR0_0}": "zero"}, ${EMPTY}})"},
        {"1", R"({"seed_version": 33, "wallet_type": "standard", "use_encryption": false,
                  "keystore": {"type": "bip32", "xpub": "${APUB1}", "xprv": "${APRV1}", "derivation": null,
                               "root_fingerprint": null},
                  "labels": {"${AR0_0}": "zero"}, ${EMPTY}})"}}},
      {"hardware: each account keeps the derivation of its number",
       R"({"seed_version": 11, "wallet_type": "trezor",
           "master_public_keys": {"x/0'": "${APUB0}", "x/1'": "${APUB1}"},
           "accounts": {"0": {"receiving": []}, "1": {"receiving": []}}})",
       {{"0", R"({"seed_version": 33, "wallet_type": "standard",
                  "keystore": {"type": "hardware", "hw_type": "trezor", "xpub": "${APUB0}", "derivation": "${BIP44_0}",
                               "root_fingerprint": null}, ${EMPTY}})"},
        {"1", R"({"seed_version": 33, "wallet_type": "standard",
                  "keystore": {"type": "hardware", "hw_type": "trezor", "xpub": "${APUB1}", "derivation": "${BIP44_1}",
                               "root_fingerprint": null}, ${EMPTY}})"}}},
      {"old: the seed account and the imported keys part",
       kOldFile,
       {{"deterministic", R"({"seed_version": 33, "wallet_type": "standard", "use_encryption": false,
                              "keystore": {"type": "old", "seed": "00112233445566778899aabbccddeeff", "mpk": "${MPK}"},
                              "labels": {"${KEYADDR}": "paper"}, ${EMPTY}})"},
        {"imported", R"({"seed_version": 33, "wallet_type": "imported", "use_encryption": false,
                         "keystore": {"type": "imported", "keypairs": {"${PUB}": "${WIF}"}},
                         "addresses": {"${KEYADDR}": {"pubkey": "${PUB}", "redeem_script": null, "type": "p2pkh"}},
                         "labels": {"${KEYADDR}": "paper"}, ${EMPTY}})"}}},
  };
  for (const auto &c : cases) {
    json::Object doc = doc_of(fill(c.file, v));
    ASSERT_TRUE(requires_split(doc)) << c.name;
    // Software accounts get a null derivation, while hardware accounts get the derivation of their
    // own account number, as the expected texts show.
    std::vector<SplitDocument> split = split_accounts_documents(doc);
    ASSERT_EQ(split.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < split.size(); ++i) {
      EXPECT_EQ(split[i].suffix, c.expected[i].first) << c.name;
      EXPECT_EQ(json::Value(split[i].document), json::parse(fill(c.expected[i].second, v)))
          << c.name << " " << split[i].suffix << "\n got: " << json::dump(json::Value(split[i].document));
    }
  }
  // A document with a single account gives no split documents at all.
  EXPECT_TRUE(split_accounts_documents(doc_of(R"({"accounts": {"0": {}}})")).empty());
}

// Guards against pairing account n's xpub with another account's xprv, or against swapping
// accounts.
TEST(SplitAccounts, SplitKeystoresPairEachAccountsKeys) {
  auto v = split_values();
  std::vector<SplitDocument> split = split_accounts_documents(doc_of(fill(kBip44File, v)));
  ASSERT_EQ(split.size(), 2u);
  for (size_t n = 0; n < split.size(); ++n) {
    auto ks = load_keystore(split[n].document, "keystore");
    auto *bip32 = dynamic_cast<BIP32_KeyStore *>(ks.get());
    ASSERT_TRUE(bip32);
    // Loading with no password and checking it, because the file is unencrypted.
    bip32->check_password(std::nullopt);  // the xprv belongs to the xpub
    // Receiving key 0 of split n must give the address of account n, in the same order the split
    // was written.
    EXPECT_EQ(public_key_to_p2pkh(bip32->derive_pubkey(0, 0)), v.at("AR0_" + std::to_string(n)));
  }
}

// Exact refusal texts of the split. Standard and multisig wallets with several accounts cannot be
// split at all. An account name that is too large to be an account number is refused the same way
// as a non-numeric name.
TEST(SplitAccounts, Refusals) {
  auto v = split_values();
  struct Case {
    std::string doc;
    std::string error;
  } cases[] = {
      {R"({"wallet_type": "standard", "accounts": {"0": {}, "1": {}}})",
       "This wallet has multiple accounts and must be split"},
      {R"({"wallet_type": "2of3", "accounts": {"0": {}, "1": {}}})", "This wallet has multiple accounts and must be split"},
      {R"({"wallet_type": "old", "accounts": {"0": {}, "1": {}}})",
       "Malformed wallet file: an old wallet with several accounts must have exactly the accounts 0 and /x"},
      {R"({"wallet_type": "bip44", "master_public_keys": {}, "accounts": {"/x": {}, "0": {}}})",
       "Malformed wallet file: account /x is not an account number"},
      {R"({"wallet_type": "bip44", "master_public_keys": {}, "accounts": {"99999999999": {}, "0": {}}})",
       "Malformed wallet file: account 99999999999 is not an account number"},
      {R"({"wallet_type": "ledger", "master_public_keys": {"x/0'": "a"}, "accounts": {"0": {}, "1": {}}})",
       "Malformed wallet file: missing master public key x/1'"},
      {R"({"wallet_type": "bip44", "master_public_keys": {}, "accounts": {"0": 5, "1": {}}})",
       "Malformed wallet file: account 0 is not a map"},
      {R"({"wallet_type": "bip44", "accounts": [1, 2]})", "Malformed wallet file: \"accounts\" is not a map"},
  };
  // Each case must throw WalletFileException with exactly this text. Other exception types are not
  // caught and fail the test.
  for (const auto &c : cases) {
    try {
      split_accounts_documents(doc_of(c.doc));
      ADD_FAILURE() << "accepted: " << c.doc;
    } catch (const WalletFileException &e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.doc;
    }
  }
}

// ---- files

class SplitFiles : public ::testing::Test {
 protected:
  // Split files are expected next to this path, named "wallet." followed by the suffix.
  fs::path root() const { return dir_.path() / "wallet"; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // Directory order is unspecified, so names are sorted before being compared with a fixed list.
    for (const auto &e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  testing::TempDir dir_;
};

TEST_F(SplitFiles, NewFilesCarryTheSourcesEncryption) {
  auto v = split_values();
  struct Case {
    const char *password;  // nullptr: plain
    StorageEncryptionVersion version;
    const char *prefix;  // Base64 of the envelope magic, or the start of JSON
  } cases[] = {
      {nullptr, StorageEncryptionVersion::PLAINTEXT, "{"},
      {"hunter2", StorageEncryptionVersion::USER_PASSWORD, "QklFMQ"},
      {"device key text", StorageEncryptionVersion::XPUB_PASSWORD, "QklFMg"},
  };
  // Both a software multi-account file and an old file with imported keys are written under each
  // of the three encryption modes.
  for (const char *file : {kBip44File, kOldFile}) {
    json::Object doc = doc_of(fill(file, v));
    std::vector<SplitDocument> expected = split_accounts_documents(doc);
    ASSERT_EQ(expected.size(), 2u);
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.prefix) + " " + expected[0].suffix);
      // Leftover split files from the previous case would make write_split_wallets refuse, because
      // an existing target stops the whole write.
      fs::remove_all(dir_.path());
      fs::create_directories(dir_.path());
      {
        // The inner scope ends this storage before the same path is opened again as the source.
        WalletStorage original(root());
        if (c.password) original.set_password(c.password, c.version);
        original.write(json::dump(json::Value(doc)));
      }
      WalletStorage source(root());
      // The source must be decrypted before splitting; AnUndecryptedSourceIsRefused shows a locked
      // source is refused.
      if (c.password) source.decrypt(c.password);
      // Splits doc and writes each part beside root with the source's encryption. It returns the
      // written paths in split order.
      std::vector<fs::path> paths = write_split_wallets(doc, source, root());
      ASSERT_EQ(paths.size(), expected.size());
      for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(paths[i], fs::path(root().string() + "." + expected[i].suffix));
        // Split files are readable and writable by the owner only.
        EXPECT_EQ(testing::file_mode(paths[i]), 0600u);
        // rfind with position 0 is a starts-with test: "{" for plain files, or the envelope prefix
        // for encrypted ones.
        EXPECT_EQ(testing::slurp(paths[i]).rfind(c.prefix, 0), 0u);
        WalletStorage written(paths[i]);
        EXPECT_EQ(written.get_encryption_version(), c.version);
        if (c.password) {
          // A wrong password must fail, so the new file is really locked with the source's
          // password rather than merely marked as encrypted.
          EXPECT_THROW(written.decrypt("wrong"), InvalidPassword);
          written.decrypt(c.password);
        }
        EXPECT_EQ(json::parse(written.read()), json::Value(expected[i].document));
      }
    }
  }
}

// Target ".1" already exists, so nothing may be written: not ".1", not ".0" that comes before it,
// and the error must name the taken path.
TEST_F(SplitFiles, AnExistingTargetStopsEverything) {
  auto v = split_values();
  json::Object doc = doc_of(fill(kBip44File, v));
  WalletStorage source(root());
  source.write(json::dump(json::Value(doc)));
  fs::path taken = root().string() + ".1";
  testing::put(taken, "someone else's wallet");
  try {
    write_split_wallets(doc, source, root());
    ADD_FAILURE() << "overwrote " << taken;
  } catch (const WalletFileException &e) {
    EXPECT_NE(std::string(e.what()).find(taken.string()), std::string::npos) << e.what();
  }
  EXPECT_EQ(testing::slurp(taken), "someone else's wallet");
  EXPECT_FALSE(fs::exists(root().string() + ".0"));
  // The lock file comes from opening the source storage. Apart from it, only the source and the
  // pre-existing file remain.
  EXPECT_EQ(names(), (std::vector<std::string>{"wallet", "wallet.1", "wallet.lock"}));
}

// The source is encrypted but never decrypted, so its key is not available to copy. The split is
// refused before any new file is created.
TEST_F(SplitFiles, AnUndecryptedSourceIsRefused) {
  auto v = split_values();
  json::Object doc = doc_of(fill(kOldFile, v));
  {
    WalletStorage original(root());
    original.set_password("pw", StorageEncryptionVersion::USER_PASSWORD);
    original.write(json::dump(json::Value(doc)));
  }
  WalletStorage source(root());
  EXPECT_THROW(write_split_wallets(doc, source, root()), WalletFileException);
  EXPECT_EQ(names(), (std::vector<std::string>{"wallet", "wallet.lock"}));
}

// copy_encryption_from refuses a storage that is still locked. Once the source is decrypted, the
// copy takes its key and its version (hardware-device kind here), so the password reopens the
// copy.
TEST_F(SplitFiles, CopyEncryptionTakesKeyAndVersion) {
  {
    WalletStorage original(root());
    original.set_password("pw", StorageEncryptionVersion::XPUB_PASSWORD);
    original.write("{}");
  }
  WalletStorage locked(root());
  WalletStorage copy(dir_.path() / "copy");
  EXPECT_THROW(copy.copy_encryption_from(locked), WalletFileException);
  locked.decrypt("pw");
  copy.copy_encryption_from(locked);
  EXPECT_TRUE(copy.is_encrypted_with_hw_device());
  copy.write("{\"a\": 1}");
  WalletStorage reread(dir_.path() / "copy");
  reread.check_password("pw");
  EXPECT_EQ(reread.read(), "{\"a\": 1}");
  // Copying from a plain storage makes the copy plain again.
  WalletStorage plain(dir_.path() / "plain");
  copy.copy_encryption_from(plain);
  EXPECT_FALSE(copy.is_encrypted());
  copy.write("{}");
  // After copying from a plain storage, the file holds exactly the written text.
  EXPECT_EQ(testing::slurp(dir_.path() / "copy"), "{}");
}

}  // namespace
}  // namespace halvoren
