// One connection to a server of the local network, from negotiation to following tips.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/network/chain_fixtures.h"
#include "core/network/interface.h"
#include "regtest/network.h"
#include "support/program_runner.h"
#include "support/run_coroutine.h"
#include "core/foundations/coroutine_frames.h"

namespace halvoren {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace chain_test;

// Host that an Interface calls back into. It supplies a regtest header registry, a certificate
// store in the test directory, no proxy and fixed timeouts, and it counts the callbacks so the
// tests can check how many tips, fee rounds and disconnections reached it.
class TestHost : public InterfaceHost {
 public:
  // The certificate store writes under the same directory as the registry, and its 10 ms retry
  // delay keeps certificate fetching quick in the TLS test. header_lock_ is bound to the executor
  // of the io_context that the tests run their coroutines on.
  TestHost(const std::filesystem::path &dir, asio::io_context &io)
      : registry_(open_registry(dir, context_for(BitcoinRegtest()))),
        certificates_(ServerCertificatesOptions{.data_dir = dir, .retry_delay = 10ms}),
        header_lock_(io.get_executor()) {}
  ChainRegistry &registry() override { return *registry_; }
  ServerCertificates &certificates() override { return certificates_; }
  std::optional<SocksProxy> proxy() const override { return std::nullopt; }
  AsyncMutex &header_lock() override { return header_lock_; }
  // Every interface is taken as the main server and every bucket is accepted, so the host filters
  // nothing from the single connection.
  bool is_main_server(const Interface &) const override { return true; }
  bool accepts_bucket(const Interface &) override { return true; }
  std::chrono::milliseconds generic_timeout() const override { return 30s; }
  std::chrono::milliseconds urgent_timeout() const override { return 10s; }
  void on_tip_processed(Interface &) override { ++tips; }
  void on_fee_estimates(Interface &) override { ++fee_rounds; }
  void on_connection_down(Interface &) override { ++downs; }

  int tips = 0, fee_rounds = 0, downs = 0;

 private:
  std::unique_ptr<ChainRegistry> registry_;
  ServerCertificates certificates_;
  AsyncMutex header_lock_;
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

// Until `done` holds or 30 s pass.
asio::awaitable<bool> eventually(std::function<bool()> done) {
  // Polls every 50 ms, at most 600 times, so for about 30 s. The last check after the loop gives
  // the result, so a condition that comes true during the final pause still counts.
  for (int i = 0; i < 600 && !done(); ++i) co_await pause(50ms);
  co_return done();
}

class InterfaceWithRegtest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { load_x11(); }
  // Starts a local regtest network with `blocks` blocks already mined and with control turned off.
  // It then keeps a copy of the network's state, from which server() reads the ports.
  void start(int blocks) {
    regtest::NetworkOptions o;
    o.initial_blocks = blocks;
    o.control = false;
    network_ = std::make_unique<regtest::RegtestNetwork>(o);
    network_->start();
    state_ = network_->state();
  }
  // Gives the first server in the state on loopback: its TLS port with protocol "s", or its plain
  // TCP port with "t".
  ServerAddr server(bool tls) const {
    const json::Value &s = state_.at("servers").at(0);
    return ServerAddr("127.0.0.1", static_cast<int>(s.at(tls ? "ssl_port" : "tcp_port").as_int()), tls ? "s" : "t");
  }
  // Bodies are named coroutines: g++ 12 warns wrongly about the frames of coroutine lambdas.
  void run(asio::awaitable<void> body) { testing::run_coroutine(io_, std::move(body), std::chrono::seconds(120)); }

  // Members are initialised in declaration order, so dir_ and io_ must stay above host_, which
  // reads both.
  testing::TempDir dir_;
  asio::io_context io_;
  TestHost host_{dir_.path(), io_};
  std::unique_ptr<regtest::RegtestNetwork> network_;
  json::Value state_;
};

// Short ping and fee timers make two fee rounds arrive well within the wait. The interface runs
// detached on the test's executor. The body waits for negotiation, then for catch-up to 2500, then
// for two newly mined blocks and the fee estimates, and finally closes the session.
asio::awaitable<void> follows_the_server(InterfaceWithRegtest &t, bool tls) {
  auto iface = std::make_shared<Interface>(t.host_, t.server(tls), InterfaceTimers{.ping = 100ms, .fee_estimates = 100ms});
  asio::co_spawn(co_await asio::this_coro::executor, iface->run(), asio::detached);
  EXPECT_TRUE(co_await iface->wait_ready(30s));
  // Taken once: the lambdas below re-read the height of this same chain object while headers
  // arrive.
  auto best = t.host_.registry().get_best_chain();
  EXPECT_TRUE(co_await eventually([&]() { return best->height() == 2500; }));
  t.network_->mine(2);
  EXPECT_TRUE(co_await eventually([&]() { return best->height() == 2502; }));
  EXPECT_EQ(iface->tip(), 2502);
  EXPECT_TRUE(co_await eventually([&]() { return t.host_.fee_rounds >= 2; }));
  EXPECT_EQ(iface->fee_estimates_eta().at(25), 1000);
  EXPECT_EQ(iface->fee_estimates_eta().at(2), 4000);
  EXPECT_EQ(iface->bucket_based_on_ipaddress(), "");  // loopback
  // A deliberate close is still reported to the host as one connection down.
  iface->close();
  EXPECT_TRUE(co_await eventually([&]() { return iface->disconnected(); }));
  EXPECT_EQ(t.host_.downs, 1);
}

TEST_F(InterfaceWithRegtest, NegotiatesCatchesUpAndFollowsTipsOverTcp) {
  start(2500);
  run(follows_the_server(*this, false));
}

TEST_F(InterfaceWithRegtest, PinsASelfSignedServerAndFollowsItOverTls) {
  start(2500);
  run(follows_the_server(*this, true));
  // After the TLS run, the server's certificate has been stored under certs/, in a file named by
  // host.
  EXPECT_FALSE(slurp(dir_.path() / "certs" / "127.0.0.1").empty());
}

asio::awaitable<void> dropped(InterfaceWithRegtest &t) {
  auto iface = std::make_shared<Interface>(t.host_, t.server(false));
  // run() is awaited here rather than spawned, and it returns once the session ends, so the checks
  // below see the final state without polling.
  co_await iface->run();
  EXPECT_FALSE(iface->ready());
  EXPECT_TRUE(iface->disconnected());
  EXPECT_EQ(t.host_.downs, 1);
}

TEST_F(InterfaceWithRegtest, AServerWithAnotherProtocolVersionIsDropped) {
  start(10);
  // Server 0 now reports protocol version 1.2, which the test expects the interface to refuse
  // during negotiation.
  network_->control("fault", {0, "protocol_version", "1.2"});
  run(dropped(*this));
}

}  // namespace
}  // namespace halvoren
