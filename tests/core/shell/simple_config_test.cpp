#include "core/shell/simple_config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/foundations/atomic_file.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/errors.h"
#include "core/foundations/paths.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace halvoren {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::slurp;
using testing::put;
using testing::ScopedEnv;
using json::Object;
using json::Value;

// A data directory of its own per test (ZUNO_HALVORENDIR), on the main network.
class SimpleConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(0);
    set_mainnet();
  }
  void TearDown() override {
    set_mainnet();
    ::umask(old_umask_);
  }
  fs::path config_file() const { return base_ / "config"; }
  void write_config(const std::string &text) {
    fs::create_directories(base_);
    put(config_file(), text);
  }
  Value file_json() const { return json::parse(slurp(config_file())); }

  testing::TempDir dir_;
  fs::path base_ = dir_.path() / "base";
  ScopedEnv env_{"ZUNO_HALVORENDIR", base_.string()};
  mode_t old_umask_ = 0;
};

// ---------------------------------------------------------------------------
// Data directory

TEST_F(SimpleConfigTest, DataDirectoryFollowsNetworkAndOptions) {
  struct Case {
    const char *name;
    void (*select)();
    Object options;
    fs::path expected;
  };
  const fs::path dflag = dir_.path() / "dflag";
  const Case cases[] = {
      {"mainnet uses the base itself", set_mainnet, {}, base_},
      {"testnet sub-folder", set_testnet, {}, base_ / "testnet"},
      {"regtest sub-folder", set_regtest, {}, base_ / "regtest"},
      {"-D wins over the variable", set_mainnet, {{"halvoren_path", dflag.string()}}, dflag},
      {"-D with testnet", set_testnet, {{"halvoren_path", dflag.string()}}, dflag / "testnet"},
      {"force_mainnet drops the sub-folder", set_testnet, {{"force_mainnet", true}}, base_},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.select();
    SimpleConfig config(c.options);
    EXPECT_EQ(config.path(), c.expected);
    EXPECT_EQ(get_headers_dir(config), c.expected);
    EXPECT_TRUE(fs::is_directory(c.expected));
    EXPECT_EQ(file_mode(c.expected), 0700u);
  }
}

TEST_F(SimpleConfigTest, DanglingLinkAsDataDirectoryIsRefused) {
  fs::create_symlink(dir_.path() / "nowhere", base_);
  EXPECT_THROW(SimpleConfig config, std::runtime_error);
  EXPECT_FALSE(fs::exists(dir_.path() / "nowhere"));
}

TEST_F(SimpleConfigTest, NoHomeMeansNoDirectoryAndNoWrites) {
  ScopedEnv dir("ZUNO_HALVORENDIR", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  SimpleConfig config;
  EXPECT_TRUE(config.path().empty());
  EXPECT_TRUE(config.set_key("fee_per_kb", 2000));
  EXPECT_EQ(config.get("fee_per_kb"), Value(2000));
  EXPECT_THROW(config.get_wallet_path(), FileNotFoundError);
}

// ---------------------------------------------------------------------------
// Layers and saving

TEST_F(SimpleConfigTest, CommandLineWinsAndFalseCounts) {
  write_config(R"({"config_version": 3, "oneserver": true, "timeout": 30, "proxy": "socks5:h:1"})");
  SimpleConfig config({{"oneserver", false}, {"timeout", 0}, {"server", nullptr}, {"config_version", 1}});
  EXPECT_EQ(config.get("oneserver"), Value(false));
  EXPECT_EQ(config.get("timeout"), Value(0));
  EXPECT_EQ(config.get("proxy"), Value("socks5:h:1"));
  EXPECT_EQ(config.get("missing", "dflt"), Value("dflt"));
  EXPECT_TRUE(config.get("server").is_null());
  // config_version never comes from the command line.
  EXPECT_EQ(config.get("config_version"), Value(3));
}

TEST_F(SimpleConfigTest, FreshConfigIsWrittenOwnerOnlyWithSortedKeys) {
  SimpleConfig config;
  EXPECT_FALSE(fs::exists(config_file()));  // nothing to write yet
  EXPECT_TRUE(config.set_key("zeta", "z"));
  EXPECT_TRUE(config.set_key("alpha", json::Array{1, 2}));
  EXPECT_EQ(slurp(config_file()),
            "{\n    \"alpha\": [\n        1,\n        2\n    ],\n    \"config_version\": 3,\n    \"zeta\": \"z\"\n}");
  EXPECT_EQ(file_mode(config_file()), 0600u);

  // Every save leaves the file owner-only, even after someone widened it.
  ::chmod(config_file().c_str(), 0644);
  EXPECT_TRUE(config.set_key("zeta", nullptr));  // null removes
  EXPECT_EQ(file_mode(config_file()), 0600u);
  EXPECT_FALSE(file_json().contains("zeta"));

  // save=false keeps the change in memory only, until the next save.
  EXPECT_TRUE(config.set_key("rpcpassword", "pw", false));
  EXPECT_FALSE(file_json().contains("rpcpassword"));
  config.save_user_config();
  EXPECT_EQ(file_json().at("rpcpassword"), Value("pw"));

  // Only the saved state is read back.
  SimpleConfig again;
  EXPECT_EQ(again.get("alpha"), Value(json::Array{1, 2}));
  EXPECT_EQ(again.get("rpcpassword"), Value("pw"));
}

TEST_F(SimpleConfigTest, CommandLineAndLockedKeysCannotBeChanged) {
  write_config(R"({"config_version": 3, "server": "file:1:s"})");
  SimpleConfig config({{"server", "cmd:50002:s"}});
  EXPECT_FALSE(config.is_modifiable("server"));
  EXPECT_FALSE(config.set_key("server", "other:1:s"));
  EXPECT_EQ(config.get("server"), Value("cmd:50002:s"));
  EXPECT_FALSE(fs::exists(config_file()) && file_json().at("server") != Value("file:1:s"));
  EXPECT_EQ(file_json().at("server"), Value("file:1:s"));

  EXPECT_TRUE(config.is_modifiable("proxy"));
  config.make_key_not_modifiable("proxy");
  EXPECT_FALSE(config.set_key("proxy", "none"));
  EXPECT_TRUE(config.get("proxy").is_null());
}

TEST_F(SimpleConfigTest, ValuesThatWouldNotReadBackAreRefused) {
  SimpleConfig config;
  EXPECT_TRUE(config.set_key("label", "caf\xc3\xa9"));
  EXPECT_FALSE(config.set_key("label", "caf\xe9"));                      // not UTF-8
  EXPECT_FALSE(config.set_key("list", json::Array{"ok", "\xff"}));       // nested
  EXPECT_FALSE(config.set_key("\xc0\x80", 1));                          // overlong key
  EXPECT_FALSE(config.set_key("surrogate", "\xed\xa0\x80"));
  EXPECT_EQ(config.get("label"), Value("caf\xc3\xa9"));
  SimpleConfig again;  // the file still reads
  EXPECT_EQ(again.get("label"), Value("caf\xc3\xa9"));
}

TEST_F(SimpleConfigTest, ForgetConfigWritesNothing) {
  write_config(R"({"config_version": 3, "fee_per_kb": 1000})");
  const std::string before = slurp(config_file());
  SimpleConfig config({{"forget_config", true}});
  EXPECT_TRUE(config.set_key("fee_per_kb", 5000));
  config.save_last_wallet(base_ / "wallets" / "w");
  config.save_user_config();
  EXPECT_EQ(config.get("fee_per_kb"), Value(5000));
  EXPECT_EQ(slurp(config_file()), before);
}

TEST_F(SimpleConfigTest, ConcurrentSetKeysAreAllSaved) {
  SimpleConfig config;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) config.set_key("k" + std::to_string(t) + "_" + std::to_string(i), i);
    });
  for (auto &th : threads) th.join();
  Value saved = file_json();
  EXPECT_EQ(saved.size(), 41u);  // 40 keys and config_version
  EXPECT_EQ(saved.at("k3_9"), Value(9));
  EXPECT_EQ(std::distance(fs::directory_iterator(base_), fs::directory_iterator()), 1);
}

TEST_F(SimpleConfigTest, UnreadableFileIsReportedAndKeptBeforeItIsReplaced) {
  const std::string broken = "{\"rpcpassword\": \"keep me\", \"fee_per_kb\": 20";  // truncated
  write_config(broken);
  ::testing::internal::CaptureStderr();
  auto config = std::make_unique<SimpleConfig>();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Cannot read config file. " + config_file().string()), std::string::npos) << log;
  EXPECT_TRUE(config->get("rpcpassword").is_null());
  EXPECT_EQ(config->get("config_version"), Value(3));
  EXPECT_EQ(slurp(config_file()), broken);  // reading never rewrites it

  ::testing::internal::CaptureStderr();
  config->set_key("fee_per_kb", 3000);
  const std::string save_log = ::testing::internal::GetCapturedStderr();
  config->set_key("fee_per_kb", 4000);

  std::vector<fs::path> copies;
  for (const auto &e : fs::directory_iterator(base_))
    if (e.path().filename().string().starts_with("config.corrupt-")) copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);  // kept once, not on every save
  EXPECT_EQ(slurp(copies[0]), broken);
  EXPECT_EQ(file_mode(copies[0]), 0600u);
  EXPECT_NE(save_log.find(copies[0].string()), std::string::npos) << save_log;
  EXPECT_EQ(file_json().at("fee_per_kb"), Value(4000));
}

TEST_F(SimpleConfigTest, UnreadableFileBehindALinkIsKeptToo) {
  fs::create_directories(base_);
  const fs::path target = dir_.path() / "dotfiles-config";
  put(target, "{oops");
  fs::create_symlink(target, config_file());
  SimpleConfig config;
  config.set_key("a", 1);
  EXPECT_TRUE(fs::is_symlink(config_file()));
  EXPECT_EQ(file_json().at("a"), Value(1));
  int copies = 0;
  for (const auto &e : fs::directory_iterator(base_))
    if (e.path().filename().string().starts_with("config.corrupt-")) {
      ++copies;
      EXPECT_EQ(slurp(e.path()), "{oops");
    }
  EXPECT_EQ(copies, 1);
}

TEST_F(SimpleConfigTest, FailedSaveKeepsTheOldFile) {
  write_config(R"({"config_version": 3, "rpcpassword": "old"})");
  const std::string before = slurp(config_file());
  SimpleConfig config;
  test_hooks::set_before_rename_hook([](const fs::path &) { throw std::system_error(ENOSPC, std::generic_category(), "full"); });
  EXPECT_THROW(config.set_key("rpcpassword", "new"), std::system_error);
  test_hooks::set_before_rename_hook(nullptr);
  EXPECT_EQ(slurp(config_file()), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(base_), fs::directory_iterator()), 1);
  config.save_user_config();  // the next save carries the change
  EXPECT_EQ(file_json().at("rpcpassword"), Value("new"));
}

TEST_F(SimpleConfigTest, NonObjectFileCountsAsEmpty) {
  write_config("[1, 2, 3]");
  SimpleConfig config;
  EXPECT_EQ(config.get("config_version"), Value(3));
  config.set_key("a", 1);
  EXPECT_EQ(file_json(), json::parse(R"({"a": 1, "config_version": 3})"));
}

TEST_F(SimpleConfigTest, SavingAfterTheDataDirectoryVanishedIsIgnored) {
  SimpleConfig config;
  fs::remove_all(base_);
  EXPECT_NO_THROW(config.set_key("a", 1));
  EXPECT_FALSE(fs::exists(base_));
}

// ---------------------------------------------------------------------------
// Upgrades and start-up rules

TEST_F(SimpleConfigTest, UpgradesOldFiles) {
  struct Case {
    const char *file;
    const char *expected;  // the saved file
  };
  const Case cases[] = {
      {R"({"server": "host:50001:t"})", R"({"config_version": 3, "server": "host:50001:s"})"},
      {R"({"config_version": 1, "server": "[::1]:50002:s", "auto_cycle": false})",
       R"({"config_version": 3, "server": "[::1]:50002:s", "auto_connect": false})"},
      {R"({"config_version": 1, "auto_cycle": false, "auto_connect": true})",
       R"({"config_version": 3, "auto_connect": true})"},
      {R"({"config_version": 1, "server": "garbage"})", R"({"config_version": 3})"},
      {R"({"config_version": 1, "server": "host:port:t"})", R"({"config_version": 3})"},
      {R"({"config_version": 1, "server": "host:1:x"})", R"({"config_version": 3})"},
      {R"({"config_version": 1, "server": 7})", R"({"config_version": 3})"},
      {R"({"config_version": 2, "base_unit": "mZUNO"})", R"({"config_version": 3, "decimal_point": 5})"},
      {R"({"config_version": 2, "base_unit": "sat", "decimal_point": 8})", R"({"config_version": 3, "decimal_point": 0})"},
      {R"({"config_version": 2, "base_unit": "bits", "decimal_point": 2})", R"({"config_version": 3})"},
      {R"({"config_version": 2, "base_unit": 5, "decimal_point": 2})",
       R"({"config_version": 3, "base_unit": 5, "decimal_point": 2})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    write_config(c.file);
    SimpleConfig config;
    EXPECT_EQ(file_json(), json::parse(c.expected));
    EXPECT_EQ(file_mode(config_file()), 0600u);
  }
}

TEST_F(SimpleConfigTest, UpgradedUnitIsUsed) {
  write_config(R"({"config_version": 2, "base_unit": "mZUNO"})");
  EXPECT_EQ(SimpleConfig().get_base_unit(), "mZUNO");
  write_config(R"({"config_version": 2, "base_unit": "bits", "decimal_point": 5})");
  EXPECT_EQ(SimpleConfig().get_decimal_point(), 8);
}

TEST_F(SimpleConfigTest, UnexpectedVersions) {
  write_config(R"({"config_version": 0, "a": 1})");
  try {
    SimpleConfig config;
    FAIL();
  } catch (const std::runtime_error &e) {
    EXPECT_EQ(std::string(e.what()), "config upgrade: unexpected version 0 (should be 1-1)");
  }
  // A newer file is used as it is and not rewritten.
  const std::string newer = R"({"config_version": 4, "server": "host:1:t"})";
  write_config(newer);
  SimpleConfig config;
  EXPECT_EQ(config.get("server"), Value("host:1:t"));
  EXPECT_EQ(slurp(config_file()), newer);
}

TEST_F(SimpleConfigTest, UpgradeRespectsForgetConfig) {
  const std::string old = R"({"server": "host:50001:t"})";
  write_config(old);
  SimpleConfig config({{"forget_config", true}});
  EXPECT_EQ(config.get("server"), Value("host:50001:s"));
  EXPECT_EQ(slurp(config_file()), old);
}

TEST_F(SimpleConfigTest, AutoCycleOnTheCommandLineIsRenamed) {
  SimpleConfig config({{"auto_cycle", false}});
  EXPECT_EQ(config.get("auto_connect"), Value(false));
  EXPECT_TRUE(config.get("auto_cycle").is_null());
  SimpleConfig both({{"auto_cycle", false}, {"auto_connect", true}});
  EXPECT_EQ(both.get("auto_connect"), Value(true));
}

TEST_F(SimpleConfigTest, ServerFingerprintNeedsServer) {
  try {
    SimpleConfig config({{"serverfingerprint", "ab"}});
    FAIL();
  } catch (const std::runtime_error &e) {
    EXPECT_EQ(std::string(e.what()), "config key 'serverfingerprint' requires 'server' to also be set");
  }
  write_config(R"({"config_version": 3, "server": "h:1:s"})");
  SimpleConfig config({{"serverfingerprint", "ab"}});
  EXPECT_FALSE(config.set_key("server", "other:2:s"));
  EXPECT_EQ(config.get("server"), Value("h:1:s"));
}

TEST_F(SimpleConfigTest, DisplayUnitFromTheFile) {
  struct Case {
    const char *file;
    int decimal_point;
    int num_zeros;
  };
  const Case cases[] = {
      {R"({"config_version": 3})", 8, 8},
      {R"({"config_version": 3, "decimal_point": 5, "num_zeros": 2})", 5, 2},
      {R"({"config_version": 3, "decimal_point": 3})", 8, 8},  // no unit has 3 decimals
      {R"({"config_version": 3, "decimal_point": "x", "num_zeros": "3"})", 8, 3},
      {R"({"config_version": 3, "decimal_point": 0, "num_zeros": 1000000000})", 0, 8},
      {R"({"config_version": 3, "decimal_point": 4294967301})", 8, 8},  // not 5 after narrowing
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    write_config(c.file);
    SimpleConfig config;
    EXPECT_EQ(config.get_decimal_point(), c.decimal_point);
    EXPECT_EQ(config.get_num_zeros(), c.num_zeros);
  }
}

// ---------------------------------------------------------------------------
// Wallet paths

TEST_F(SimpleConfigTest, WalletPath) {
  {
    SimpleConfig config({{"wallet_path", "w1"}, {"cwd", "/home/u"}});
    EXPECT_EQ(config.get_wallet_path(), fs::path("/home/u/w1"));
    SimpleConfig absolute({{"wallet_path", "/abs/w"}, {"cwd", "/home/u"}});
    EXPECT_EQ(absolute.get_wallet_path(), fs::path("/abs/w"));
  }
  SimpleConfig config;
  const fs::path fallback = base_ / "wallets" / "default_wallet";
  EXPECT_EQ(config.get_wallet_path(), fallback);
  EXPECT_EQ(file_mode(base_ / "wallets"), 0700u);

  // The GUI's last wallet, only when asked and when it exists.
  const fs::path other = base_ / "wallets" / "other";
  config.save_last_wallet(other);
  EXPECT_EQ(config.get_wallet_path(true), fallback);
  put(other, "");
  EXPECT_EQ(config.get_wallet_path(true), other);
  EXPECT_EQ(config.get_wallet_path(false), fallback);
  EXPECT_EQ(file_json().at("gui_last_wallet"), Value(other.string()));

  fs::remove_all(base_);
  EXPECT_THROW(config.get_wallet_path(), FileNotFoundError);
}

TEST_F(SimpleConfigTest, LegacyWalletFileIsMovedOnce) {
  fs::create_directories(base_);
  put(base_ / "halvoren.dat", "legacy");
  SimpleConfig config;
  const fs::path p = config.get_wallet_path();
  EXPECT_EQ(slurp(p), "legacy");
  EXPECT_FALSE(fs::exists(base_ / "halvoren.dat"));
  // Never over an existing default wallet.
  put(base_ / "halvoren.dat", "second");
  config.get_wallet_path();
  EXPECT_EQ(slurp(p), "legacy");
  EXPECT_TRUE(fs::exists(base_ / "halvoren.dat"));
}

TEST_F(SimpleConfigTest, LastWalletIsNotStoredWhenGivenOnTheCommandLine) {
  SimpleConfig config({{"wallet_path", "/x/w"}});
  config.save_last_wallet("/x/w");
  EXPECT_TRUE(config.get("gui_last_wallet").is_null());
}

TEST_F(SimpleConfigTest, RemoveFromRecentlyOpen) {
  write_config(R"({"config_version": 3, "recently_open": ["/a", "/b", "/c"]})");
  SimpleConfig config;
  config.remove_from_recently_open("/b");
  config.remove_from_recently_open("/missing");
  EXPECT_EQ(file_json().at("recently_open"), json::parse(R"(["/a", "/c"])"));
}

TEST_F(SimpleConfigTest, SessionTimeout) {
  SimpleConfig config;
  EXPECT_EQ(config.get_session_timeout(), 300);
  config.set_session_timeout(60);
  EXPECT_EQ(config.get_session_timeout(), 60);
  EXPECT_EQ(file_json().at("session_timeout"), Value(60));
}

// ---------------------------------------------------------------------------
// Fee policy

class SimpleConfigFees : public SimpleConfigTest {
 protected:
  void estimates(SimpleConfig &c) {
    c.update_fee_estimates(25, 1200);
    c.update_fee_estimates(10, 1500);
    c.update_fee_estimates(5, 2000);
    c.update_fee_estimates(2, 30000);
  }
};

TEST_F(SimpleConfigFees, EtaPositionsAndClamps) {
  SimpleConfig config;
  EXPECT_FALSE(config.has_fee_etas());
  EXPECT_FALSE(config.eta_to_fee(0).has_value());
  EXPECT_FALSE(config.fee_per_kb().has_value());
  estimates(config);
  EXPECT_TRUE(config.has_fee_etas());
  EXPECT_TRUE(config.has_dynamic_fees_ready());
  const std::pair<int, int64_t> positions[] = {
      {-3, 1200}, {0, 1200}, {1, 1500}, {2, 2000}, {3, 15000}, {4, 15000}, {9, 15000}};
  for (auto [pos, fee] : positions) EXPECT_EQ(config.eta_to_fee(pos), fee) << pos;
  EXPECT_EQ(config.fee_per_kb(), 2000);  // fee_level 2 by default

  // Low estimates are raised to the relay fee; next block is 1.5 times 2 blocks, truncated.
  config.update_fee_estimates(25, 10);
  config.update_fee_estimates(2, 1001);
  EXPECT_EQ(config.eta_to_fee(0), 1000);
  EXPECT_EQ(config.eta_target_to_fee(2), 1001);
  EXPECT_EQ(config.eta_target_to_fee(1), 1501);
  EXPECT_FALSE(config.eta_target_to_fee(7).has_value());
}

TEST_F(SimpleConfigFees, FeeToEta) {
  SimpleConfig config;
  EXPECT_FALSE(config.fee_to_eta(1000).has_value());
  estimates(config);
  const std::pair<int64_t, int> cases[] = {
      {500, -1},     // below half the 25-block estimate
      {599, -1},  {600, 25}, {1000, 25}, {1400, 10},
      {1800, 5},  {15000, 1},  // next block (clamped to 15000) beats 2 blocks (30000)
      {40000, 2},
  };
  for (auto [rate, eta] : cases) EXPECT_EQ(config.fee_to_eta(rate), eta) << rate;
}

TEST_F(SimpleConfigFees, FeeToEtaTieTakesTheFirstStored) {
  SimpleConfig a;
  a.update_fee_estimates(25, 1200);
  a.update_fee_estimates(10, 1500);
  EXPECT_EQ(a.fee_to_eta(1350), 25);
  SimpleConfig b;
  b.update_fee_estimates(10, 1500);
  b.update_fee_estimates(25, 1200);
  b.update_fee_estimates(10, 1500);  // an update keeps the first place
  EXPECT_EQ(b.fee_to_eta(1350), 10);
}

TEST_F(SimpleConfigFees, FractionalLevels) {
  SimpleConfig config;
  estimates(config);
  struct Case {
    const char *level;
    bool dyn;
    int64_t fee;
  };
  const Case cases[] = {
      {"0.5", false, 1500},   // round(4.5) = 4
      {"0", false, 150},      {"1", false, 10000}, {"1.5", false, 10000}, {"-2", false, 150},
      {"0.0556", false, 300}, {"0.05", false, 150},
      {"0.125", true, 1200},  // round(0.5) = 0, half to even
      {"0.375", true, 2000},  // round(1.5) = 2
      {"0.625", true, 2000},  // round(2.5) = 2
      {"1", true, 15000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(config.fee_per_kb(c.dyn, false, Decimal::from_string(c.level)), c.fee);
  }
}

TEST_F(SimpleConfigFees, StaticRates) {
  write_config(R"({"config_version": 3, "dynamic_fees": false, "fee_per_kb": 1250})");
  SimpleConfig config;
  EXPECT_EQ(config.fee_per_kb(), 1250);
  const std::pair<int64_t, int> nearest[] = {
      {1250, 3}, {225, 0}, {0, 0}, {-100, 0}, {150, 0}, {1251, 4}, {100000, 9}, {8750, 8}};
  for (auto [rate, index] : nearest) EXPECT_EQ(SimpleConfig::static_fee_index(rate), index) << rate;
  EXPECT_THROW(SimpleConfig::static_fee_index(std::nullopt), std::invalid_argument);
  EXPECT_EQ(SimpleConfig::static_fee(4), 1500);

  SimpleConfig::FeeSlider s = config.get_fee_slider(false, false);
  EXPECT_EQ(s.max_pos, 9);
  EXPECT_EQ(s.pos, 3);
  EXPECT_EQ(s.fee_rate, 1250);
  EXPECT_EQ(config.estimate_fee(Decimal(400)), 500);
}

TEST_F(SimpleConfigFees, StaticRateSettingInOddForms) {
  const std::pair<const char *, int64_t> cases[] = {
      {R"("2000")", 2000}, {"1000.9", 1000}, {R"("lots")", FEERATE_FALLBACK_STATIC_FEE}};
  for (auto [value, fee] : cases) {
    SCOPED_TRACE(value);
    write_config(std::string(R"({"config_version": 3, "dynamic_fees": false, "fee_per_kb": )") + value + "}");
    EXPECT_EQ(SimpleConfig().fee_per_kb(), fee);
  }
}

TEST_F(SimpleConfigFees, EstimateFee) {
  const std::tuple<const char *, const char *, int64_t> cases[] = {
      {"1000", "225", 225}, {"1000", "250.5", 250}, {"1000", "251.5", 252},
      {"1500", "333", 500},  // 499.5 to even
      {"1001", "1", 1},     {"0", "1000", 0},
  };
  for (auto [rate, size, fee] : cases)
    EXPECT_EQ(SimpleConfig::estimate_fee_for_feerate(Decimal::from_string(rate), Decimal::from_string(size)), fee)
        << rate << " " << size;

  SimpleConfig config;
  EXPECT_THROW(config.estimate_fee(Decimal(250)), NoDynamicFeeEstimates);
  EXPECT_EQ(config.estimate_fee(Decimal(250), true), 250);
  estimates(config);
  EXPECT_EQ(config.estimate_fee(Decimal(250)), 500);
}

TEST_F(SimpleConfigFees, MempoolDepth) {
  SimpleConfig config;
  EXPECT_FALSE(config.depth_target_to_fee(1000000).has_value());
  EXPECT_FALSE(config.fee_to_depth(Decimal(1)).has_value());
  EXPECT_FALSE(config.has_fee_mempool());
  config.set_mempool_fees(SimpleConfig::FeeHistogram{
      {Decimal(20), 100000}, {Decimal(15, -1), 400000}, {Decimal(1), 1000000}, {Decimal(0), 3000000}});
  EXPECT_TRUE(config.has_fee_mempool());
  const std::pair<int64_t, int64_t> depth_fees[] = {
      {50000, 15000},    // 21000 clamped
      {100000, 2500},    // depth must pass the target: 500000 > 100000 at 1.5
      {1000000, 2000},   // 1500000 > 1000000 at 1
      {4500000, 1000},   // never passed: raised to the relay fee
      {10000000, 1000},
  };
  for (auto [target, fee] : depth_fees) EXPECT_EQ(config.depth_target_to_fee(target), fee) << target;
  EXPECT_EQ(config.depth_to_fee(0), 1000);
  EXPECT_EQ(config.depth_to_fee(5), 2500);   // 200000
  EXPECT_EQ(config.depth_to_fee(99), 2500);  // clamped to position 6

  const std::pair<const char *, int64_t> depths[] = {
      {"25", 100000}, {"1.5", 500000}, {"1.2", 1500000}, {"1", 1500000}, {"-1", 4500000}};
  for (auto [rate, depth] : depths) EXPECT_EQ(config.fee_to_depth(Decimal::from_string(rate)), depth) << rate;

  EXPECT_EQ(config.fee_per_kb(true, true), config.depth_to_fee(2));
  EXPECT_EQ(config.fee_per_kb(true, true, Decimal(1)), 2500);  // position 6
  SimpleConfig::FeeSlider s = config.get_fee_slider(true, true);
  EXPECT_EQ(s.max_pos, 6);
  EXPECT_EQ(s.pos, 2);

  config.set_mempool_fees(SimpleConfig::FeeHistogram{});
  EXPECT_EQ(config.depth_target_to_fee(0), 1000);
  config.set_mempool_fees(std::nullopt);
  EXPECT_FALSE(config.has_fee_mempool());
}

TEST_F(SimpleConfigFees, TextsAndStatus) {
  SimpleConfig config;
  EXPECT_EQ(config.get_fee_status(), "unknown  [Within 5 blocks]");
  estimates(config);
  EXPECT_EQ(config.get_fee_status(), "2000. mivs/kB  [Within 5 blocks]");
  EXPECT_EQ(config.get_fee_text(4, true, false, 15000),
            std::make_pair(std::string("In the next block"), std::string("15000. mivs/kB")));
  EXPECT_EQ(config.get_fee_text(0, false, false, 500),
            std::make_pair(std::string("500. mivs/kB"), std::string("Low fee")));
  EXPECT_EQ(config.get_fee_text(0, false, false, 1500).second, "Within 10 blocks");
  // Static in mempool mode: no histogram, no tooltip; with one, the depth.
  EXPECT_EQ(config.get_fee_text(0, false, true, 1500).second, "");
  config.set_mempool_fees(SimpleConfig::FeeHistogram{{Decimal(2), 1250000}, {Decimal(1), 1000000}});
  EXPECT_EQ(config.get_fee_text(0, false, true, 1500).second, "2.2 MB from tip");
  EXPECT_EQ(config.get_fee_text(1, true, true, std::nullopt),
            std::make_pair(std::string("5.0 MB from tip"), std::string("unknown")));
  EXPECT_EQ(SimpleConfig::depth_tooltip(std::nullopt), "unknown from tip");
  EXPECT_EQ(SimpleConfig::depth_tooltip(1050000), "1.0 MB from tip");  // half to even

  config.set_key("dynamic_fees", false);
  EXPECT_EQ(config.get_fee_status(), "1000. mivs/kB  [Static]");
  SimpleConfig::FeeSlider s = config.get_fee_slider(true, false);
  EXPECT_EQ(s.max_pos, 4);
  EXPECT_EQ(s.pos, 2);
  EXPECT_EQ(s.fee_rate, 2000);
}

TEST_F(SimpleConfigFees, LevelsAreCapped) {
  write_config(R"({"config_version": 3, "fee_level": 9, "depth_level": 9})");
  SimpleConfig config;
  EXPECT_EQ(config.get_fee_level(), 4);
  EXPECT_EQ(config.get_depth_level(), 6);
  write_config(R"({"config_version": 3, "fee_level": -4294967295, "depth_level": "x"})");
  SimpleConfig odd;
  EXPECT_EQ(odd.get_fee_level(), 0);
  EXPECT_EQ(odd.get_depth_level(), 2);
}

TEST_F(SimpleConfigFees, EstimatesAreRequestedAtMostEveryMinute) {
  SimpleConfig config;
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  config.set_clock([&] { return t; });
  EXPECT_TRUE(config.is_fee_estimates_update_required());
  config.requested_fee_estimates();
  EXPECT_FALSE(config.is_fee_estimates_update_required());
  t += std::chrono::seconds(60);
  EXPECT_FALSE(config.is_fee_estimates_update_required());
  t += std::chrono::seconds(1);
  EXPECT_TRUE(config.is_fee_estimates_update_required());

  EXPECT_FALSE(config.fee_estimate_updated_at(25).has_value());
  config.update_fee_estimates(25, 1200);
  EXPECT_EQ(config.fee_estimate_updated_at(25), t);
}

// ---------------------------------------------------------------------------
// Units, devices, addresses, defaults

TEST_F(SimpleConfigTest, AmountsInTheConfiguredUnit) {
  write_config(R"({"config_version": 3, "decimal_point": 5, "num_zeros": 2})");
  SimpleConfig config;
  EXPECT_EQ(config.format_amount(12345), "0.12345");
  EXPECT_EQ(config.format_amount(100000), "1.00");
  EXPECT_EQ(config.format_amount(-100000, true), "-1.00");
  EXPECT_EQ(config.format_amount_and_units(12345), "0.12345 mZUNO");
  EXPECT_EQ(config.format_amount(std::nullopt), "unknown");
  EXPECT_EQ(config.format_fee_rate(1000), "1000. mivs/kB");

  config.set_base_unit("uZUNO");
  EXPECT_EQ(config.get_decimal_point(), 2);
  EXPECT_EQ(file_json().at("decimal_point"), Value(2));
  EXPECT_THROW(config.set_base_unit("bits"), UnknownBaseUnit);
  EXPECT_EQ(config.get_base_unit(), "uZUNO");
}

TEST_F(SimpleConfigTest, VideoDevice) {
  SimpleConfig config;
  EXPECT_EQ(config.get_video_device(), "");
  config.set_key("video_device", "/dev/video1");
  EXPECT_EQ(config.get_video_device(), "/dev/video1");
}

TEST_F(SimpleConfigTest, NetAddresses) {
  const std::pair<const char *, const char *> cases[] = {
      {"127.0.0.1:7777", "127.0.0.1:7777"},
      {"localhost:1", "localhost:1"},
      {"[::1]:8080", "[::1]:8080"},
      {"::1:8080", "[::1]:8080"},
      {"host:0", nullptr},
      {"host:65536", nullptr},
      {"host:", nullptr},
      {":80", nullptr},
      {"host", nullptr},
      {"bad host:80", nullptr},
      {"[nope]:80", nullptr},
      {"host:8x", nullptr},
  };
  for (auto [text, expected] : cases) {
    SCOPED_TRACE(text);
    std::optional<SimpleConfig::NetAddress> a = SimpleConfig::parse_netaddress(text);
    if (expected) {
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(a->to_string(), expected);
    } else {
      EXPECT_FALSE(a.has_value());
    }
  }
  SimpleConfig config({{"rpcaddr", "[::1]:9"}});
  EXPECT_EQ(config.get_netaddress("rpcaddr")->port, 9);
  EXPECT_FALSE(config.get_netaddress("unset").has_value());
}

TEST(SimpleConfigDefaults, FixedDefaults) {
  const std::pair<const char *, Value> cases[] = {
      {"config_version", 1},          {"fee_per_kb", 1000},     {"num_zeros", 8},
      {"video_device", "default"},    {"rpchost", "127.0.0.1"}, {"zuno_peers", json::Array{}},
      {"use_exchange", "CoinGecko"},  {"use_trezor", false},    {"auto_connect", true},
      {"request_expiry", 86400},      {"server", nullptr},      {"rpcpassword", nullptr},
  };
  for (const auto &[key, value] : cases) EXPECT_EQ(SimpleConfig::default_for(key), value) << key;
}

// ---------------------------------------------------------------------------
// TLS

struct TlsFiles {
  fs::path cert, key, other_key;
};

std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> new_key() {
  return {EVP_EC_gen("P-256"), EVP_PKEY_free};
}

void write_key(const fs::path &p, EVP_PKEY *key) {
  FILE *f = std::fopen(p.c_str(), "w");
  ASSERT_TRUE(f);
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

TlsFiles make_tls_files(const fs::path &dir, const char *common_name) {
  auto key = new_key();
  auto other = new_key();
  std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), X509_free);
  X509_set_version(x509.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x509.get()), 3600);
  X509_set_pubkey(x509.get(), key.get());
  X509_NAME *name = X509_get_subject_name(x509.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Shop"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(common_name), -1, -1, 0);
  X509_set_issuer_name(x509.get(), name);
  X509_sign(x509.get(), key.get(), EVP_sha256());
  TlsFiles files{dir / "cert.pem", dir / "key.pem", dir / "other.pem"};
  FILE *f = std::fopen(files.cert.c_str(), "w");
  PEM_write_X509(f, x509.get());
  std::fclose(f);
  write_key(files.key, key.get());
  write_key(files.other_key, other.get());
  return files;
}

TEST_F(SimpleConfigTest, TlsContextAndDomain) {
  const TlsFiles files = make_tls_files(dir_.path(), "pay.example.org");
  {
    SimpleConfig config({{"ssl_certfile", files.cert.string()}});
    EXPECT_EQ(config.get_ssl_context(), nullptr);
    EXPECT_FALSE(config.get_ssl_domain().has_value());
  }
  {
    SimpleConfig config({{"ssl_certfile", files.cert.string()}, {"ssl_keyfile", files.key.string()}});
    EXPECT_NE(config.get_ssl_context(), nullptr);
    EXPECT_EQ(config.get_ssl_domain(), "pay.example.org");
  }
  {
    SimpleConfig config({{"ssl_certfile", files.cert.string()}, {"ssl_keyfile", files.other_key.string()}});
    EXPECT_THROW(config.get_ssl_context(), std::runtime_error);
    EXPECT_THROW(config.get_ssl_domain(), std::runtime_error);
  }
  {
    SimpleConfig config({{"ssl_certfile", (dir_.path() / "none.pem").string()}, {"ssl_keyfile", files.key.string()}});
    EXPECT_THROW(config.get_ssl_context(), std::runtime_error);
    EXPECT_THROW(config.get_ssl_domain(), std::runtime_error);
  }
}

}  // namespace
}  // namespace halvoren
