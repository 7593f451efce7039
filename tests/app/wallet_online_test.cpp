// A wallet kept in step with the local test network by the daemon: payments in and out
// seen, proven in blocks, found again from the seed, followed through reorganisations,
// and servers that lie left behind.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/daemon_cli.h"
#include "core/foundations/bytes.h"
#include "core/foundations/decimal.h"
#include "core/foundations/hash.h"
#include "core/foundations/json.h"

namespace halvoren {
namespace {

// Each test runs a daemon on the local test network; wallets are created offline with -o, then
// opened in the daemon by load_wallet, and the tests poll the history until the daemon catches up.
class WalletOnline : public DaemonCli {
 protected:
  // A new wallet at the default path, loaded into a started daemon; its first address.
  std::string start_with_new_wallet(std::vector<std::string> daemon_options = {}) {
    // The wallet must exist and its first address be known before the daemon starts, because
    // load_wallet only opens an existing file.
    EXPECT_EQ(run({"-o", "create"}).exit_code, 0);
    const std::string address = line(run({"-o", "getunusedaddress"}));
    start_daemon(daemon_options);
    EXPECT_EQ(run({"load_wallet"}).out, "true\n");
    connected_info(110);
    return address;
  }
  // The wallet's history once `accept` takes the entry of `txid` (at most 30 s).
  template <typename Accept>
  json::Value entry_when(const std::string &txid, Accept accept, std::vector<std::string> wallet = {}) {
    std::vector<std::string> args{"history"};
    args.insert(args.end(), wallet.begin(), wallet.end());
    const json::Value history = run_json_until(args, [&](const json::Value &h) {
      const json::Value *entry = history_entry(h, txid);
      return entry && accept(*entry);
    });
    const json::Value *entry = history_entry(history, txid);
    return entry ? *entry : json::Value();
  }
  // A mined entry counts as verified here only when it also carries an integer timestamp, not by
  // its confirmation count alone.
  static bool verified(const json::Value &entry) {
    return entry.at("confirmations").as_int() > 0 && entry.at("timestamp").is_int();
  }
  int height() { return static_cast<int>(servers_->control("info").at("height").as_int()); }
};

TEST_F(WalletOnline, SeesAPaymentArriveAndConfirmThenPaysOut) {
  const std::string address = start_with_new_wallet();
  const std::string funding = servers_->control("send", {address, json::Value(Decimal(3))}).as_string();
  // A height of zero or below marks an entry not yet in a block.
  const json::Value pending = entry_when(funding, [](const json::Value &e) { return e.at("height").as_int() <= 0; });
  ASSERT_TRUE(pending.is_object()) << "the payment never showed";
  EXPECT_EQ(pending.at("confirmations").as_int(), 0);
  EXPECT_EQ(run_json({"getbalance"}).at("unconfirmed").as_string(), "3");

  servers_->control("mine", {1});
  const json::Value mined = entry_when(funding, verified);
  ASSERT_TRUE(mined.is_object()) << "the payment was never verified";
  // The test chain stands at height 110 when the wallet connects, so one mined block puts the
  // payment at 111.
  EXPECT_EQ(mined.at("height").as_int(), 111);
  EXPECT_EQ(mined.at("confirmations").as_int(), 1);
  EXPECT_EQ(mined.at("value").as_string(), "3");
  // The balance drops its "unconfirmed" field once nothing is pending.
  const json::Value balance = run_json_until({"getbalance"}, [](const json::Value &b) { return !b.find("unconfirmed"); });
  EXPECT_EQ(balance.at("confirmed").as_string(), "3");
  EXPECT_EQ(run({"is_synchronized"}).out, "true\n");

  // Paying out: the signed payment goes to the server, then into a block.
  const std::string faucet = servers_->control("info").at("faucet_address").as_string();
  const std::string payment = line(run({"payto", faucet, "1.25", "--fee", "0.0001"}));
  const std::string txid = line(run({"broadcast", payment}));
  ASSERT_EQ(txid.size(), 64u);
  EXPECT_FALSE(servers_->control("transaction", {txid}).as_string().empty());
  const json::Value info = servers_->control("info");
  bool in_mempool = false;
  for (const json::Value &id : info.at("mempool").as_array()) in_mempool = in_mempool || id.as_string() == txid;
  EXPECT_TRUE(in_mempool);
  servers_->control("mine", {1});
  const json::Value spent = entry_when(txid, verified);
  ASSERT_TRUE(spent.is_object());
  EXPECT_EQ(spent.at("height").as_int(), 112);
  // 1.25 paid plus the fee of 0.0001; 3 minus 1.2501 leaves the 1.7499 awaited below.
  EXPECT_EQ(spent.at("value").as_string(), "-1.2501");
  // The second mined block gives the funding payment a second confirmation.
  EXPECT_EQ(entry_when(funding, verified).at("confirmations").as_int(), 2);
  EXPECT_EQ(run_json_until({"getbalance"}, [](const json::Value &b) { return b.at("confirmed").as_string() == "1.7499"; })
                .at("confirmed")
                .as_string(),
            "1.7499");
}

TEST_F(WalletOnline, ARestoredSeedFindsTheWholeHistory) {
  ASSERT_EQ(run({"-o", "create"}).exit_code, 0);
  // A gap limit of 40 lists at least 31 receiving addresses, so index 30 can be paid; the restored
  // wallet starts with the default gap.
  ASSERT_EQ(run({"-o", "changegaplimit", "40", "--iknowwhatimdoing"}).exit_code, 0);
  const json::Value addresses = run_json({"-o", "listaddresses", "--receiving"});
  ASSERT_GE(addresses.as_array().size(), 31u);
  const std::string seed = line(run({"-o", "getseed"}));
  // The third payment lies beyond the first gap of 20 addresses: found only once the
  // second one, deep enough in the chain (3 blocks), extends the wallet's addresses.
  std::vector<std::string> txids;
  // Index 30 lies beyond the 20-address gap of a fresh restore and is reached only after the
  // payment at index 15 extends the addresses.
  for (size_t index : {0u, 15u, 30u})
    txids.push_back(servers_->control("send", {addresses.at(index), json::Value(Decimal(1))}).as_string());
  servers_->control("mine", {3});

  const std::string restored = (dir_.path() / "restored").string();
  ASSERT_EQ(run({"-o", "restore", seed, "-w", restored}).exit_code, 0);
  start_daemon();
  ASSERT_EQ(run({"load_wallet", "-w", restored}).out, "true\n");
  for (const std::string &txid : txids)
    EXPECT_TRUE(verified(entry_when(txid, verified, {"-w", restored}))) << txid;
  const json::Value balance = run_json({"getbalance", "-w", restored});
  EXPECT_EQ(balance.at("confirmed").as_string(), "3");
  // Exactly three transactions: the chain brought nothing else and nothing was counted twice.
  EXPECT_EQ(run_json({"history", "-w", restored}).at("transactions").as_array().size(), 3u);
}

TEST_F(WalletOnline, FollowsAReorganisation) {
  const std::string address = start_with_new_wallet();
  const std::string txid = servers_->control("send", {address, json::Value(Decimal(2))}).as_string();
  servers_->control("mine", {1});
  const json::Value first = entry_when(txid, verified);
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first.at("height").as_int(), 111);

  // The block goes; the payment is mined again in the first block of a longer branch:
  // verified anew against the new header.
  servers_->control("reorg", {1, 2, "mine"});
  // The new branch is two blocks long with the payment in its first block, hence two confirmations
  // at height 111.
  const json::Value again = entry_when(txid, [&](const json::Value &e) { return verified(e) && e.at("confirmations").as_int() == 2; });
  ASSERT_TRUE(again.is_object()) << "not verified again on the new branch";
  EXPECT_EQ(again.at("height").as_int(), 111);
  EXPECT_NE(again.at("timestamp"), json::Value()) << json::dump(again);

  // Now its block goes and the payment returns to the mempool: unconfirmed again.
  servers_->control("reorg", {2, 3, "to_mempool"});
  const json::Value back = entry_when(txid, [](const json::Value &e) { return e.at("height").as_int() <= 0; });
  ASSERT_TRUE(back.is_object()) << "still shown as mined";
  EXPECT_EQ(back.at("confirmations").as_int(), 0);
  servers_->control("mine", {1});
  // After two reorganisations the payment is mined in the newest block, whatever its height.
  EXPECT_EQ(entry_when(txid, verified).at("height").as_int(), height());
}

TEST_F(WalletOnline, SweepsTheCoinsOfAKeyIntoTheWallet) {
  const std::string address = start_with_new_wallet();
  // A key of another wallet, paid by the faucet.
  const std::string other = (dir_.path() / "other").string();
  ASSERT_EQ(run({"-o", "create", "-w", other}).exit_code, 0);
  const std::string foreign = line(run({"-o", "getunusedaddress", "-w", other}));
  const std::string key = line(run({"-o", "getprivatekeys", foreign, "-w", other}));
  servers_->control("send", {foreign, json::Value(Decimal(2))});
  servers_->control("mine", {1});

  // The sweep's signed transaction pays the key's 2 coins to the wallet's address; minus the
  // 0.0001 fee this makes the 1.9999 checked below.
  const std::string sweep = line(run({"sweep", key, address, "--fee", "0.0001"}));
  ASSERT_FALSE(sweep.empty());
  const std::string txid = line(run({"broadcast", sweep}));
  ASSERT_EQ(txid.size(), 64u);
  servers_->control("mine", {1});
  const json::Value entry = entry_when(txid, verified);
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(entry.at("value").as_string(), "1.9999");
  // Nothing is left to sweep.
  const testing::RunResult again = run({"sweep", key, address});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE((again.out + again.err).find("No inputs found."), std::string::npos) << again.out << again.err;
}

TEST_F(WalletOnline, NotifiesAUrlWhenAnAddressChanges) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  // Port 0 has the system pick a free port; the URL uses the port actually bound.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/hook";
  // Receives POSTs and answers them, until one carries a status (at most five).
  std::future<std::vector<http::request<http::string_body>>> received = std::async(std::launch::async, [&acceptor]() {
    std::vector<http::request<http::string_body>> requests;
    for (int i = 0; i < 5; ++i) {
      boost::asio::ip::tcp::socket socket = acceptor.accept();
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request);
      http::response<http::string_body> response{http::status::ok, request.version()};
      response.prepare_payload();
      http::write(socket, response);
      requests.push_back(request);
      if (json::parse(request.body()).at("status").is_string()) break;
    }
    return requests;
  });

  const std::string address = start_with_new_wallet();
  EXPECT_EQ(run({"notify", address, url}).out, "true\n");
  const std::string txid = servers_->control("send", {address, json::Value(Decimal(1))}).as_string();
  // The wait bounds the test; without the break condition ever holding the thread would only end
  // after five requests.
  ASSERT_EQ(received.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "no notification";
  const std::vector<http::request<http::string_body>> requests = received.get();
  // First the status when watching started (no history: null), then the payment's.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(json::parse(requests[0].body()).at("status").is_null());
  const http::request<http::string_body> &request = requests[1];
  EXPECT_EQ(request.method(), http::verb::post);
  EXPECT_EQ(request.target(), "/hook");
  EXPECT_EQ(request[http::field::content_type], "application/json");
  const json::Value body = json::parse(request.body());
  EXPECT_EQ(body.at("address").as_string(), address);
  // The server's status of the address's one-entry history (in the mempool: height 0).
  EXPECT_EQ(body.at("status").as_string(), bh2u(sha256(txid + ":0:")));
  // An empty URL stops the notifications for the address.
  EXPECT_EQ(run({"notify", address, ""}).out, "true\n");
  // An invalid address is refused with exit code 1.
  EXPECT_EQ(run({"notify", "nonsense", url}).exit_code, 1);
}

class WalletOnTwoServers : public WalletOnline {
 protected:
  // Two servers and none named on the command line, so the wallet picks its own and may move to
  // the other.
  WalletOnTwoServers() {
    num_servers_ = 2;
    server_on_command_line_ = false;
  }
  std::string main_server() { return run_json({"getinfo"}).at("server").as_string(); }
};

TEST_F(WalletOnTwoServers, AServerWithABadMerkleProofIsLeftForAnother) {
  const std::string address = start_with_new_wallet();
  ASSERT_EQ(main_server(), "127.0.0.1");
  servers_->control("fault", {0, "bad_merkle"});
  const std::string txid = servers_->control("send", {address, json::Value(Decimal(1))}).as_string();
  servers_->control("mine", {1});
  EXPECT_TRUE(verified(entry_when(txid, verified)));
  EXPECT_EQ(main_server(), "127.0.0.2");
}

TEST_F(WalletOnTwoServers, AServerSendingAnotherTransactionIsLeftForAnother) {
  const std::string address = start_with_new_wallet();
  servers_->control("fault", {0, "wrong_transaction"});
  const std::string txid = servers_->control("send", {address, json::Value(Decimal(1))}).as_string();
  // Any entry is accepted: the payment need only be seen, it is never mined.
  EXPECT_TRUE(entry_when(txid, [](const json::Value &) { return true; }).is_object());
  EXPECT_EQ(main_server(), "127.0.0.2");
  EXPECT_EQ(run_json({"getbalance"}).at("unconfirmed").as_string(), "1");
}

TEST_F(WalletOnTwoServers, SkippingMerkleChecksKeepsTheServer) {
  // With merkle checks skipped, the bad proof of server 0 goes unnoticed and the wallet stays with
  // it.
  const std::string address = start_with_new_wallet({"--skipmerklecheck"});
  servers_->control("fault", {0, "bad_merkle"});
  const std::string txid = servers_->control("send", {address, json::Value(Decimal(1))}).as_string();
  servers_->control("mine", {1});
  EXPECT_TRUE(verified(entry_when(txid, verified)));
  EXPECT_EQ(main_server(), "127.0.0.1");
}

TEST_F(WalletOnTwoServers, AServerThatNeverDeliversThePaymentsBlockIsLeft) {
  // A short header timeout, set before the daemon starts, keeps the test from waiting long for a
  // header that never arrives.
  ASSERT_EQ(run({"-o", "setconfig", "spv_header_timeout", "2"}).exit_code, 0);
  const std::string address = start_with_new_wallet();
  // Server 0 places mined payments 5 blocks above its own tip: the header never comes.
  servers_->control("fault", {0, "future_heights", 5});
  const std::string txid = servers_->control("send", {address, json::Value(Decimal(1))}).as_string();
  servers_->control("mine", {1});
  const json::Value entry = entry_when(txid, verified);
  ASSERT_TRUE(entry.is_object()) << "the verifier waited for ever";
  // The height recorded is that of the honest server, not the one server 0 reported.
  EXPECT_EQ(entry.at("height").as_int(), 111);
  EXPECT_EQ(main_server(), "127.0.0.2");
}

TEST_F(WalletOnTwoServers, AnOversizedReplyEndsTheSessionNotTheWallet) {
  const std::string address = start_with_new_wallet();
  // Every reply of server 0 now exceeds what a session accepts (1 MB).
  servers_->control("fault", {0, "overlong_reply", 2000000});
  const std::string txid = servers_->control("send", {address, json::Value(Decimal(1))}).as_string();
  servers_->control("mine", {1});
  EXPECT_TRUE(verified(entry_when(txid, verified)));
  EXPECT_EQ(main_server(), "127.0.0.2");
}

}  // namespace
}  // namespace halvoren
