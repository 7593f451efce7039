// Broadcasting through a server of the local network: the id back, and refusals as the
// fixed texts users see; and the fee estimates combined over sessions.
#include <gtest/gtest.h>

#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/network/broadcast.h"
#include "core/network/chain_fixtures.h"
#include "core/network/fee_estimates.h"
#include "core/network/network_errors.h"
#include "core/network/notification_session.h"
#include "regtest/network.h"
#include "regtest/regtest_fixtures.h"
#include "support/run_coroutine.h"
#include "core/foundations/coroutine_frames.h"

namespace halvoren {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using regtest::test::TestKey;

struct Case {
  const char *what;
  Bytes raw;
  std::string expected;  // txid, or the user text
};

asio::awaitable<void> broadcast_all(uint16_t port, const std::vector<Case> &cases) {
  SessionOptions o;
  auto session = co_await NotificationSession::open("127.0.0.1", port, o);
  ServerRequests requests(session, &BitcoinRegtest());
  for (const Case &c : cases) {
    std::string got;
    try {
      got = co_await broadcast_transaction(requests, Transaction(c.raw), get_logger("test"));
    } catch (const TxBroadcastServerReturnedError &e) {
      got = e.what();
      EXPECT_NE(e.get_message_for_gui().find("The server returned an error when broadcasting the transaction."),
                std::string::npos);
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
  session->close();
}

TEST(Broadcast, TheIdComesBackAndRefusalsBecomeFixedTexts) {
  chain_test::load_x11();
  regtest::NetworkOptions no;
  no.initial_blocks = 101;
  no.control = false;
  regtest::RegtestNetwork network(no);
  network.start();
  const TestKey alice(0x61), bob(0x62);
  const std::string funding = network.send(alice.address, 5 * COIN);
  network.mine(1);
  // The funding transaction, read back through the network's own control call.
  auto funding_tx = std::make_shared<Transaction>(network.control("transaction", {funding}).as_string());
  const uint32_t out = regtest::test::output_to(*funding_tx, alice.script);
  TestKey impostor = alice;
  impostor.secret = bob.secret;
  const Bytes good = regtest::test::pay(alice, {{funding_tx, out}}, {{bob.script, 5 * COIN - 1000}});
  const std::vector<Case> cases{
      {"forged signature", regtest::test::pay(impostor, {{funding_tx, out}}, {{bob.script, 5 * COIN - 1000}}),
       "Signature must be zero for failed CHECK(MULTI)SIG operation"},
      {"fee below the relay fee", regtest::test::pay(alice, {{funding_tx, out}}, {{bob.script, 5 * COIN - 5}}),
       "min relay fee not met"},
      {"valid", good, *Transaction(good).txid()},
      {"double spend", regtest::test::pay(alice, {{funding_tx, out}}, {{alice.script, 5 * COIN - 2000}}),
       "txn-mempool-conflict"},
  };
  asio::io_context io;
  const uint16_t port = static_cast<uint16_t>(network.state().at("servers").at(0).at("tcp_port").as_int());
  testing::run_coroutine(io, broadcast_all(port, cases), 60s);
}

TEST(FeeEstimates, MediansOverSessionsOrTheMainSessionAlone) {
  const std::vector<FeeEstimates> sessions{{{25, 1000}, {2, 4000}}, {{25, 3000}, {2, 0}}, {{25, 2001}}, {{10, 7}}};
  EXPECT_EQ(combine_fee_estimates(sessions, true, {}), (FeeEstimates{{25, 2001}, {2, 4000}, {10, 7}}));
  EXPECT_EQ(combine_fee_estimates({{{5, 3}}, {{5, 4}}}, true, {}), (FeeEstimates{{5, 3}}));  // 3.5 truncated
  const int64_t huge = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(combine_fee_estimates({{{5, huge}}, {{5, huge}}}, true, {}), (FeeEstimates{{5, huge}}));
  EXPECT_EQ(combine_fee_estimates(sessions, false, {{25, 42}}), (FeeEstimates{{25, 42}}));
  EXPECT_TRUE(combine_fee_estimates({}, true, {}).empty());
}

}  // namespace
}  // namespace halvoren
