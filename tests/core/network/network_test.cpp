// The network manager against the local test network program, run as a user would run
// it: several servers, the main server chosen and replaced, requests that move on when
// a server stalls or lies, broadcasts, back-off, and sessions through a SOCKS proxy.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/foundations/logging.h"
#include "core/network/network.h"
#include "core/network/chain_fixtures.h"
#include "core/shell/event_loop.h"
#include "core/shell/network_config_adapter.h"
#include "core/shell/simple_config.h"
#include "regtest/control_client.h"
#include "regtest/regtest_fixtures.h"

#include "support/eventually.h"
#include "support/regtest_servers.h"
#include "support/program_runner.h"
#include "support/socks_server.h"

namespace halvoren {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RegtestServers;
using testing::eventually;
using regtest::test::output_to;
using regtest::test::pay;
using regtest::test::TestKey;

// The timers of a test: quick maintenance and retries, so that a test runs in seconds.
NetworkTimers quick_timers() {
  // Back-off values are in seconds, as the back-off test below shows. These small values let a
  // dropped server be tried again within about a second.
  NetworkTimers t;
  t.certificate_retry = 10ms;
  t.main_server_wait = 100ms;
  t.retry_initial = 0.2;
  t.retry_max = 1;
  t.generic_timeout = 20s;
  t.urgent_timeout = 5s;
  return t;
}

// The event loop starts before each test. TearDown stops and releases the network before the
// fixture's members are destroyed, so the Network never outlives the loop, registry or config it
// was given.
class NetworkWithRegtest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    chain_test::load_x11();
    // HALVOREN_TEST_LOG=1 shows the network's log while looking into a failure.
    if (std::getenv("HALVOREN_TEST_LOG")) logging_detail::apply_verbosity("*", "");
  }
  void SetUp() override { loop_.start(); }
  void TearDown() override { stop_network(); }

  void start_servers(int servers, int blocks, bool spread = true) {
    servers_ = std::make_unique<RegtestServers>(dir_.path(), servers, blocks, spread);
  }

  // Builds a fresh config in the temporary wallet directory, with the given server as the chosen
  // one and an optional proxy. It opens the header registry under wallet/headers and routes
  // network events into the recorders below. An empty clock leaves the network's own clock in
  // place, and a test can instead pass a clock it moves by hand.
  void start_network(const ServerAddr &server, ServerMap defaults, NetworkTimers timers = quick_timers(),
                     std::optional<std::string> proxy = std::nullopt, NetworkRetryManager<ServerAddr>::Clock clock = {}) {
    json::Object options;
    options.set("halvoren_path", (dir_.path() / "wallet").string());
    options.set("tor_auto_on", false);
    config_ = std::make_unique<SimpleConfig>(options);
    config_->set_key("server", server.to_str(), false);
    if (proxy) config_->set_key("proxy", *proxy, false);
    adapter_ = std::make_unique<NetworkConfigAdapter>(*config_);
    registry_ = chain_test::open_registry(dir_.path() / "wallet" / "headers", ChainContext::for_network(BitcoinRegtest()));
    NetworkSetup setup;
    setup.config = adapter_.get();
    setup.registry = registry_.get();
    setup.executor = loop_.context().get_executor();
    // Guarded by events_mutex_ because saw() and records() read the same containers from the test
    // thread. Only the event name is kept, plus the first argument when that argument is a JSON
    // value.
    setup.events = [this](const std::string &event, std::vector<std::any> args) {
      std::lock_guard guard(events_mutex_);
      events_.insert(event);
      if (!args.empty() && args[0].type() == typeid(json::Value)) records_[event].push_back(std::any_cast<json::Value>(args[0]));
    };
    // A test may set net_ before starting. Otherwise regtest parameters are used.
    setup.net = net_ ? net_ : &BitcoinRegtest();
    setup.default_servers = std::move(defaults);
    setup.timers = timers;
    if (clock) setup.clock = std::move(clock);
    setup.seed = 1;
    network_ = std::make_unique<Network>(setup);
    // A second Network built while one exists throws std::logic_error, and get_instance keeps
    // returning the first one.
    EXPECT_THROW(Network second(setup), std::logic_error);  // one network per process
    EXPECT_EQ(Network::get_instance(), network_.get());
    network_->start();
  }

  // Does nothing when no network exists, so a test that stops the network itself leaves TearDown
  // nothing to do.
  void stop_network() {
    if (!network_) return;
    network_->stop();
    network_.reset();
  }

  bool saw(const std::string &event) {
    std::lock_guard guard(events_mutex_);
    return events_.contains(event);
  }
  // The records an event carried, oldest first.
  std::vector<json::Value> records(const std::string &event) {
    std::lock_guard guard(events_mutex_);
    // Returns a copy taken under the lock. An event never seen gives an empty vector, because
    // operator[] inserts an empty entry.
    return records_[event];
  }

  // Runs `fn` on the event loop and returns its result (for what only the loop may read).
  template <typename F>
  auto on_loop(F fn) {
    // The promise lives on this stack and the lambda holds it by reference. get() blocks until the
    // loop has run fn, so the reference stays valid. Calling this from the loop thread itself
    // would wait forever.
    std::promise<decltype(fn())> done;
    loop_.post([&]() { done.set_value(fn()); });
    return done.get_future().get();
  }

  // True only when the server is the main server and the network also reports being connected.
  bool main_is(const ServerAddr &server) { return network_->main_server() == server && network_->is_connected(); }

  testing::TempDir dir_;
  EventLoop loop_;
  std::unique_ptr<RegtestServers> servers_;
  std::unique_ptr<SimpleConfig> config_;
  std::unique_ptr<NetworkConfigAdapter> adapter_;
  std::unique_ptr<ChainRegistry> registry_;
  std::unique_ptr<Network> network_;
  // Left null, regtest parameters are used.
  const NetworkParams *net_ = nullptr;
  std::mutex events_mutex_;
  std::set<std::string> events_;
  std::map<std::string, std::vector<json::Value>> records_;
};

TEST_F(NetworkWithRegtest, KeepsTenSessionsAndRemembersTheServersItUsed) {
  start_servers(11, 120);
  start_network(servers_->server(0), servers_->server_map());
  // Eleven servers are known, but the network holds ten sessions at once.
  ASSERT_TRUE(eventually([&]() { return network_->get_interfaces().size() == 10 && main_is(servers_->server(0)); }));
  // The recent_servers file fills up as sessions open, so it is polled rather than read once.
  EXPECT_TRUE(eventually([&]() { return read_recent_servers(dir_.path() / "wallet" / "recent_servers").size() == 10; }));
  EXPECT_EQ(read_recent_servers(dir_.path() / "wallet" / "recent_servers").size(), network_->recent_servers().size());
  EXPECT_TRUE(eventually([&]() { return saw("banner") && saw("fee") && saw("fee_histogram") && saw("servers"); }));
  EXPECT_TRUE(saw("default_server_changed"));
  // The local height is read on the loop thread. 120 is the height of the servers' chain.
  EXPECT_TRUE(eventually([&]() { return on_loop([&]() { return network_->get_local_height(); }) == 120; }));
  EXPECT_EQ(network_->connection_status(), "connected");
  EXPECT_EQ(network_->get_servers().size(), 11u);
  EXPECT_NE(network_->banner().find("regtest server 0"), std::string::npos);
  EXPECT_EQ(network_->relay_fee(), 1000);
  EXPECT_EQ(on_loop([&]() { return network_->get_fee_estimates(); }).at(2), 4000);
  EXPECT_EQ(network_->get_network_timeout_seconds(NetworkTimeoutKind::Generic), 30);

  // One server only, without following the best servers: one session, the most patient time limits.
  NetworkParameters one = network_->get_parameters();
  one.oneserver = true;
  one.auto_connect = false;
  // set_parameters is an awaitable, and run_sync drives it to completion on the loop.
  loop_.run_sync(network_->set_parameters(one));
  ASSERT_TRUE(eventually([&]() { return network_->get_interfaces().size() == 1 && main_is(servers_->server(0)); }));
  // The pause shows that no further session is opened once one server is chosen.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(network_->get_interfaces().size(), 1u);
  EXPECT_EQ(network_->get_network_timeout_seconds(NetworkTimeoutKind::Generic), 600);
  EXPECT_EQ(config_->get("oneserver"), json::Value(true));
}

TEST_F(NetworkWithRegtest, ReplacesAMainServerThatLagsBehind) {
  start_servers(3, 120);
  start_network(servers_->server(0), servers_->server_map());
  ASSERT_TRUE(eventually([&]() { return network_->get_interfaces().size() == 3 && main_is(servers_->server(0)); }));
  servers_->control("diverge", {0});  // server 0 stops following the others' chain
  // Three blocks mined on the chain that servers 1 and 2 share (the last argument picks the
  // server). Server 0 is left behind at 120.
  servers_->control("mine", {3, nullptr, 1});
  EXPECT_TRUE(eventually([&]() { return (main_is(servers_->server(1)) || main_is(servers_->server(2))); }));
  // 120 + 3 = 123, the chain of the new main server.
  EXPECT_EQ(on_loop([&]() { return network_->get_local_height(); }), 123);
  // The choice also moves the default server away from the lagging one.
  EXPECT_NE(network_->default_server(), servers_->server(0));
}

TEST_F(NetworkWithRegtest, FollowsThePreferredForkEvenWhenAnotherHasMoreWork) {
  start_servers(2, 120);
  start_network(servers_->server(0), servers_->server_map());
  ASSERT_TRUE(eventually([&]() { return network_->get_interfaces().size() == 2 && main_is(servers_->server(0)); }));
  servers_->control("diverge", {1, 2, 4});  // server 1: the last two blocks replaced by four others
  // Both branches are known once server 1's headers arrive.
  ASSERT_TRUE(eventually([&]() { return on_loop([&]() { return network_->get_blockchains().size(); }) == 2; }));

  // Awaited on the loop. It makes server 1's branch the preferred fork.
  loop_.run_sync(network_->follow_chain_given_server(servers_->server(1)));
  ASSERT_TRUE(eventually([&]() { return main_is(servers_->server(1)); }));
  const PreferredBlock preferred = network_->preferred_block();
  EXPECT_EQ(preferred.height, 119);  // the first block of server 1's own branch
  EXPECT_EQ(preferred.hash, on_loop([&]() { return network_->blockchain()->get_hash(119); }));

  // Server 0's chain overtakes; the network stays on the preferred fork.
  servers_->control("mine", {5, nullptr, 0});
  // Server 0 reaches 125 against server 1's 122 (blocks 119 to 122 after the divergence), so
  // server 0's chain is now the best by work.
  ASSERT_TRUE(eventually([&]() { return registry_->get_best_chain()->height() == 125; }));
  // Gives the network time to switch if it were going to switch.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(main_is(servers_->server(1)));

  // Made the main server by hand, server 0 is left at the next tip for the preferred fork.
  NetworkParameters p = network_->get_parameters();
  p.server = servers_->server(0);
  loop_.run_sync(network_->set_parameters(p));
  ASSERT_TRUE(eventually([&]() { return main_is(servers_->server(0)); }));
  // One block on server 1's branch makes it the tip of the preferred fork again, though server 0's
  // chain stands at 125.
  servers_->control("mine", {1, nullptr, 1});
  EXPECT_TRUE(eventually([&]() { return main_is(servers_->server(1)); }));
  // 122 + 1 = 123, the height of the preferred branch.
  EXPECT_EQ(on_loop([&]() { return network_->get_local_height(); }), 123);
}

// A TLS port on 127.0.0.50 that takes connections and drops them, counting them.
class DroppingServer {
 public:
  // Port 0 gives an ephemeral port. The first accept is queued before the thread calls io_.run(),
  // so run() has work and does not return at once.
  DroppingServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.50"), 0}) {
    accept();
    thread_ = std::thread([this]() { io_.run(); });
  }
  ~DroppingServer() {
    // Stopping makes io_.run() return, so the join can complete.
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  int accepted() const { return accepted_.load(); }

 private:
  void accept() {
    // Each accepted connection is counted, closed at once and followed by a new accept. An error
    // ends the chain of accepts.
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      ++accepted_;
      socket.close();
      accept();
    });
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  // Atomic because the io thread increments it while the test thread reads it.
  std::atomic<int> accepted_{0};
};

TEST_F(NetworkWithRegtest, BacksOffFromAServerThatFails) {
  start_servers(1, 110, false);
  DroppingServer dead;
  ServerMap servers = servers_->server_map();
  // Adds the dropping server to the known servers as a TLS entry for 127.0.0.50.
  servers["127.0.0.50"].set_port("s", std::to_string(dead.port()));
  // The network's clock reads this shared value, starting at 1000 s. The test moves the clock by
  // hand, so back-off waits pass without real time.
  auto now = std::make_shared<std::atomic<double>>(1000.0);
  NetworkTimers timers = quick_timers();
  timers.retry_initial = 15;
  timers.retry_max = 600;
  start_network(servers_->server(0), servers, timers, std::nullopt, [now]() { return now->load(); });
  ASSERT_TRUE(eventually([&]() { return dead.accepted() > 0 && main_is(servers_->server(0)); }));
  // Each try may connect a few times (the certificate is fetched with retries); then quiet.
  const auto settled = [&]() {
    // Returns the count once 1.5 s pass with no new connection.
    int before = dead.accepted();
    for (;;) {
      std::this_thread::sleep_for(1500ms);
      if (dead.accepted() == before) return before;
      before = dead.accepted();
    }
  };
  const int first = settled();
  *now = *now + 31;  // 15 s × 2 after one failed try: retried
  ASSERT_TRUE(eventually([&]() { return dead.accepted() > first; }));
  const int second = settled();
  *now = *now + 31;  // after two failed tries the wait is 60 s
  // 31 s is short of the 60 s wait, so no connection is attempted.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(dead.accepted(), second);
  *now = *now + 30;
  EXPECT_TRUE(eventually([&]() { return dead.accepted() > second; }));
  // The failing server never stays in the sessions. Only server 0 does.
  EXPECT_EQ(network_->get_interfaces(), std::vector<ServerAddr>{servers_->server(0)});
}

TEST_F(NetworkWithRegtest, RequestsMoveToAnotherServerWhenOneStallsOrLies) {
  start_servers(2, 110);
  NetworkTimers timers = quick_timers();
  // A dropped server is not tried again at once, so the request finds the other one.
  timers.retry_initial = 2;
  timers.retry_max = 2;
  start_network(servers_->server(0), servers_->server_map(), timers);
  const TestKey key(3);
  // Sends one coin to the test key, then fetches the raw hex that get_transaction is expected to
  // return.
  const std::string txid = servers_->control("send", {key.address, json::Value(Decimal(1))}).as_string();
  const std::string hex = servers_->control("transaction", {txid}).as_string();

  struct Case {
    const char *name;
    json::Value fault;
    bool moves_on;
  } cases[] = {
      {"a stalled reply times out", json::Object{{"method", "blockchain.transaction.get"}, {"on", true}}, true},
      {"another transaction is a corrupted reply", json::Value(true), true},
      {"an error reply is passed on, without its text", json::Object{{"method", "blockchain.transaction.get"}, {"code", -32603}}, false},
  };
  // Paired with cases by index. It names the fault that each case injects into server 0.
  const char *fault_names[] = {"stall", "wrong_transaction", "error"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    NetworkParameters p = network_->get_parameters();
    // Each round first makes server 0 the main server again, because a case that moves on leaves
    // server 1 as main.
    p.server = servers_->server(0);
    loop_.run_sync(network_->set_parameters(p));
    ASSERT_TRUE(eventually([&]() { return network_->get_interfaces().size() == 2 && main_is(servers_->server(0)); }));
    servers_->control("fault", {0, fault_names[i], cases[i].fault});
    if (cases[i].moves_on) {
      // One-second limit per request. Cases that move on are answered by server 1, which then
      // becomes the main server.
      EXPECT_EQ(loop_.run_sync(network_->get_transaction(txid, 1s)), hex);
      EXPECT_TRUE(main_is(servers_->server(1)));
    } else {
      try {
        loop_.run_sync(network_->get_transaction(txid, 1s));
        ADD_FAILURE() << "no error";
      } catch (const UntrustedServerReturnedError &e) {
        // The server's own error text is replaced by this fixed message, and server 0 stays main.
        EXPECT_STREQ(e.what(), "The server returned an error.");
      }
      EXPECT_TRUE(main_is(servers_->server(0)));
    }
    servers_->control("clear_faults", {0});
  }

  // Every server stalls: after ten rounds the request gives up.
  for (int s : {0, 1}) servers_->control("fault", {s, "stall", json::Object{{"method", "blockchain.transaction.get"}, {"on", true}}});
  // With a 200 ms limit and both servers stalling, every round fails.
  EXPECT_THROW(loop_.run_sync(network_->get_transaction(txid, 200ms)), BestEffortRequestFailed);
}

TEST_F(NetworkWithRegtest, BroadcastGivesTheTxidOrTheUsersText) {
  start_servers(1, 110, false);
  start_network(servers_->server(0), servers_->server_map());
  ASSERT_TRUE(eventually([&]() { return main_is(servers_->server(0)); }));
  const TestKey key(4), other(5);
  const std::string funding_id = servers_->control("send", {key.address, json::Value(Decimal(2))}).as_string();
  auto funding = std::make_shared<const Transaction>(servers_->control("transaction", {funding_id}).as_string());
  // Index of the funding output that pays the test key, spent by every transaction below.
  const uint32_t index = output_to(*funding, key.script);
  // Two coins in the smallest unit, the full value of that output.
  const int64_t value = 200000000;
  const auto send = [&](int64_t amount) {
    return loop_.run_sync(network_->broadcast_transaction(Transaction(pay(key, {{funding, index}}, {{other.script, amount}}))));
  };

  // The same spend, built again here only to compute the txid that the broadcast should return.
  const Transaction paid(pay(key, {{funding, index}}, {{other.script, value - 10000}}));
  EXPECT_EQ(send(value - 10000), *paid.txid());
  EXPECT_NE(servers_->control("transaction", {*paid.txid()}).as_string(), "");

  struct Refusal {
    int64_t amount;
    std::string text;
  } refusals[] = {
      {value - 20000, "txn-mempool-conflict"},
      {1, "Transaction could not be broadcast due to dust outputs."},
  };
  for (const Refusal &r : refusals) {
    try {
      send(r.amount);
      ADD_FAILURE() << r.text;
    } catch (const TxBroadcastServerReturnedError &e) {
      EXPECT_EQ(e.what(), r.text);
    }
  }
}

TEST_F(NetworkWithRegtest, MasternodeListRequestsPassOnErrorsWithoutTheServersWords) {
  // A test network without masternodes answers both requests with an error.
  start_servers(1, 110, false);
  // Stops the network when the test body ends, however it ends, including an early return from a
  // failed ASSERT.
  struct AtExit {
    std::function<void()> fn;
    ~AtExit() { fn(); }
  } stop_first{[this]() { stop_network(); }};
  start_network(servers_->server(0), servers_->server_map());
  ASSERT_TRUE(eventually([&]() { return main_is(servers_->server(0)); }));
  const auto error_text = [&](asio::awaitable<json::Value> request) -> std::string {
    try {
      loop_.run_sync(std::move(request));
    } catch (const UntrustedServerReturnedError &e) {
      return e.what();
    }
    return "answered";
  };
  EXPECT_EQ(error_text(network_->protx_diff(1, 51)), "The server returned an error.");
  EXPECT_EQ(error_text(network_->protx_info(std::string(64, 'a'))), "The server returned an error.");
  // A malformed hash fails with std::invalid_argument rather than with a server error.
  EXPECT_THROW(loop_.run_sync(network_->protx_info("not a hash")), std::invalid_argument);
}

TEST_F(NetworkWithRegtest, OnionServersGoThroughTheProxyByNameAtMostSixAtOnce) {
  start_servers(7, 110, false);
  testing::SocksServerOptions socks;
  ServerMap onions;
  std::vector<ServerAddr> names;
  for (int i = 0; i < 7; ++i) {
    // Each onion name is mapped by the SOCKS server to the port of one regtest server.
    const std::string host = "regtest" + std::to_string(i) + "abcdefghijklmnop.onion";
    socks.names[host] = static_cast<uint16_t>(servers_->server(i).port());
    onions[host].set_port("s", std::to_string(servers_->server(i).port()));
    names.emplace_back(host, servers_->server(i).port(), "s");
  }
  testing::SocksTestServer proxy(socks);
  start_network(names[0], onions, quick_timers(), "socks5:127.0.0.1:" + std::to_string(proxy.port()) + "::");
  // The servers also announce each other by address; only the onion sessions count here.
  const auto onion_sessions = [&]() {
    const std::vector<ServerAddr> all = network_->get_interfaces();
    return std::count_if(all.begin(), all.end(), [](const ServerAddr &s) { return s.is_onion(); });
  };
  // Seven onion servers are known, but only six onion sessions are expected.
  ASSERT_TRUE(eventually([&]() { return onion_sessions() == 6 && main_is(names[0]); }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(onion_sessions(), 6);
  // Through the proxy, the generic timeout is reported as 45 s, against 30 s in the first test.
  EXPECT_EQ(network_->get_network_timeout_seconds(NetworkTimeoutKind::Generic), 45);
  // Every onion server was asked for by name: nothing was looked up here.
  std::set<std::string> asked;
  // Only requests by name are collected, so equal sets show that every onion host was requested by
  // name.
  for (const auto &r : proxy.requests())
    if (r.kind == testing::SocksRequest::Kind::name) asked.insert(r.host);
  std::set<std::string> all_names;
  for (const auto &n : names) all_names.insert(n.host());
  EXPECT_EQ(asked, all_names);
  EXPECT_TRUE(saw("proxy_set"));
}

}  // namespace
}  // namespace halvoren
