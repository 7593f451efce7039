// The program as a user runs it: a temporary data directory, real files, the real binary.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/foundations/json.h"
#include "support/program_runner.h"

namespace halvoren {
namespace {

namespace fs = std::filesystem;
using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;

class Cli : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args, RunOptions options = {}) {
    options.env["ZUNO_HALVORENDIR"] = dir_.path().string();
    options.env["HOME"] = dir_.path().string();
    return testing::run_program(args, options);
  }
  json::Value config_file(const fs::path &sub = "") {
    std::ifstream in(dir_.path() / sub / "config");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return json::parse(text);
  }
  TempDir dir_;
};

TEST_F(Cli, VersionOfflineAndDaemonNotRunning) {
  RunResult r = run({"-o", "version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "4.0.9.4\n");

  r = run({"version"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Daemon not running; try 'halvoren-zuno daemon -d'\n"
                   "To run this command without a daemon, use --offline\n");
}

TEST_F(Cli, HelpTopLevelAndPerCommand) {
  RunResult top = run({"help"});
  EXPECT_EQ(top.exit_code, 0);
  EXPECT_NE(top.out.find("usage: halvoren-zuno"), std::string::npos);
  EXPECT_NE(top.out.find("Run 'halvoren-zuno help <command>' to see the help for a command"), std::string::npos);
  EXPECT_NE(top.out.find("getconfig"), std::string::npos);

  RunResult cmd = run({"help", "getconfig"});
  EXPECT_EQ(cmd.exit_code, 0);
  EXPECT_NE(cmd.out.find("usage: halvoren-zuno getconfig"), std::string::npos);
  EXPECT_NE(cmd.out.find("Variable name"), std::string::npos);
  EXPECT_EQ(run({"getconfig", "--help"}).out, cmd.out);

  // With no command the default road is the GUI; until it exists the help is shown.
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"-w", "somewallet"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("usage: halvoren-zuno"), std::string::npos);
  }
}

TEST_F(Cli, UsageErrorsExitWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"-o", "version", "--bogus"}, "halvoren-zuno: error: unrecognized arguments: --bogus"},
      {{"-o", "getconfig"}, "error: the following arguments are required: key"},
      {{"nosuchcommand", "version"}, "unknown parser 'nosuchcommand' (choices: gui, daemon,"},
      {{"-o", "getconfig", "a", "b"}, "unrecognized arguments: b"},
  };
  for (const auto &c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args.back();
    EXPECT_NE(r.err.find("usage: halvoren-zuno"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
  }
}

TEST_F(Cli, UrlCheckIgnoresCase) {
  RunResult ok = run({"gui", "ZUNO:XyZ1234?amount=1"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  RunResult bad = run({"gui", "bitcoin:1abc"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "unknown command: bitcoin:1abc\n");
}

TEST_F(Cli, SetconfigGetconfigRoundTrips) {
  ASSERT_EQ(run({"-o", "setconfig", "rpcport", "7777"}).out, "true\n");
  ASSERT_EQ(run({"-o", "setconfig", "rpcpassword", "0123456"}).exit_code, 0);
  ASSERT_EQ(run({"-o", "setconfig", "fee_level", "0.50"}).exit_code, 0);
  ASSERT_EQ(run({"-o", "setconfig", "zuno_peers", "['127.0.0.1:9999', 'b']"}).exit_code, 0);
  ASSERT_EQ(run({"-o", "setconfig", "dynamic_fees", "False"}).exit_code, 0);
  ASSERT_EQ(run({"-o", "setconfig", "alias", "hello world"}).exit_code, 0);

  json::Value file = config_file();
  EXPECT_EQ(file.at("rpcport").as_int(), 7777);
  EXPECT_EQ(file.at("rpcpassword").as_string(), "0123456");
  EXPECT_EQ(file.at("fee_level").number_text(), "0.50");
  EXPECT_EQ(file.at("zuno_peers").size(), 2u);
  EXPECT_FALSE(file.at("dynamic_fees").as_bool());
  EXPECT_EQ(file.at("alias").as_string(), "hello world");

  EXPECT_EQ(run({"-o", "getconfig", "rpcport"}).out, "7777\n");
  EXPECT_EQ(run({"-o", "getconfig", "rpcpassword"}).out, "0123456\n");
  EXPECT_EQ(run({"-o", "getconfig", "fee_level"}).out, "\"0.50\"\n");
  EXPECT_EQ(run({"-o", "getconfig", "nosuchkey"}).out, "");

  struct stat st {};
  ASSERT_EQ(stat((dir_.path() / "config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Cli, ArgumentsFromStandardInput) {
  RunOptions piped;
  piped.stdin_text = "from a pipe";
  ASSERT_EQ(run({"-o", "setconfig", "alias", "-"}, piped).exit_code, 0);
  EXPECT_EQ(run({"-o", "getconfig", "alias"}).out, "from a pipe\n");

  RunOptions terminal;
  terminal.stdin_is_terminal = true;
  RunResult r = run({"-o", "setconfig", "alias", "-"}, terminal);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Cannot get argument from stdin"), std::string::npos);
}

TEST_F(Cli, VerbosityRewriteAndChainSelection) {
  // A bare -v means everything; only the first one is rewritten.
  EXPECT_EQ(run({"-v", "-o", "getconfig", "verbosity"}).out, "*\n");
  EXPECT_EQ(run({"-vnetwork=DEBUG", "-o", "getconfig", "verbosity"}).out, "network=DEBUG\n");

  ASSERT_EQ(run({"--testnet", "--regtest", "-o", "setconfig", "alias", "t"}).exit_code, 0);
  EXPECT_TRUE(fs::exists(dir_.path() / "testnet" / "config"));
  EXPECT_FALSE(fs::exists(dir_.path() / "regtest"));
  ASSERT_EQ(run({"--regtest", "-o", "setconfig", "alias", "r"}).exit_code, 0);
  EXPECT_EQ(config_file("regtest").at("alias").as_string(), "r");
  ASSERT_EQ(run({"--force-mainnet", "--testnet", "-o", "setconfig", "alias", "m"}).exit_code, 0);
  EXPECT_EQ(config_file().at("alias").as_string(), "m");
  EXPECT_EQ(config_file("testnet").at("alias").as_string(), "t");
}

TEST_F(Cli, CorruptConfigIsReportedAndKept) {
  {
    std::ofstream out(dir_.path() / "config");
    out << "{not json";
  }
  RunResult r = run({"-o", "setconfig", "alias", "x"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("Cannot read config file."), std::string::npos) << r.err;
  bool kept = false;
  for (const auto &entry : fs::directory_iterator(dir_.path())) {
    if (entry.path().filename().string().rfind("config.", 0) != 0) continue;
    std::ifstream in(entry.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    kept |= text == "{not json";
  }
  EXPECT_TRUE(kept);
  EXPECT_EQ(config_file().at("alias").as_string(), "x");
}

TEST_F(Cli, LogFilesRotateKeepingTheTenNewest) {
  fs::path logs = dir_.path() / "logs";
  fs::create_directories(logs);
  for (int i = 0; i < 12; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "halvoren_zuno_log_20200101T0000%02dZ_1.log", i);
    std::ofstream(logs / name) << "old\n";
  }
  ASSERT_EQ(run({"-o", "setconfig", "log_to_file", "true"}).exit_code, 0);
  RunResult r = run({"gui"});  // the GUI road configures logging
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(logs)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 11u);
  EXPECT_EQ(names.front(), "halvoren_zuno_log_20200101T000002Z_1.log");  // the two oldest are gone
  std::ifstream in(logs / names.back());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(" |     INFO | logging | Zuno Halvoren version: 4.0.9.4"), std::string::npos) << text;
}

}  // namespace
}  // namespace halvoren
