// Passwords and file encryption: setting, changing, removing, refusing a wrong old
// password without changing anything, and never overwriting an existing file.
#include <gtest/gtest.h>

#include "core/foundations/base64.h"
#include "core/keys/keystore.h"
#include "core/keys/mnemonic.h"
#include "support/test_files.h"
#include "wallet_test_support.h"

namespace halvoren::testing {
namespace {

// Reads a wallet file back as the program does at start.
std::unique_ptr<Abstract_Wallet> reopen(const std::filesystem::path &path, const Password &password,
                                        std::shared_ptr<const WalletConfigView> config) {
  // Opening mirrors startup: an encrypted file is decrypted before anything is parsed, and a
  // missing password is tried as the empty string, so a wrong password throws InvalidPassword here
  // before any WalletDB or wallet is built.
  auto storage = std::make_shared<WalletStorage>(path);
  if (storage->is_encrypted()) storage->decrypt(password.value_or(""));
  auto db = std::make_shared<WalletDB>(storage->read(), false);
  return Wallet(db, storage, std::move(config));
}

// Each test starts from a freshly created wallet with password "pw1" at path_; dir_ is declared
// before path_ because members are initialised in declaration order, and path_ needs the temporary
// directory to exist.
class WalletPasswords : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first test below confirms that this call leaves both the keystore and the file
    // encrypted, and that the returned seed is a new-style seed.
    auto created = create_new_wallet(path_, config_, "", "pw1", true);
    wallet_ = std::move(created.wallet);
    seed_ = created.seed;
  }
  TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "wallet";
  std::shared_ptr<TestConfig> config_ = std::make_shared<TestConfig>();
  std::unique_ptr<Abstract_Wallet> wallet_;
  std::string seed_;
};

TEST_F(WalletPasswords, NewWalletIsEncryptedAndReadsBack) {
  EXPECT_TRUE(is_new_seed(seed_));
  EXPECT_TRUE(wallet_->has_password());
  EXPECT_TRUE(wallet_->has_keystore_encryption());
  EXPECT_TRUE(wallet_->has_storage_encryption());
  // Only the permission bits are compared: the wallet file must be readable and writable by its
  // owner alone.
  EXPECT_EQ(file_mode(path_) & 0777, 0600u);
  const std::string text = slurp(path_);
  // A plain wallet file holds the text "keystore" (the plain-JSON case in ChangeAndRemove finds
  // it), so its absence shows the whole body is ciphertext.
  EXPECT_EQ(text.find("keystore"), std::string::npos);  // nothing readable in the file
  auto again = reopen(path_, "pw1", config_);
  EXPECT_EQ(again->get_receiving_addresses(), wallet_->get_receiving_addresses());
  EXPECT_EQ(again->get_seed("pw1"), seed_);
  EXPECT_THROW(reopen(path_, "wrong", config_), InvalidPassword);
}

// A rejected update must leave the file bytes and the stored keystore record exactly as before,
// and the old password must still open everything.
TEST_F(WalletPasswords, WrongOldPasswordChangesNothing) {
  const std::string file_before = slurp(path_);
  const json::Value keystore_before = wallet_->db().get("keystore");
  EXPECT_THROW(wallet_->update_password("wrong", "pw2"), InvalidPassword);
  // With the wallet already encrypted, giving no old password counts as a wrong one and is
  // rejected the same way.
  EXPECT_THROW(wallet_->update_password(std::nullopt, "pw2"), InvalidPassword);
  EXPECT_EQ(slurp(path_), file_before);
  EXPECT_EQ(wallet_->db().get("keystore"), keystore_before);
  EXPECT_NO_THROW(wallet_->check_password("pw1"));
  EXPECT_EQ(wallet_->get_seed("pw1"), seed_);
}

TEST_F(WalletPasswords, ChangeAndRemove) {
  // After the change, the old password fails both on the live wallet and when the file is read
  // back from disk.
  wallet_->update_password("pw1", "pw2");
  EXPECT_NO_THROW(wallet_->check_password("pw2"));
  EXPECT_THROW(wallet_->check_password("pw1"), InvalidPassword);
  EXPECT_EQ(wallet_->get_seed("pw2"), seed_);
  EXPECT_EQ(reopen(path_, "pw2", config_)->get_seed("pw2"), seed_);
  EXPECT_THROW(reopen(path_, "pw1", config_), InvalidPassword);

  // Keystore encryption only: the file becomes plain JSON, the secrets stay encrypted.
  wallet_->update_password("pw2", "pw3", false);
  // Passing false as the last argument drops file encryption while keeping the keystore secrets
  // under the new password.
  EXPECT_FALSE(wallet_->has_storage_encryption());
  EXPECT_TRUE(wallet_->has_keystore_encryption());
  EXPECT_NE(slurp(path_).find("\"keystore\""), std::string::npos);
  // The first 12 characters of the seed do not appear anywhere in the plain file, so the seed is
  // still stored encrypted.
  EXPECT_EQ(slurp(path_).find(seed_.substr(0, 12)), std::string::npos);
  // The file opens without a password, but reading the seed still needs "pw3".
  EXPECT_EQ(reopen(path_, std::nullopt, config_)->get_seed("pw3"), seed_);

  // A new password of nullopt removes it completely, so both the file and the seed are then read
  // without one.
  wallet_->update_password("pw3", std::nullopt);
  EXPECT_FALSE(wallet_->has_password());
  EXPECT_EQ(reopen(path_, std::nullopt, config_)->get_seed(std::nullopt), seed_);
}

// Creating and restoring both refuse an existing path with this exact message; FAIL() is reached
// only if no exception was thrown.
TEST_F(WalletPasswords, CreateAndRestoreNeverReplaceAFile) {
  const std::string before = slurp(path_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (attempt == 0) create_new_wallet(path_, config_, "", "x", true);
      else restore_wallet_from_text(standard_seed(5), path_, config_, "", "x", true);
      FAIL() << "an existing wallet was replaced";
    } catch (const HalvorenError &e) {
      EXPECT_STREQ(e.what(), "Remove the existing wallet first!");
    }
  }
  // Neither attempt touched the existing file, not even partly.
  EXPECT_EQ(slurp(path_), before);
}

// The wallet exists only in memory, and its file appears at the path before the first save; the
// password change has to save and must not overwrite that file.
TEST(WalletCreation, AFileThatAppearsBeforeTheFirstSaveIsKept) {
  TempDir dir;
  auto config = std::make_shared<TestConfig>();
  const auto path = dir.path() / "race";
  auto storage = std::make_shared<WalletStorage>(path);
  auto db = std::make_shared<WalletDB>("", false);
  db->put("keystore", json::Value(from_seed(standard_seed(6), "")->dump()));
  db->put("wallet_type", json::Value("standard"));
  auto wallet = Wallet(db, storage, config);
  put(path, "someone else's file");
  // The failed save throws WalletFileException and leaves both the foreign file and the wallet's
  // unencrypted state unchanged.
  EXPECT_THROW(wallet->update_password(std::nullopt, "pw"), WalletFileException);
  EXPECT_EQ(slurp(path), "someone else's file");
  // The failed change left the wallet as it was.
  EXPECT_FALSE(wallet->has_password());
}


// The file's encryption follows the keystores: the device-derived scheme ("BIE2") for a
// hardware keystore, the user's password ("BIE1") otherwise, multisignature wallets
// with a hardware cosigner included.
TEST(WalletFileEncryption, SchemeFollowsTheKeystores) {
  // The factory registered for this hw_type lets the "hardware" records below load as
  // Hardware_KeyStore.
  register_keystore("trezor", [](const json::Object &r) { return std::make_unique<Hardware_KeyStore>(r); });
  auto config = std::make_shared<TestConfig>();
  auto software = from_seed(standard_seed(90), "");
  const std::string xpub = dynamic_cast<const MasterPublicKeyMixin &>(*software).get_master_public_key();
  // The hardware record reuses the software keystore's xpub, so it has a key to derive from
  // without a device.
  const json::Object hardware{{"type", "hardware"},   {"hw_type", "trezor"}, {"xpub", xpub},
                              {"derivation", "m/44'/5'/0'"}, {"label", "device"}};
  const json::Object cosigner = from_seed(standard_seed(91), "")->dump();
  struct Case {
    std::string name;
    json::Object records;
    StorageEncryptionVersion version;
    std::string magic;
  };
  // The multisig case has a hardware cosigner in x1/, yet it still expects the user-password
  // scheme.
  const Case cases[] = {
      {"software", {{"keystore", software->dump()}, {"wallet_type", "standard"}},
       StorageEncryptionVersion::USER_PASSWORD, "BIE1"},
      {"hardware", {{"keystore", hardware}, {"wallet_type", "standard"}}, StorageEncryptionVersion::XPUB_PASSWORD,
       "BIE2"},
      {"multisig", {{"x1/", hardware}, {"x2/", cosigner}, {"wallet_type", "2of2"}},
       StorageEncryptionVersion::USER_PASSWORD, "BIE1"},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / c.name;
    auto storage = std::make_shared<WalletStorage>(path);
    auto db = std::make_shared<WalletDB>("", false);
    for (const auto &[key, value] : c.records) db->put(key, value);
    auto wallet = Wallet(db, storage, config);
    // The scheme is known before any password is set, from the keystores alone.
    EXPECT_EQ(wallet->get_available_storage_encryption_version(), c.version);
    wallet->update_password(std::nullopt, "device secret", true);
    EXPECT_TRUE(wallet->has_storage_encryption());

    WalletStorage reread(path);
    EXPECT_EQ(reread.get_encryption_version(), c.version);
    // Eight base64 characters decode to six bytes, and the first four must be the scheme's magic.
    auto head = base64_decode(slurp(path).substr(0, 8));
    ASSERT_TRUE(head);
    EXPECT_EQ(Bytes(head->begin(), head->begin() + 4), to_bytes(c.magic));
    // A fresh WalletStorage reports the version from the file and rejects a wrong password before
    // the right one decrypts it.
    EXPECT_THROW(reread.decrypt("wrong"), InvalidPassword);
    reread.decrypt("device secret");
    // A wallet rebuilt from the decrypted content must give the same addresses as the one that
    // wrote the file.
    auto again = Wallet(std::make_shared<WalletDB>(reread.read(), false), std::make_shared<WalletStorage>(path),
                        config);
    EXPECT_EQ(again->get_receiving_addresses(), wallet->get_receiving_addresses());
  }
}

}  // namespace
}  // namespace halvoren::testing
