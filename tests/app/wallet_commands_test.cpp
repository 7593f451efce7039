// Creating, opening, restoring and re-encrypting wallets through the real program.
#include <gtest/gtest.h>

#include "core/wallet/wallet_storage.h"
#include "support/test_files.h"
#include "wallet_cli.h"

namespace halvoren {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;

class WalletCommands : public testing::WalletCli {};

// Both lines exactly as printed on standard output by each command that needs a wallet when no
// file exists at the given or default path.
const char *kNotFound =
    "Error: Wallet file not found.\n"
    "Type 'halvoren-zuno create' to create a new wallet, or provide a path to a wallet with the -w option\n";

// Each case writes its own file, named after the case, so no case sees another's wallet.
TEST_F(WalletCommands, CreateWithAndWithoutEncryption) {
  struct Case {
    const char *name;
    std::vector<std::string> create_args;
    std::string file_begins;      // "{" for a plain file, "QklFMQ" for a BIE1 envelope
    bool open_needs_password;     // getbalance prompts
    std::string wrong_out, wrong_err;  // getseed with a wrong password
  } cases[] = {
      {"plain", {}, "{", false, "", ""},
      {"encrypted", {"-W", "secret"}, "QklFMQ", true, "", "Incorrect password\n"},
      {"keys only", {"-W", "secret", "--encrypt_file", "false"}, "{", false,
       "Error: This password does not decode this wallet.\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (data_dir() / c.name).string();
    std::vector<std::string> args = {"create", "-w", path};
    args.insert(args.end(), c.create_args.begin(), c.create_args.end());
    json::Value created = run_json(args);
    EXPECT_EQ(created.at("path").as_string(), path);
    EXPECT_EQ(created.at("msg").as_string(),
              "Please keep your seed in a safe place; if you lose it, you will not be able to restore your wallet.");
    const std::string seed = created.at("seed").as_string();
    // Twelve words are parted by eleven spaces.
    EXPECT_EQ(std::count(seed.begin(), seed.end(), ' '), 11);
    // The mask drops the file type bits; only the owner may read and write.
    EXPECT_EQ(testing::file_mode(path) & 0777, 0600u);
    // rfind with position 0 is a starts-with check on the file's text.
    EXPECT_EQ(testing::slurp(path).rfind(c.file_begins, 0), 0u);

    // A second create never overwrites the file.
    RunResult again = run({"create", "-w", path});
    // The refusal leaves the file as it was; the lines below still open it with the seed of the
    // first create.
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.err, "Remove the existing wallet first!\n");

    RunResult balance = run({"getbalance", "-w", path});
    if (c.open_needs_password) {
      EXPECT_EQ(balance.exit_code, 1);
      EXPECT_EQ(balance.out, "Error: Password required\n");
      // The password prompt reads the text given on standard input.
      RunResult wrong = run({"getbalance", "-w", path}, "wrong\n");
      EXPECT_EQ(wrong.exit_code, 1);
      EXPECT_NE(wrong.err.find("Incorrect password"), std::string::npos) << wrong.err;
      EXPECT_EQ(run_json({"getbalance", "-w", path}, "secret\n"), json::parse(R"({"confirmed": "0"})"));
    } else {
      EXPECT_EQ(balance.exit_code, 0) << balance.err;
      EXPECT_EQ(json::parse(balance.out), json::parse(R"({"confirmed": "0"})"));
    }
    // Only the plain case was created without -W; both other cases use "secret".
    if (c.create_args.empty()) {
      EXPECT_EQ(run_text({"getseed", "-w", path}), seed);
    } else {
      EXPECT_EQ(run_text({"getseed", "-w", path, "-W", "secret"}), seed);
      RunResult wrong = run({"getseed", "-w", path, "-W", "wrong"});
      EXPECT_EQ(wrong.exit_code, 1);
      // The two encrypted modes fail differently: a fully encrypted file fails on standard error,
      // a keys-only file opens and reports the wrong password on standard output.
      EXPECT_EQ(wrong.out, c.wrong_out);
      EXPECT_EQ(wrong.err, c.wrong_err);
    }
    // A new wallet holds 20 receiving and 10 change addresses.
    EXPECT_EQ(run_json({"listaddresses", "-w", path, "--receiving"}, "secret\n").size(), 20u);
    EXPECT_EQ(run_json({"listaddresses", "-w", path, "--change"}, "secret\n").size(), 10u);
  }
}

TEST_F(WalletCommands, PasswordChangeAddAndRemove) {
  const std::string path = (data_dir() / "w").string();
  const std::string seed = create_wallet({"-w", path, "-W", "old"});

  // Standard input answers three prompts in order: the current password, the new one, and its
  // confirmation.
  EXPECT_EQ(run_json({"password", "-w", path}, "old\nn3w-Secret\nn3w-Secret\n"), json::parse(R"({"password": true})"));
  EXPECT_EQ(run({"getseed", "-w", path, "-W", "old"}).exit_code, 1);
  EXPECT_EQ(run_text({"getseed", "-w", path, "-W", "n3w-Secret"}), seed);
  EXPECT_EQ(testing::slurp(path).rfind("QklFMQ", 0), 0u);  // still encrypted

  // The confirmation differs from the new password; the seed still opening with the previous
  // password shows nothing was changed.
  RunResult mismatch = run({"password", "-w", path}, "n3w-Secret\none\ntwo\n");
  EXPECT_EQ(mismatch.exit_code, 1);
  EXPECT_EQ(mismatch.out, "Error: Passwords do not match.\n");
  EXPECT_EQ(run_text({"getseed", "-w", path, "-W", "n3w-Secret"}), seed);

  // No file of the data directory (configuration, logs) holds the password or the seed.
  ASSERT_EQ(run({"setconfig", "log_to_file", "true"}).exit_code, 0);
  // File logging and -v make a log exist, so that the scan below has logs to search.
  ASSERT_EQ(run({"-v", "getseed", "-w", path, "-W", "n3w-Secret"}).exit_code, 0);
  for (const auto &entry : fs::recursive_directory_iterator(data_dir())) {
    // The wallet file itself is skipped, as it holds the seed in encrypted form.
    if (!entry.is_regular_file() || entry.path() == fs::path(path)) continue;
    const std::string text = testing::slurp(entry.path());
    EXPECT_EQ(text.find("n3w-Secret"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(seed), std::string::npos) << entry.path();
  }

  // An empty new password removes the password and the file encryption.
  EXPECT_EQ(run_json({"password", "-w", path}, "n3w-Secret\n\n\n"), json::parse(R"({"password": false})"));
  EXPECT_EQ(testing::slurp(path).rfind("{", 0), 0u);
  EXPECT_EQ(run_text({"getseed", "-w", path}), seed);
}

TEST_F(WalletCommands, OlderWalletIsUpgradedAfterABackup) {
  create_wallet();
  json::Value doc = json::parse(testing::slurp(default_wallet()));
  // Setting seed_version to 32 makes the file one version older than the 33 the program writes, as
  // checked below.
  doc["seed_version"] = 32;
  const std::string old_text = json::dump(doc);
  testing::put(default_wallet(), old_text);

  RunResult upgraded = run({"getbalance"});
  ASSERT_EQ(upgraded.exit_code, 0) << upgraded.err;
  EXPECT_NE(upgraded.err.find("Backup copy of old wallet version placed at:"), std::string::npos) << upgraded.err;
  std::vector<fs::path> backups;
  // The upgrade's backup must be the only ".back" file next to the wallet, and its text must equal
  // the pre-upgrade file byte for byte.
  for (const auto &entry : fs::directory_iterator(default_wallet().parent_path()))
    if (entry.path().extension() == ".back") backups.push_back(entry.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(testing::slurp(backups[0]), old_text);
  EXPECT_EQ(run_text({"get", "seed_version"}), "33");

  // An unchanged wallet is neither backed up again nor rewritten.
  const std::string current = testing::slurp(default_wallet());
  // The modification time is compared as well, because a rewrite with identical content would
  // change only the time.
  const auto written = fs::last_write_time(default_wallet());
  RunResult again = run({"listaddresses"});
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(testing::slurp(default_wallet()), current);
  EXPECT_EQ(fs::last_write_time(default_wallet()), written);
}

TEST_F(WalletCommands, WalletInUseByAnotherProcessIsReported) {
  create_wallet();
  const std::string address = first_address();
  // The wallet's lock is taken in this test process, so the child program started by run meets it
  // held when setlabel opens the file.
  WalletStorage holder(default_wallet());
  holder.write(holder.read());  // this process now holds the wallet for writing
  RunResult r = run({"setlabel", address, "rent"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "The wallet file is in use by another process: " + default_wallet().string() + "\n");
}

// The first four commands fail for want of a wallet file; the other four are refused because they
// need a daemon.
TEST_F(WalletCommands, MissingWalletAndOfflineRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"getbalance"}, kNotFound},
      {{"listaddresses", "-w", "nowhere"}, kNotFound},
      {{"payto", "XmouEwRSMChnbwaVXPbV7kmXMosGNGvqJa", "1"}, kNotFound},
      {{"signtransaction", "00"}, kNotFound},
      {{"getinfo"}, "This command cannot be run offline\n"},
      {{"get_tx_status", std::string(64, 'a')}, "This command cannot be run offline\n"},
      {{"broadcast", "00"}, "This command cannot be run offline\n"},
      {{"getminacceptablegap"}, "This command cannot be run offline\n"},
  };
  for (const Case &c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args.front();
    EXPECT_EQ(r.out, c.out) << c.args.front();
  }
  // None of the failed commands left a default wallet behind.
  EXPECT_FALSE(fs::exists(default_wallet()));
}

// The original wallet's seed, master public and private keys, first address and its private key
// are each restored into a file of their own, then the restored wallets are compared.
TEST_F(WalletCommands, RestoreFromEachKindOfText) {
  const std::string seed = create_wallet();
  const std::string address = first_address();
  const std::string mpk = run_text({"getmpk"});
  const std::string xprv = run_text({"getmasterprivate"});
  const std::string key = run_text({"getprivatekeys", address});
  // The exported private key carries its script type before the colon.
  ASSERT_EQ(key.rfind("p2pkh:", 0), 0u) << key;
  ASSERT_EQ(xprv.rfind("xprv", 0), 0u);

  struct Case {
    const char *name;
    std::string text;
    size_t addresses;  // listed after the restore
    bool has_seed;
  } cases[] = {
      {"seed", seed, 30, true},
      {"master public key", mpk, 30, false},
      {"master private key", xprv, 30, false},
      {"addresses", address + " XgnnYwyUyactupZqHQCMpPoN7mk7c4wmxX", 2, false},
      {"private keys", key, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (data_dir() / c.name).string();
    json::Value restored = run_json({"restore", c.text, "-w", path});
    EXPECT_EQ(restored.at("msg").as_string(),
              "This wallet was restored offline. It may contain more addresses than displayed. Start a daemon and "
              "use load_wallet to sync its history.");
    json::Value listed = run_json({"listaddresses", "-w", path});
    EXPECT_EQ(listed.size(), c.addresses);
    // Every restored wallet, watch-only or not, recognises the original's first address.
    EXPECT_EQ(run_text({"ismine", address, "-w", path}), "true");
    // Only a wallet restored from the seed can show one.
    EXPECT_EQ(run({"getseed", "-w", path}).exit_code, c.has_seed ? 0 : 1);
  }
  RunResult bad = run({"restore", "not a seed at all", "-w", (data_dir() / "bad").string()});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "Seed or key not recognized\n");
  // A text that is not recognised leaves no wallet file.
  EXPECT_FALSE(fs::exists(data_dir() / "bad"));
}

TEST_F(WalletCommands, ImportPrivateKeyReportsAsText) {
  create_wallet();
  const std::string key = run_text({"getprivatekeys", first_address()});
  const std::string imported = (data_dir() / "imported").string();
  // The imported wallet starts from the key of the second receiving address, so the first
  // address's key is new to it.
  run_json({"restore", run_text({"getprivatekeys", run_json({"listaddresses"}).at(size_t{1}).as_string()}),
            "-w", imported});
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"importprivkey", key, "-w", imported}, "Keypair imported: " + first_address() + "\n"},
      {{"importprivkey", "garbage", "-w", imported}, "Error: 'invalid private key: cannot deserialize privkey g..e'\n"},
      {{"importprivkey", key},
       "Error: This type of wallet cannot import private keys. Try to create a new wallet with that key.\n"},
  };
  for (const Case &c : cases) {
    RunResult r = run(c.args);
    // Each case, refusals included, exits with 0 and reports as text on standard output.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // The bad key appears only shortened to its first and last characters.
    EXPECT_EQ(r.out.find("garbage"), std::string::npos);  // a key is never echoed back whole
  }
  // Restored key plus the one imported; the failed imports added nothing.
  EXPECT_EQ(run_json({"listaddresses", "-w", imported}).size(), 2u);
}

}  // namespace
}  // namespace halvoren
