// The daemon as a user runs it: started detached, driven by the command line, talking to
// the local test network, stopped; one per data directory.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/foundations/decimal.h"
#include "core/foundations/json.h"
#include "core/shell/daemon_client.h"
#include "app/daemon_cli.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace halvoren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(DaemonCli, ServesTheCommandLineUntilStopped) {
  ASSERT_EQ(run({"-o", "create"}).exit_code, 0);
  const std::string address = line(run({"-o", "getunusedaddress"}));
  testing::RunResult none = run({"getbalance"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "Daemon not running; try 'halvoren-zuno daemon -d'\nTo run this command without a daemon, use --offline\n");

  start_daemon();
  // The parent returned once the daemon listened: the next command finds it at once.
  EXPECT_EQ(run({"load_wallet"}).out, "true\n");
  const testing::RunResult second = run({"daemon", "-d"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.out, "Daemon already running\n");

  const json::Value wallets = run_json({"list_wallets"});
  ASSERT_EQ(wallets.as_array().size(), 1u);
  EXPECT_EQ(fs::path(wallets.at(0).at("path").as_string()).filename(), "default_wallet");
  EXPECT_EQ(run_json({"getbalance"}).at("confirmed").as_string(), "0");

  const json::Value info = connected_info(110);
  EXPECT_EQ(info.at("server").as_string(), "127.0.0.1");
  EXPECT_EQ(info.at("server_height").as_int(), 110);
  EXPECT_EQ(info.at("blockchain_height").as_int(), 110);
  EXPECT_EQ(info.at("connected"), json::Value(true));

  // A faucet payment, seen by the server; then a payment of the wallet, broadcast.
  const std::string funding = servers_->control("send", {address, json::Value(Decimal(3))}).as_string();
  const json::Value balance = run_json({"getaddressbalance", address});
  EXPECT_EQ(balance.at("unconfirmed").as_string(), "3");
  EXPECT_FALSE(line(run({"gettransaction", funding})).empty());
  // The wallet, synchronising through the daemon, sees the payment itself.
  const json::Value seen =
      run_json_until({"getbalance"}, [](const json::Value &b) { return b.find("unconfirmed") != nullptr; });
  ASSERT_EQ(seen.at("unconfirmed").as_string(), "3") << json::dump(seen);
  const std::string payment = line(run({"payto", address, "1", "--fee", "0.0001"}));
  ASSERT_FALSE(payment.empty());
  const std::string txid = line(run({"broadcast", payment}));
  ASSERT_EQ(txid.size(), 64u);
  EXPECT_FALSE(servers_->control("transaction", {txid}).as_string().empty());  // in the server's mempool

  EXPECT_EQ(run({"close_wallet"}).out, "true\n");
  EXPECT_EQ(run_json({"list_wallets"}).as_array().size(), 0u);
  EXPECT_EQ(run({"stop"}).out, "Daemon stopped\n");
  for (int i = 0; i < 100 && fs::exists(lockfile()); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(lockfile()));
  EXPECT_EQ(run({"getinfo"}).out, "Daemon not running; try 'halvoren-zuno daemon -d'\n");
}

TEST_F(DaemonCli, AKilledDaemonsLockFileIsReplacedByTheNextStart) {
  const pid_t pid = start_daemon();
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::exists(lockfile()));  // left behind, naming a dead daemon
  EXPECT_EQ(run({"getinfo"}).out, "Daemon not running; try 'halvoren-zuno daemon -d'\n");
  start_daemon();
  EXPECT_EQ(connected_info(110).at("connected"), json::Value(true));
}

TEST_F(DaemonCli, AnswersAnyHttpClientThatHasTheCredentials) {
  start_daemon();
  const std::string user = line(run({"-o", "getconfig", "rpcuser"}));
  const std::string password = line(run({"-o", "getconfig", "rpcpassword"}));
  const std::optional<LockFileInfo> where = parse_lockfile(testing::slurp(lockfile()));
  ASSERT_TRUE(where);
  EXPECT_EQ(where->host, "127.0.0.1");
  const std::string url = "http://127.0.0.1:" + std::to_string(where->port) + "/";
  const auto curl = [&](std::vector<std::string> args, const std::string &body) {
    std::vector<std::string> all{"-sS", "--max-time", "30", "-w", "\n%{http_code}", "--data-binary", "@-"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(url);
    testing::RunOptions options;
    options.stdin_text = body;
    return testing::run_executable("/usr/bin/curl", all, options).out;
  };
  const std::string login = user + ":" + password;
  EXPECT_EQ(curl({}, R"({"id":1,"method":"ping"})"), "Unauthorized\n401");
  EXPECT_EQ(curl({"-u", user + ":wrong"}, R"({"id":1,"method":"ping"})"), "Forbidden\n403");
  EXPECT_EQ(curl({"-u", login}, R"({"id":1,"method":"ping"})"), R"({"id":1,"jsonrpc":"2.0","result":true})" "\n200");
  EXPECT_EQ(curl({"-u", login}, "{"), "Invalid Request\n500");
  EXPECT_EQ(curl({"-u", login}, R"({"id":1,"method":"nosuch"})"), "Invalid Request\n500");
  // A failing command, called by its name: a JSON-RPC error with code 1 and its text.
  EXPECT_EQ(curl({"-u", login}, R"({"id":"2","method":"getbalance","params":[]})"),
            R"({"id":"2","jsonrpc":"2.0","error":{"code":1,"message":"wallet not loaded"}})" "\n200");
  // Through run_cmdline a value keeps its exact decimal form both ways.
  EXPECT_EQ(curl({"-u", login}, R"({"id":"3","method":"run_cmdline","params":[{"cmd":"setconfig","key":"test_number","value":1.10}]})"),
            R"({"id":"3","jsonrpc":"2.0","result":true})" "\n200");
  EXPECT_EQ(curl({"-u", login}, R"({"id":"4","method":"run_cmdline","params":[{"cmd":"getconfig","key":"test_number"}]})"),
            R"({"id":"4","jsonrpc":"2.0","result":1.10})" "\n200");
  // A command's failure through run_cmdline is the record {"error": text}.
  EXPECT_EQ(curl({"-u", login}, R"({"id":"5","method":"run_cmdline","params":[{"cmd":"getbalance"}]})"),
            R"({"id":"5","jsonrpc":"2.0","result":{"error":"wallet not loaded"}})" "\n200");
}

// A WebSocket client on loopback: the messages until the server closes (at most `limit`).
std::vector<std::string> websocket_messages(uint16_t port, const std::string &target, size_t limit,
                                            const std::function<void(const std::string &)> &on_message = {}) {
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  asio::io_context io;
  websocket::stream<boost::beast::tcp_stream> ws(io);
  boost::beast::get_lowest_layer(ws).expires_after(60s);
  boost::beast::get_lowest_layer(ws).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.handshake("127.0.0.1:" + std::to_string(port), target);
  std::vector<std::string> out;
  while (out.size() < limit) {
    boost::beast::flat_buffer buffer;
    boost::beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) break;
    out.push_back(boost::beast::buffers_to_string(buffer.data()));
    if (on_message) on_message(out.back());
  }
  return out;
}

TEST_F(DaemonCli, ThePayServerPublishesRequestsAndTheirStatus) {
  uint16_t pay_port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    pay_port = probe.local_endpoint().port();
  }
  ASSERT_EQ(run({"-o", "create"}).exit_code, 0);
  ASSERT_EQ(run({"-o", "setconfig", "payserver_address", "127.0.0.1:" + std::to_string(pay_port)}).exit_code, 0);
  const json::Value request = json::parse(run({"-o", "add_request", "1", "--memo", "coffee"}).out);
  const std::string address = request.at("address").as_string();
  EXPECT_NE(request.at("view_url").as_string().find("/r/pay?id=" + address), std::string::npos);
  start_daemon();
  ASSERT_EQ(run({"load_wallet"}).out, "true\n");

  const std::string base = "http://127.0.0.1:" + std::to_string(pay_port);
  const auto get = [&](const std::string &path) {
    testing::RunResult r = testing::run_executable(
        "/usr/bin/curl", {"-sS", "--path-as-is", "--max-time", "30", "-w", "\n%{http_code} %{content_type}", base + path});
    return r.out;
  };
  const std::string invoice = get("/api/get_invoice?" + address);
  ASSERT_NE(invoice.find("\n200 application/json"), std::string::npos) << invoice;
  const json::Value shown = json::parse(invoice.substr(0, invoice.rfind('\n')));
  EXPECT_EQ(shown.at("address").as_string(), address);
  EXPECT_EQ(shown.at("message").as_string(), "coffee");
  EXPECT_EQ(shown.at("amount_sat").as_int(), 100000000);
  EXPECT_EQ(get("/api/get_invoice?nosuch"), "Not Found\n404 text/plain; charset=utf-8");
  // The same request as BIP 70 bytes: what a paying wallet fetches.
  const std::string bip70 = get("/bip70/" + address + ".bip70");
  EXPECT_NE(bip70.find("\n200 application/zuno-paymentrequest"), std::string::npos);
  EXPECT_NE(bip70.find("coffee"), std::string::npos);  // the memo, inside the serialized details
  EXPECT_NE(get("/bip70/nosuch.bip70").find("\n404 "), std::string::npos);
  EXPECT_NE(get("/r/pay").find("\n200 text/html"), std::string::npos);
  for (const char *escape : {"/r/../CMakeLists.txt", "/r/%2e%2e/CMakeLists.txt", "/r/", "/r/nosuch"})
    EXPECT_NE(get(escape).find("\n404 "), std::string::npos) << escape;

  EXPECT_EQ(websocket_messages(pay_port, "/api/get_status?nosuch", 5), std::vector<std::string>{"unknown invoice"});
  // Waiting until the wallet sees a payment of the request; then paid, and closed.
  bool paid_sent = false;
  const std::vector<std::string> messages = websocket_messages(pay_port, "/api/get_status?" + address, 60, [&](const std::string &m) {
    if (m != "waiting" || paid_sent) return;
    paid_sent = true;
    servers_->control("send", {address, json::Value(Decimal(1))});
    servers_->control("mine", {1});
  });
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.front(), "waiting");
  EXPECT_EQ(messages.back(), "paid");
}

}  // namespace
}  // namespace halvoren
