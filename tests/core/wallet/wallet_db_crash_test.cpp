// Saving a wallet document: a process killed in the middle of saves leaves a file that
// loads as one of the saved versions; a failure just before the rename leaves the old
// file; every file the wallet writes is owner-only whatever the umask.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/foundations/atomic_file.h"
#include "core/wallet/wallet_db.h"
#include "core/wallet/wallet_storage.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace halvoren {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::slurp;

constexpr const char *kPassword = "crash-test";

// Version `n` of the document: its counter and a payload that depends on it, large
// enough that a save takes a while.
void make_version(WalletDB &db, int n) {
  db.put("counter", json::Value(n));
  json::Array payload;
  for (int i = 0; i < 2000; ++i) payload.push_back(std::string(60, static_cast<char>('a' + (n + i) % 26)));
  db.put("payload", json::Value(std::move(payload)));
}

std::string dump_of_version(int n) {
  WalletDB db("", false);
  make_version(db, n);
  return db.dump();
}

std::unique_ptr<WalletStorage> open_storage(const fs::path &path, bool encrypted) {
  auto storage = std::make_unique<WalletStorage>(path);
  if (encrypted) {
    if (storage->file_exists()) {
      storage->decrypt(kPassword);
    } else {
      storage->set_password(kPassword, StorageEncryptionVersion::USER_PASSWORD);
    }
  }
  return storage;
}

// Saves versions 1, 2, ... of the wallet at `path` until killed, writing each finished
// version's number to `report`. Runs in a child process; never returns.
[[noreturn]] void save_until_killed(const fs::path &path, bool encrypted, int report) {
  try {
    auto storage = open_storage(path, encrypted);
    WalletDB db(storage->read(), false);
    for (int n = 1; n <= 100000; ++n) {
      make_version(db, n);
      db.write(*storage);
      if (::write(report, &n, sizeof n) != sizeof n) _exit(3);
    }
  } catch (...) {
    _exit(2);
  }
  _exit(0);
}

TEST(WalletDBCrash, KilledInTheMiddleOfSavesLeavesASavedVersion) {
  for (bool encrypted : {false, true}) {
    // Kills at different moments of a save.
    for (int delay_us : {0, 150, 700, 1900, 4300}) {
      testing::TempDir dir;
      const fs::path path = dir.path() / "wallet";
      {
        auto storage = open_storage(path, encrypted);
        WalletDB db("", false);
        make_version(db, 0);
        db.write(*storage);
      }
      int pipe_fds[2];
      ASSERT_EQ(::pipe(pipe_fds), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(pipe_fds[0]);
        save_until_killed(path, encrypted, pipe_fds[1]);
      }
      ::close(pipe_fds[1]);
      // Wait for a few saves, then kill it somewhere inside a later one.
      int last = 0;
      for (int reports = 0; reports < 3; ++reports) {
        ASSERT_EQ(::read(pipe_fds[0], &last, sizeof last), static_cast<ssize_t>(sizeof last)) << "child stopped";
      }
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      ::kill(child, SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;
      int n = 0;
      while (::read(pipe_fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) last = n;
      ::close(pipe_fds[0]);

      auto storage = open_storage(path, encrypted);
      WalletDB db(storage->read(), false);
      const json::Value counter = db.get("counter");
      ASSERT_TRUE(counter.is_int()) << db.dump().substr(0, 200);
      // The last reported save, or the one after it that completed its rename.
      EXPECT_GE(counter.as_int(), last) << encrypted << " " << delay_us;
      EXPECT_LE(counter.as_int(), last + 1) << encrypted << " " << delay_us;
      EXPECT_EQ(db.dump(), dump_of_version(static_cast<int>(counter.as_int()))) << encrypted << " " << delay_us;
      EXPECT_EQ(file_mode(path), 0600u);
    }
  }
}

// Removes the hook however the test ends.
struct BeforeRenameHook {
  explicit BeforeRenameHook(std::function<void(const fs::path &)> hook) {
    test_hooks::set_before_rename_hook(std::move(hook));
  }
  ~BeforeRenameHook() { test_hooks::set_before_rename_hook({}); }
};

TEST(WalletDBCrash, FailureJustBeforeTheRenameKeepsTheOldFile) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "wallet";
  WalletStorage storage(path);
  WalletDB db("", false);
  make_version(db, 1);
  db.write(storage);
  const std::string old_text = slurp(path);

  make_version(db, 2);
  {
    BeforeRenameHook failing([](const fs::path &) { throw std::runtime_error("disk pulled out"); });
    EXPECT_THROW(db.write(storage), std::runtime_error);
  }
  EXPECT_EQ(slurp(path), old_text);
  EXPECT_TRUE(db.modified());  // still to be saved
  // Nothing but the wallet (and its lock) is left in the folder.
  for (const auto &entry : fs::directory_iterator(dir.path()))
    EXPECT_TRUE(entry.path() == path || entry.path().extension() == ".lock") << entry.path();

  db.write(storage);
  EXPECT_FALSE(db.modified());
  EXPECT_EQ(WalletDB(slurp(path), false).dump(), dump_of_version(2));
}

// Sets the process umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(WalletDBCrash, WalletFilesAreOwnerOnlyWhateverTheUmask) {
  ScopedUmask permissive(0);
  testing::TempDir dir;
  const fs::path path = dir.path() / "wallet";
  WalletStorage storage(path);
  WalletDB db("", false);
  db.write(storage);
  EXPECT_EQ(file_mode(path), 0600u) << "create";

  make_version(db, 1);
  db.write(storage);
  EXPECT_EQ(file_mode(path), 0600u) << "save";

  storage.set_password("new password", StorageEncryptionVersion::USER_PASSWORD);
  db.set_modified(true);
  db.write(storage);
  EXPECT_EQ(file_mode(path), 0600u) << "password change";
  EXPECT_TRUE(WalletStorage(path).is_encrypted());

  const auto backup = storage.backup_old_version();
  ASSERT_TRUE(backup);
  EXPECT_EQ(file_mode(*backup), 0600u) << "backup";
  EXPECT_EQ(slurp(*backup), slurp(path));
}

}  // namespace
}  // namespace halvoren
