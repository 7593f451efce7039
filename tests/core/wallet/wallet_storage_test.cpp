#include "core/wallet/wallet_storage.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "core/foundations/base64.h"
#include "core/foundations/bytes.h"
#include "core/foundations/ecies.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace halvoren {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::slurp;

class WalletStorageTest : public ::testing::Test {
 protected:
  fs::path wallet() const { return dir_.path() / "default_wallet"; }
  testing::TempDir dir_;
};

TEST_F(WalletStorageTest, PlainFileRoundTripAndModes) {
  {
    WalletStorage s(wallet());
    EXPECT_FALSE(s.file_exists());
    EXPECT_FALSE(s.is_encrypted());
    s.write("{\n    \"seed_version\": 33\n}");
    EXPECT_TRUE(s.file_exists());
  }
  EXPECT_EQ(file_mode(wallet()), 0600u);
  EXPECT_EQ(slurp(wallet()), "{\n    \"seed_version\": 33\n}");
  // An existing file keeps its permission bits across rewrites.
  fs::permissions(wallet(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                  fs::perm_options::replace);
  WalletStorage again(wallet());
  EXPECT_EQ(again.read(), "{\n    \"seed_version\": 33\n}");
  again.write("{}");
  EXPECT_EQ(file_mode(wallet()), 0640u);
}

TEST_F(WalletStorageTest, EncryptedFileNeedsThePassword) {
  {
    WalletStorage s(wallet());
    s.set_password("hunter2", StorageEncryptionVersion::USER_PASSWORD);
    s.write("{\"secret\": 1}");
  }
  std::string raw = slurp(wallet());
  EXPECT_EQ(raw.rfind("QklFMQ", 0), 0u);  // one Base64 line starting with "BIE1"
  EXPECT_EQ(raw.find('\n'), std::string::npos);
  EXPECT_EQ(file_mode(wallet()), 0600u);

  WalletStorage s(wallet());
  EXPECT_TRUE(s.is_encrypted_with_user_pw());
  EXPECT_FALSE(s.is_past_initial_decryption());
  EXPECT_EQ(s.read(), "");
  EXPECT_THROW(s.decrypt("wrong"), InvalidPassword);
  EXPECT_FALSE(s.is_past_initial_decryption());  // may be tried again
  s.decrypt("hunter2");
  s.decrypt("anything");  // already decrypted: nothing happens
  EXPECT_EQ(s.read(), "{\"secret\": 1}");
  EXPECT_NO_THROW(s.check_password("hunter2"));
  EXPECT_THROW(s.check_password("hunter3"), InvalidPassword);

  // Removing the password writes plain JSON again.
  s.set_password(std::nullopt);
  s.write("{\"secret\": 2}");
  EXPECT_EQ(slurp(wallet()), "{\"secret\": 2}");
  WalletStorage plain(wallet());
  EXPECT_FALSE(plain.is_encrypted());
  EXPECT_EQ(plain.read(), "{\"secret\": 2}");
}

TEST_F(WalletStorageTest, DetectionAndDeviceEncryption) {
  // Valid Base64 that is not an envelope is plain text.
  testing::put(wallet(), "QUJDREVGRw==");
  EXPECT_FALSE(WalletStorage(wallet()).is_encrypted());

  WalletStorage s(wallet());
  s.set_password("02" + std::string(64, 'a'), StorageEncryptionVersion::XPUB_PASSWORD);
  s.write("{}");
  EXPECT_EQ(slurp(wallet()).rfind("QklFMg", 0), 0u);  // "BIE2"
  WalletStorage device(wallet());
  EXPECT_TRUE(device.is_encrypted_with_hw_device());
  EXPECT_THROW(device.set_password("x"), WalletFileException);  // not decrypted yet
  device.decrypt("02" + std::string(64, 'a'));
  EXPECT_EQ(device.read(), "{}");
  EXPECT_EQ(get_derivation_used_for_hw_device_encryption(), "m/4735308'/1112098098'");
}

TEST_F(WalletStorageTest, TamperedAndTruncatedFilesAreRefused) {
  {
    WalletStorage s(wallet());
    s.set_password("pw", StorageEncryptionVersion::USER_PASSWORD);
    s.write(std::string(2000, 'x'));
  }
  std::string good = slurp(wallet());
  Bytes envelope = *base64_decode(good);
  for (size_t i = 4; i < envelope.size(); i += 37) {
    Bytes bad = envelope;
    bad[i] ^= 0x01;
    testing::put(wallet(), base64_encode(bad));
    WalletStorage s(wallet());
    EXPECT_THROW(s.decrypt("pw"), std::exception) << i;
    EXPECT_FALSE(s.is_past_initial_decryption());
  }
  testing::put(wallet(), base64_encode(Bytes(envelope.begin(), envelope.begin() + 40)));
  WalletStorage short_file(wallet());
  EXPECT_THROW(short_file.decrypt("pw"), std::exception);
}

TEST_F(WalletStorageTest, NeverOverwritesAFileThatAppearedAndBacksUpOnce) {
  WalletStorage s(wallet());
  testing::put(wallet(), "someone else's wallet");
  EXPECT_THROW(s.write("{}"), WalletFileException);
  EXPECT_EQ(slurp(wallet()), "someone else's wallet");

  WalletStorage existing(wallet());
  std::time_t before = std::time(nullptr);
  auto backup = existing.backup_old_version();
  ASSERT_TRUE(backup);
  EXPECT_EQ(slurp(*backup), "someone else's wallet");
  EXPECT_NE(existing.backup_message().find("Backup copy of old wallet version placed at:"), std::string::npos);
  // A second backup within the same second is not made; one in a later second is.
  auto second = existing.backup_old_version();
  if (std::time(nullptr) == before) {
    EXPECT_FALSE(second.has_value());
  } else if (second) {
    EXPECT_NE(*second, *backup);
  }
}

TEST_F(WalletStorageTest, TwoWritersOfOneWalletAreRefused) {
  WalletStorage first(wallet());
  first.write("{\"a\": 1}");
  {
    WalletStorage second(wallet());  // reading is fine
    EXPECT_EQ(second.read(), "{\"a\": 1}");
    EXPECT_THROW(second.write("{\"a\": 2}"), WalletFileBusy);
  }
  EXPECT_EQ(slurp(wallet()), "{\"a\": 1}");
  first.write("{\"a\": 3}");
  EXPECT_EQ(slurp(wallet()), "{\"a\": 3}");
}

}  // namespace
}  // namespace halvoren
