// A user's temporary data directory with the local test network running and the real
// program driven through its command line, its daemon started detached.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/foundations/json.h"
#include "support/program_runner.h"
#include "support/regtest_servers.h"
#include "support/test_files.h"

namespace halvoren {

// The entry of `txid` in the history command's answer, or null.
inline const json::Value *history_entry(const json::Value &history, const std::string &txid) {
  const json::Value *transactions = history.is_object() ? history.find("transactions") : nullptr;
  if (!transactions || !transactions->is_array()) return nullptr;
  for (const json::Value &entry : transactions->as_array())
    if (entry.at("txid").as_string() == txid) return &entry;
  return nullptr;
}

class DaemonCli : public ::testing::Test {
 protected:
  void SetUp() override {
    servers_ = std::make_unique<testing::RegtestServers>(dir_.path(), num_servers_, initial_blocks_, num_servers_ > 1,
                                                       regtest_args_);
  }
  void TearDown() override {
    run({"stop"});
    for (pid_t pid : pids_) kill(pid, SIGKILL);
  }

  testing::RunResult run(std::vector<std::string> args) {
    std::vector<std::string> all{"--regtest", "-D", (dir_.path() / "wallet").string()};
    all.insert(all.end(), args.begin(), args.end());
    return testing::run_program(all);
  }
  json::Value run_json(std::vector<std::string> args) {
    const testing::RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return json::parse(r.out);
  }
  // Starts a detached daemon on the test network's first server, with `options`; its PID.
  pid_t start_daemon(const std::vector<std::string> &options = {}) {
    std::vector<std::string> args{"daemon", "-d"};
    if (server_on_command_line_) {
      args.insert(args.end(), {"--server", servers_->server(0).to_str()});
    } else {
      // Kept in the configuration, the server is only the first choice: the daemon may
      // move to another.
      EXPECT_EQ(run({"-o", "setconfig", "server", servers_->server(0).to_str()}).exit_code, 0);
    }
    args.insert(args.end(), options.begin(), options.end());
    const testing::RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const size_t at = r.err.find("starting daemon (PID ");
    EXPECT_NE(at, std::string::npos) << r.err;
    const pid_t pid = at == std::string::npos ? 0 : std::stoi(r.err.substr(at + 21));
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }
  // A command's one line of output, without its newline (a failed test when it failed).
  static std::string line(const testing::RunResult &r) {
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
  }
  // getinfo once the daemon's network is connected and caught up (at most 30 s).
  json::Value connected_info(int height) {
    json::Value info;
    for (int i = 0; i < 300; ++i) {
      info = run_json({"getinfo"});
      if (info.at("connected") == json::Value(true) && info.at("blockchain_height").as_int() == height) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return info;
  }
  // Runs `args` until `accept` takes its JSON output, at most `seconds`; the last output.
  template <typename Accept>
  json::Value run_json_until(std::vector<std::string> args, Accept accept, int seconds = 30) {
    json::Value out;
    for (int i = 0; i < seconds * 10; ++i) {
      const testing::RunResult r = run(args);
      out = r.exit_code == 0 ? json::parse(r.out) : json::Value();
      if (r.exit_code == 0 && accept(out)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return out;
  }
  std::filesystem::path lockfile() const { return dir_.path() / "wallet" / "regtest" / "daemon"; }

  // Derived fixtures may ask for more servers (on 127.0.0.1, 127.0.0.2, ...) in their constructor.
  int num_servers_ = 1;
  int initial_blocks_ = 110;
  // More options of the test network program (simulated peers, for instance).
  std::vector<std::string> regtest_args_;
  // With the server on the command line the daemon stays on it (no automatic choice).
  bool server_on_command_line_ = true;
  testing::TempDir dir_;
  std::unique_ptr<testing::RegtestServers> servers_;
  std::vector<pid_t> pids_;
};

}  // namespace halvoren
