// The halvoren-zuno-regtest program as a user runs it: started from the command line,
// driven by its own commands, stopped with Ctrl-C or its stop command.
#include <gtest/gtest.h>

#include <signal.h>

#include "core/foundations/json.h"
#include "core/transactions/transaction.h"
#include "support/background_program.h"
#include "support/json_line_client.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace halvoren::regtest {
namespace {

namespace fs = std::filesystem;
using halvoren::testing::BackgroundProgram;
using halvoren::testing::JsonLineClient;
using halvoren::testing::TempDir;
using namespace std::chrono_literals;

// The program is the executable named halvoren-zuno-regtest in the build directory given by
// HALVOREN_BINARY_DIR, so the tests run the program that was just built.
fs::path regtest_program() { return fs::path(HALVOREN_BINARY_DIR) / "halvoren-zuno-regtest"; }

// Runs one command against a running network and returns its standard output.
std::string command(const std::vector<std::string> &args, int expect_status = 0) {
  // Each command is its own short-lived run of the same program. Callers pass --datadir so that it
  // reaches the network started in that directory.
  BackgroundProgram p(regtest_program(), args);
  const auto status = p.wait(60s);
  // A wrong exit status is reported along with the program's standard error, but the output is
  // still returned. Callers that expect status 1 simply ignore it.
  EXPECT_EQ(status, expect_status) << p.err();
  return p.out();
}

class RegtestProgram : public ::testing::Test {
 protected:
  void start(const std::vector<std::string> &extra = {}) {
    // --port 0 and --blocks 101 come first and extra options are appended after them. The chain
    // starts at height 101, so three mined blocks later give 104.
    std::vector<std::string> args{"--datadir", dir_.path().string(), "--port", "0", "--blocks", "101"};
    args.insert(args.end(), extra.begin(), extra.end());
    program_ = std::make_unique<BackgroundProgram>(regtest_program(), args);
    // The network counts as up only once this line is printed, and state.json is read only after
    // it. A failed ASSERT returns from start and leaves state_ unchanged.
    ASSERT_TRUE(program_->wait_for_output("Ctrl-C stops the network.", 60s)) << program_->out() << program_->err();
    state_ = json::parse(testing::slurp(dir_.path() / "state.json"));
  }
  // With --port 0 the port is picked by the running program, so tests read it from the first
  // server entry in state.json rather than choosing one.
  uint16_t tcp_port() const { return static_cast<uint16_t>(state_.at("servers").at(0).at("tcp_port").as_int()); }

  TempDir dir_;
  // Held by pointer so that start can replace it with a new program after the previous one has
  // stopped.
  std::unique_ptr<BackgroundProgram> program_;
  // Parsed state.json from the most recent start.
  json::Value state_;
};

TEST_F(RegtestProgram, StartsMinesAndStopsOnCtrlCLeavingNothingListening) {
  start();
  const std::string text = state_.at("servers").at(0).at("server").as_string();
  // The startup output shows the same server text that state.json records, in the form another
  // tool passes as --server.
  EXPECT_NE(program_->out().find("--server " + text), std::string::npos);
  EXPECT_EQ(testing::file_mode(dir_.path() / "state.json") & 0777, 0600);  // it holds the control token
  EXPECT_EQ(testing::file_mode(dir_.path() / "faucet_key") & 0777, 0600);

  // Every command gets the same --datadir prefix, and with() appends the command's own words to a
  // copy of it.
  const std::vector<std::string> where{"--datadir", dir_.path().string()};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = where;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // 101 blocks at start plus 3 mined gives height 104.
  EXPECT_EQ(json::parse(command(with({"mine", "3"}))).at("height").as_int(), 104);
  const std::string address = state_.at("faucet_address").as_string();
  // send prints the transaction id followed by a line break. txid keeps the break, so later
  // comparisons add "\n" to the other side.
  const std::string txid = command(with({"send", address, "1.25"}));
  EXPECT_EQ(txid.size(), 65u);  // id and line break
  EXPECT_EQ(json::parse(command(with({"info"}))).at("mempool").at(0).as_string() + "\n", txid);
  // An address that cannot be read makes send exit with status 1.
  command(with({"send", "nonsense", "1"}), 1);
  const json::Value seen = json::parse(command(with({"address", address})));
  // The newest history entry of the faucet address is the payment just sent, at height 0 while it
  // sits in the mempool.
  EXPECT_EQ(seen.at("history").at(seen.at("history").size() - 1).at("txid").as_string() + "\n", txid);
  EXPECT_EQ(seen.at("history").at(seen.at("history").size() - 1).at("height").as_int(), 0);
  // The raw transaction is fetched by the 64-character id without its line break, and its
  // recomputed id must match.
  EXPECT_EQ(*Transaction(command(with({"transaction", txid.substr(0, 64)}))).txid() + "\n", txid);

  {
    // The client lives in its own scope so that its connection is closed before the network is
    // stopped.
    JsonLineClient client(tcp_port());
    EXPECT_EQ(client.result("blockchain.headers.subscribe").at("height").as_int(), 104);
  }
  // SIGINT is what Ctrl-C sends.
  program_->signal(SIGINT);
  EXPECT_EQ(program_->wait(30s), 0) << program_->err();
  EXPECT_NE(program_->out().find("stopped"), std::string::npos);
  EXPECT_THROW(JsonLineClient{tcp_port()}, std::exception);
  // Stopping removes state.json, which is why the following info command has nothing to reach.
  EXPECT_FALSE(fs::exists(dir_.path() / "state.json"));
  command(with({"info"}), 1);  // nothing to ask any more

  // The chain is kept: a new start goes on from it.
  start();
  // After the restart the height is still 104 and the unconfirmed payment is still in the mempool.
  EXPECT_EQ(json::parse(command(with({"info"}))).at("height").as_int(), 104);
  EXPECT_EQ(json::parse(command(with({"info"}))).at("mempool").size(), 1u);
  command(with({"stop"}));
  EXPECT_EQ(program_->wait(30s), 0);
}

TEST_F(RegtestProgram, RefusesBadOptionsAndABusyPort) {
  // An invalid option value makes the program exit with status 1 and name the option on standard
  // error.
  BackgroundProgram bad(regtest_program(), {"--servers", "0"});
  EXPECT_EQ(bad.wait(30s), 1);
  EXPECT_NE(bad.err().find("--servers"), std::string::npos);
  // With --memory, the state file is still written into the temporary directory so that tcp_port
  // can read it.
  start({"--memory", "--state-file", (dir_.path() / "state.json").string()});
  // A second instance asked to use the first one's port must fail to start.
  BackgroundProgram second(regtest_program(), {"--memory", "--port", std::to_string(tcp_port())});
  EXPECT_EQ(second.wait(60s), 1);
  EXPECT_FALSE(second.err().empty());
  // SIGTERM also stops the network with exit status 0.
  program_->signal(SIGTERM);
  EXPECT_EQ(program_->wait(30s), 0);
}

}  // namespace
}  // namespace halvoren::regtest
