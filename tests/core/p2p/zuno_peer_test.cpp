// Peer connections against the simulated peers of the real halvoren-zuno-regtest
// program, on loopback: the handshake, pings, addresses, the fault modes, the
// connection monitor, the masternode-list diff slot and SOCKS; the peer-text parser and
// the spork check on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "core/foundations/address.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/coroutine_frames.h"
#include "core/foundations/ecc.h"
#include "core/foundations/json.h"
#include "core/network/async_sleep.h"
#include "core/network/await_outcome.h"
#include "core/network/network_errors.h"
#include "core/p2p/p2p_cmd.h"
#include "core/p2p/p2p_enums.h"
#include "core/p2p/zuno_peer.h"
#include "core/p2p/zuno_peer_text.h"
#include "core/p2p/zuno_spork_check.h"
#include "regtest/control_client.h"
#include "support/background_program.h"
#include "support/program_runner.h"
#include "support/recording_peer_owner.h"
#include "support/run_coroutine.h"
#include "support/socks_server.h"
#include "support/test_files.h"

namespace halvoren {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::BackgroundProgram;
using testing::eventually_on_loop;
using testing::RecordingPeerOwner;
using testing::run_coroutine;


// Short times so that every case ends quickly; a first ping soon after the handshake.
ZunoPeerOptions quick_options() {
  // Every time here is short so a case finishes in seconds; the tests that need other values copy
  // these options and change single fields.
  ZunoPeerOptions o;
  o.timeout = 2s;
  o.monitor_interval = 50ms;
  // Five minutes is far beyond any case's run, so the regular ping never comes due here;
  // QuietSlowPeerIsNotDroppedByTheMonitor lowers it to see repeated pings.
  o.ping_interval = 300s;
  o.ping_idle = 50ms;
  o.idle_step = 20ms;
  o.message_pause = 1ms;
  // The diff-slot test depends on this value: its 50ms waits are shorter, so its second request is
  // still pending when a third one is tried, and the 300ms expiry ends that request well inside
  // the scenario's 20s limit.
  o.mnlistdiff_timeout = 300ms;
  return o;
}


class ZunoPeerTest : public ::testing::Test {
 protected:
  // Passed to the program as --peers. SetUp resets each of these peers, the address test expects
  // kPeers - 1 addresses back, and the control test uses kPeers as the first index that does not
  // exist.
  static constexpr int kPeers = 10;

  // Starts one regtest program for the whole suite. Both ports are 0, so the system picks them;
  // tests learn each peer's address through the control client, which finds the program through
  // the state file in the temporary directory.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    state_file_ = dir_->path() / "regtest-state.json";
    program_ = new BackgroundProgram(fs::path(HALVOREN_BINARY_DIR) / "halvoren-zuno-regtest",
                                     {"--memory", "--state-file", state_file_.string(), "--port", "0", "--no-tls",
                                      "--blocks", "3", "--peers", std::to_string(kPeers), "--peer-port", "0"});
    // Blocks until the program prints the line it shows once its network is up, at most 60s; a
    // failure prints the program's error output.
    ASSERT_TRUE(program_->wait_for_output("Ctrl-C stops the network.", 60s)) << program_->err();
  }
  static void TearDownTestSuite() {
    // The program is stopped before its directory is removed, because the directory holds the
    // state file the program uses.
    delete program_;
    delete dir_;
  }

  void SetUp() override {
    // Faults are set in the shared program and outlive a test, so each test starts with every peer
    // healthy again.
    for (int i = 0; i < kPeers; ++i) set_fault(i, "none");
  }

  static json::Value control(const std::string &method, const json::Array &params) {
    // Builds a client from the state file on every call and returns the call's JSON result; an
    // error from the program comes back as an exception, as ControlRefusesUnknownPeersAndModes
    // checks.
    return regtest::ControlClient::from_state_file(state_file_).call(method, params);
  }
  static void set_fault(int peer, const std::string &mode) { control("peer_fault", json::Array{peer, mode}); }
  static std::string peer_text(int i) {
    // Reads the i-th entry of the "peers" list and returns its "peer" field, the host:port text
    // that launch and deserialize_peer take.
    return control("peers", {}).at(static_cast<size_t>(i)).at("peer").as_string();
  }

  // Starts a connection whose run() lives on the test's loop.
  std::shared_ptr<ZunoPeer> launch(const std::string &text, RecordingPeerOwner &owner, ZunoPeerOptions options) {
    auto peer = ZunoPeer::create(io_.get_executor(), text, owner, std::move(options));
    // Spawned detached on io_, so it only makes progress while the test drives io_ through
    // run_coroutine; the returned shared_ptr keeps the connection alive for the test.
    asio::co_spawn(io_, peer->run(), asio::detached);
    return peer;
  }

  // Closes what is still open and lets every run() end before the owners go.
  void finish(const std::vector<std::shared_ptr<ZunoPeer>> &peers, const std::vector<RecordingPeerOwner *> &owners) {
    // Every peer is closed, including those that already fell; the wait then needs each owner to
    // report exactly one down, so a second report would also fail it.
    for (auto &p : peers) p->close();
    auto all_down = [&]() {
      return std::all_of(owners.begin(), owners.end(), [](RecordingPeerOwner *o) { return o->downs == 1; });
    };
    // Polls the condition on io_ for up to 5s, with 10s as the outer limit on driving the loop.
    EXPECT_TRUE(run_coroutine(io_, eventually_on_loop(all_down, 5s), 10s));
  }

  // One loop per test, since gtest builds a new fixture for each test; every connection a test
  // launches shares it.
  asio::io_context io_;
  // Created in SetUpTestSuite and destroyed in TearDownTestSuite, so they are static pointers
  // shared by all tests of the suite.
  static inline testing::TempDir *dir_ = nullptr;
  static inline fs::path state_file_;
  static inline BackgroundProgram *program_ = nullptr;
};

TEST_F(ZunoPeerTest, HandshakeThenPingRoundTripAndAddressesOfTheOtherPeers) {
  RecordingPeerOwner owner;
  auto peer = launch(peer_text(0), owner, quick_options());
  // Read before the handshake; the peer's version message must report this same start height.
  const int height = static_cast<int>(control("info", {}).at("height").as_int());

  auto scenario = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await peer->wait_ready(5s));
    EXPECT_EQ(owner.ready, 1);
    EXPECT_TRUE(peer->ready());
    EXPECT_EQ(peer->version()->user_agent, "/Zuno regtest peer:0/");
    EXPECT_EQ(peer->version()->start_height, height);
    auto pinged = [&]() { return peer->ping_time().has_value(); };
    // Relies on ping_idle of 50ms: a ping goes out soon after the handshake and ping_time is set
    // once its pong was measured.
    EXPECT_TRUE(co_await eventually_on_loop(pinged, 5s));

    // The simulated peer answers with an address list, which reaches the owner's found list.
    co_await peer->send_msg("getaddr");
    auto got_addr = [&]() { return !owner.found.empty(); };
    EXPECT_TRUE(co_await eventually_on_loop(got_addr, 5s));
  };
  run_coroutine(io_, scenario(), 20s);

  std::vector<std::string> others;
  for (int i = 1; i < kPeers; ++i) others.push_back(peer_text(i));
  // Both lists are sorted because the order of the returned addresses is not what is checked: the
  // answer must hold every other simulated peer and not peer 0 itself.
  std::sort(owner.found.begin(), owner.found.end());
  std::sort(others.begin(), others.end());
  EXPECT_EQ(owner.found, others);
  EXPECT_GE(*peer->ping_time(), 0);
  // The network's totals see every byte the peer counted.
  EXPECT_GT(peer->read_bytes(), 0u);
  // The owner's totals equal the peer's own counters, so every byte the peer counted was also
  // passed to its owner.
  EXPECT_EQ(owner.read_total, peer->read_bytes());
  EXPECT_EQ(owner.write_total, peer->write_bytes());
  // Nothing ended the connection during the scenario; the one down report comes from finish.
  EXPECT_EQ(owner.downs, 0);

  finish({peer}, {&owner});
  EXPECT_EQ(owner.reason, "");  // closed by us: no fault of the peer's
  EXPECT_FALSE(peer->is_open());
}

// Every fault at once, beside a healthy peer that must not notice.
TEST_F(ZunoPeerTest, EachFaultModeEndsOnlyItsOwnConnection) {
  // One row per connection; each row uses its own simulated peer, so one fault cannot touch
  // another row's connection.
  struct Case {
    int peer;
    std::string mode;
    bool survives;          // still up at the end, its ping answered
    bool handshakes;        // became ready
    std::string reason;     // part of the disconnect reason when it does not survive
  };
  // Peer 7 is not connected here; SetUp left it healthy and it stays idle.
  const std::vector<Case> cases = {
      {0, "none", true, true, ""},
      {1, "junk", true, true, ""},  // resynchronised after the junk
      {2, "bad_checksum", true, true, ""},  // the garbled copies are dropped, not fatal
      {3, "oversize", false, false, "incoming msg payload to large"},
      {4, "truncated", false, false, "error reading msg, EOF reached"},
      {5, "silent", false, false, "Peer version handshake failed"},
      {6, "deaf", false, true, "read timeout"},
      {8, "verack_first", true, true, ""},
      {9, "no_verack", false, false, "Peer version handshake failed"},
  };
  // All faults are set before any connection starts, so each peer misbehaves from its first byte.
  for (const Case &c : cases) set_fault(c.peer, c.mode);

  ZunoPeerOptions options = quick_options();
  // A 1s timeout lets the deaf peer, which handshakes and then stops answering, be dropped for a
  // read timeout within the 10s wait.
  options.timeout = 1s;
  std::vector<std::unique_ptr<RecordingPeerOwner>> owners;
  std::vector<std::shared_ptr<ZunoPeer>> peers;
  for (const Case &c : cases) {
    owners.push_back(std::make_unique<RecordingPeerOwner>());
    peers.push_back(launch(peer_text(c.peer), *owners.back(), options));
  }

  // The cases are settled when every surviving connection has a measured ping and every failing
  // one has reported down; a single unfinished case keeps the poll going.
  auto settled = [&]() {
    for (size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].survives && !peers[i]->ping_time()) return false;
      if (!cases[i].survives && owners[i]->downs == 0) return false;
    }
    return true;
  };
  EXPECT_TRUE(run_coroutine(io_, eventually_on_loop(settled, 10s), 15s));

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].mode);
    // The deaf peer became ready before it failed, so ready counts 1 for it even though it does
    // not survive.
    EXPECT_EQ(owners[i]->ready, cases[i].handshakes ? 1 : 0);
    if (cases[i].survives) {
      EXPECT_EQ(owners[i]->downs, 0) << owners[i]->reason;
      EXPECT_TRUE(peers[i]->is_open());
    } else {
      EXPECT_EQ(owners[i]->downs, 1);
      EXPECT_NE(owners[i]->reason.find(cases[i].reason), std::string::npos) << owners[i]->reason;
      // A connection that fell is no longer ready, including the deaf one that had been.
      EXPECT_FALSE(peers[i]->ready());
    }
  }
  EXPECT_EQ(peers[0]->dropped_messages(), 0u);
  // The healthy peer lost no message, while the bad_checksum peer's garbled copies were counted as
  // dropped and its connection kept going.
  EXPECT_GT(peers[2]->dropped_messages(), 0u);

  // The healthy connection still answers after the others fell.
  auto healthy = peers[0];
  auto more = [&]() -> asio::awaitable<void> {
    co_await healthy->send_msg("getaddr");
    auto got_addr = [&]() { return !owners[0]->found.empty(); };
    EXPECT_TRUE(co_await eventually_on_loop(got_addr, 5s));
  };
  run_coroutine(io_, more(), 10s);

  // finish takes raw pointers; the unique_ptrs in owners keep every owner alive until the end of
  // the test.
  std::vector<RecordingPeerOwner *> raw;
  for (auto &o : owners) raw.push_back(o.get());
  finish(peers, raw);
}

// A peer that stays quiet for longer than the timeout and answers pings late is
// healthy: our own ping going out after the quiet spell must not count against it.
TEST_F(ZunoPeerTest, QuietSlowPeerIsNotDroppedByTheMonitor) {
  // Peer 7 takes no part in the other tests, so its slow answers affect only this one.
  set_fault(7, "slow");
  ZunoPeerOptions options = quick_options();
  options.timeout = 1s;
  options.ping_interval = 1500ms;  // longer than the timeout: quiet spells between pings
  RecordingPeerOwner owner;
  auto peer = launch(peer_text(7), owner, options);

  // Bytes written up to the first measured pong, the base for counting the pings that follow.
  uint64_t written_after_first_ping = 0;
  auto scenario = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await peer->wait_ready(5s));
    auto pinged = [&]() { return peer->ping_time().has_value(); };
    EXPECT_TRUE(co_await eventually_on_loop(pinged, 5s));
    written_after_first_ping = peer->write_bytes();
    // With the ping due every 1500ms, 3500ms is time for two more pings after the first, each
    // after a quiet spell longer than the 1s timeout.
    co_await sleep_for(3500ms);  // two more pings, each after a quiet spell
  };
  run_coroutine(io_, scenario(), 20s);

  EXPECT_EQ(owner.downs, 0) << owner.reason;
  EXPECT_TRUE(peer->is_open());
  // GE rather than EQ, since other messages may also be written in this time.
  EXPECT_GE(peer->write_bytes(), written_after_first_ping + 2 * 32);  // two pings of 32 bytes
  // A lower bound on the measured ping; the faster first ping alone would not reach it if the
  // later late pongs had not been measured.
  EXPECT_GE(*peer->ping_time(), 250);  // the late pongs were measured
  finish({peer}, {&owner});
}

TEST_F(ZunoPeerTest, DiffSlotIsFreeAgainAfterCancelTimeoutAndClose) {
  RecordingPeerOwner owner;
  auto peer = launch(peer_text(0), owner, quick_options());
  // Two 32-byte hashes, base and tip of the requested diff.
  const Bytes base(32, 1);
  const Bytes tip(32, 2);

  auto scenario = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await peer->wait_ready(5s));

    // Cancelled by a caller that stopped waiting (the simulated peer never answers).
    asio::steady_timer impatience(co_await asio::this_coro::executor);
    impatience.expires_after(100ms);
    auto request = outcome(peer->getmnlistd(base, tip));
    auto wait = impatience.async_wait(asio::use_awaitable);
    // The || operator waits for the first of the two and cancels the other; index 1 means the
    // timer won and the pending request was cancelled.
    auto first = co_await (std::move(request) || std::move(wait));
    EXPECT_EQ(first.index(), 1u);
    // Cancelling the waiting caller must release the slot at once, before a new request.
    EXPECT_FALSE(peer->diff_request_running());

    // The slot is free: a new request goes out and times out; one beside it is refused.
    auto timed = outcome(peer->getmnlistd(base, tip));
    auto second = [&]() -> asio::awaitable<std::string> {
      // The 50ms wait lets the first request take the slot; its 300ms timeout has not run out yet,
      // so the slot is still held.
      co_await sleep_for(50ms);
      EXPECT_TRUE(peer->diff_request_running());
      auto again = co_await outcome(peer->getmnlistd(base, tip));
      // The refused request's error as text; a null error would make it empty and fail the check
      // below.
      co_return error_text(again.second);
    };
    // The && operator runs both at once and waits for both; the first ends with a timeout after
    // 300ms, the second is refused right away.
    auto both = co_await (std::move(timed) && second());
    // The pair's second member is the exception; a null one would mean the request succeeded.
    EXPECT_TRUE(std::get<0>(both).second) << "a diff came from a peer that sends none";
    try {
      // Rethrown only to test its type: anything other than RequestTimedOut is a failure.
      std::rethrow_exception(std::get<0>(both).second);
    } catch (const RequestTimedOut &) {
    } catch (const std::exception &e) {
      ADD_FAILURE() << "not a timeout: " << e.what();
    }
    EXPECT_EQ(std::get<1>(both), "mnlistdiff request already running");
    EXPECT_FALSE(peer->diff_request_running());

    // The connection closing under a waiting request frees the slot too.
    auto closing = [&]() -> asio::awaitable<void> {
      co_await sleep_for(50ms);
      // Closes the connection 50ms into the third request, while that request still waits for its
      // answer.
      peer->close();
    };
    auto third = outcome(peer->getmnlistd(base, tip));
    auto ended = co_await (std::move(third) && closing());
    EXPECT_TRUE(ended.second);
    if (ended.second) {
      // The waiting request fails with an error whose text mentions the close.
      EXPECT_NE(error_text(ended.second).find("closed"), std::string::npos);
    }
    EXPECT_FALSE(peer->diff_request_running());
  };
  run_coroutine(io_, scenario(), 20s);
  // The peer is already closed; finish closes it again and waits for the single down report.
  finish({peer}, {&owner});
  // An empty reason shows the close was ours and not blamed on the peer.
  EXPECT_EQ(owner.reason, "");
}

TEST_F(ZunoPeerTest, ConnectsThroughSocksProxyByName) {
  const std::string text = peer_text(0);  // on 127.0.0.1, where the test proxy connects
  // Only the port is needed; the proxy is told to reach that port under a made-up name.
  const auto [host, port] = deserialize_peer(text);
  testing::SocksServerOptions so;
  // The test proxy turns this name into the peer's port on 127.0.0.1.
  so.names["zuno-node.test"] = port;
  testing::SocksTestServer proxy(so);

  ZunoPeerOptions options = quick_options();
  options.proxy = SocksProxy{SocksProxy::Mode::socks5, "127.0.0.1", proxy.port()};
  RecordingPeerOwner owner;
  // The name can only be reached through the proxy, so a ready connection shows the proxy carried
  // it.
  auto peer = launch("zuno-node.test:" + std::to_string(port), owner, options);
  auto scenario = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await peer->wait_ready(5s));
    auto pinged = [&]() { return peer->ping_time().has_value(); };
    EXPECT_TRUE(co_await eventually_on_loop(pinged, 5s));
  };
  run_coroutine(io_, scenario(), 20s);
  // Exactly one connect request reached the proxy, carrying the name rather than an address.
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].host, "zuno-node.test");  // resolved by the proxy, not here
  finish({peer}, {&owner});
}

TEST_F(ZunoPeerTest, UnreachablePeerIsReportedDownAndNeverReady) {
  // A port nothing listens on: the listener of a stopped acceptor.
  uint16_t port = 0;
  {
    asio::ip::tcp::acceptor a(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The acceptor closes at the end of this scope, before the peer connects, so the port has no
    // listener.
    port = a.local_endpoint().port();
  }
  RecordingPeerOwner owner;
  auto peer = launch("127.0.0.1:" + std::to_string(port), owner, quick_options());
  auto scenario = [&]() -> asio::awaitable<bool> { co_return co_await peer->wait_ready(5s); };
  // wait_ready returns false within its 5s when the connection cannot be made.
  EXPECT_FALSE(run_coroutine(io_, scenario(), 10s));
  EXPECT_EQ(owner.ready, 0);
  EXPECT_EQ(owner.downs, 1);
  // A failed connect still produces exactly one down report with a reason, and never a ready one.
  EXPECT_FALSE(owner.reason.empty());
}

// A node of the test's own that completes the handshake, announces `inv` and hands back
// the inventory of the first "getdata" it gets (none when the connection ends first).
asio::awaitable<std::optional<std::vector<ZunoInventory>>> announce(asio::ip::tcp::acceptor &acceptor, Bytes inv) {
  // Accepts one connection, the peer under test.
  asio::ip::tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
  ZunoVersionMsg version;
  version.version = ZUNO_PROTO_VERSION;
  // Version, verack and inv go out in one write without waiting for the peer's version, so the
  // peer must handle all three arriving together.
  Bytes out = frame_message(TESTNET_START_STR, "version", version.serialize());
  const Bytes verack = frame_message(TESTNET_START_STR, "verack", {});
  out.insert(out.end(), verack.begin(), verack.end());
  const Bytes announcement = frame_message(TESTNET_START_STR, "inv", inv);
  out.insert(out.end(), announcement.begin(), announcement.end());
  co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
  // Reads the peer's messages with the same start string used to frame ours.
  ZunoFrameReader reader(TESTNET_START_STR);
  std::vector<uint8_t> buf(4096);
  for (;;) {
    boost::system::error_code ec;
    const size_t n = co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    // Any read error, including the peer closing, ends with no inventory, which fails the caller's
    // ASSERT_TRUE.
    if (ec) co_return std::nullopt;
    reader.feed(buf.data(), n);
    while (std::optional<ZunoFrame> f = reader.next())
      if (f->cmd == "getdata") co_return ZunoGetDataMsg::from_hex(bh2u(f->payload)).inventory;
  }
}

TEST(ZunoPeerInventory, AsksOnceForNewIslocksOrForDstxOnMixingConnections) {
  // Builds an inventory entry of the given type with a 32-byte hash filled with one byte.
  auto item = [](ZunoType type, uint8_t fill) {
    ZunoInventory i;
    i.type = static_cast<uint32_t>(type);
    i.hash = Bytes(32, fill);
    return i;
  };
  ZunoInvMsg inv;
  // An ISLOCK announced twice with hash 1, a TX, a DSTX and a second ISLOCK with hash 4.
  inv.inventory = {item(ZunoType::MSG_ISLOCK, 1), item(ZunoType::MSG_TX, 2), item(ZunoType::MSG_ISLOCK, 1),
                   item(ZunoType::MSG_DSTX, 3), item(ZunoType::MSG_ISLOCK, 4)};
  struct Case {
    bool mixing;
    std::vector<ZunoInventory> asked;
  };
  // An ordinary connection asks for each new ISLOCK once, in announced order, and not for the TX
  // or DSTX; a mixing connection asks only for the DSTX. The vectors are compared in order.
  const std::vector<Case> cases = {
      {false, {item(ZunoType::MSG_ISLOCK, 1), item(ZunoType::MSG_ISLOCK, 4)}},
      {true, {item(ZunoType::MSG_DSTX, 3)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mixing ? "mixing" : "ordinary");
    // A plain TEST with its own loop and listener: it needs no regtest program, so a fresh
    // io_context per case keeps the cases apart.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    RecordingPeerOwner owner;
    ZunoPeerOptions options = quick_options();
    options.mixing = c.mixing;
    auto peer = ZunoPeer::create(io.get_executor(), "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()),
                                 owner, options);
    asio::co_spawn(io, peer->run(), asio::detached);
    // Driving the loop also runs the peer, which connects to the acceptor while announce waits for
    // it.
    auto asked = run_coroutine(io, announce(acceptor, inv.serialize()), 10s);
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked, c.asked);
    EXPECT_EQ(owner.ready, 1);
    peer->close();
    // The down report is awaited before io, owner and acceptor go out of scope.
    auto down = [&]() { return owner.downs == 1; };
    EXPECT_TRUE(run_coroutine(io, eventually_on_loop(down, 5s), 10s));
  }
}

TEST_F(ZunoPeerTest, ControlRefusesUnknownPeersAndModes) {
  struct Case {
    json::Array params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {json::Array{0, "bogus"}, "unknown peer fault bogus"},
      {json::Array{kPeers, "junk"}, "no peer " + std::to_string(kPeers)},
      {json::Array{-1, "junk"}, "no peer -1"},
  };
  for (const Case &c : cases) {
    try {
      control("peer_fault", c.params);
      ADD_FAILURE() << "accepted " << c.error;
    } catch (const std::exception &e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // A valid call returns the new fault, and the peers list shows it; SetUp of the next test sets
  // it back to none.
  EXPECT_EQ(control("peer_fault", json::Array{3, "deaf"}).at("fault").as_string(), "deaf");
  EXPECT_EQ(control("peers", {}).at(3).at("fault").as_string(), "deaf");
}

TEST(DeserializePeer, SplitsAtTheLastColonAndChecksThePort) {
  struct Case {
    std::string text;
    std::string host;  // empty: refused
    uint16_t port;
    std::string error;
  };
  // The port is the text after the last colon and must be 1 to 65535; too many digits, a minus
  // sign, nothing after the colon or no colon at all all give the same error with that text quoted
  // as it stands, so "host" quotes an empty port. Brackets stay in an IPv6 host.
  const std::vector<Case> cases = {
      {"127.0.0.1:19999", "127.0.0.1", 19999, ""},
      {"node.example:1", "node.example", 1, ""},
      {"[::1]:65535", "[::1]", 65535, ""},
      {":9999", "", 0, "host must not be empty"},
      {"host:0", "", 0, "port 0 is out of valid range"},
      {"host:65536", "", 0, "port 65536 is out of valid range"},
      {"host:99999999999999999999", "", 0, "port 99999999999999999999 is out of valid range"},
      {"host:-1", "", 0, "port -1 is out of valid range"},
      {"host:", "", 0, "port  is out of valid range"},
      {"host", "", 0, "port  is out of valid range"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // An empty expected host marks a row that must throw PeerTextError with exactly this message.
    if (c.host.empty()) {
      try {
        deserialize_peer(c.text);
        ADD_FAILURE() << "accepted";
      } catch (const PeerTextError &e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    } else {
      const auto [host, port] = deserialize_peer(c.text);
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST(CheckSpork, AcceptsTheSporkKeyInEitherHashingModeAndRefusesOthers) {
  const ECPrivkey spork_key(Bytes(32, 7));
  const ECPrivkey other_key(Bytes(32, 8));
  // The address of the spork key's compressed public key, which check_spork compares with the
  // signer of each spork.
  const std::string address = public_key_to_p2pkh(bfh(spork_key.get_public_key_hex(true)));
  // A fixed current time keeps the limit on future signing times exact.
  const int64_t now = 1700000000;

  auto signed_spork = [&](const ECPrivkey &key, bool new_sigs, int64_t time_signed) {
    ZunoSporkMsg s;
    s.nSporkID = static_cast<int32_t>(SporkID::SPORK_6_NEW_SIGS);
    s.nValue = 4070908800;
    s.nTimeSigned = time_signed;
    // Signs the hash for the chosen mode, so each case can sign in either mode.
    s.vchSig = key.sign_digest(s.msg_hash(new_sigs), true);
    return s;
  };
  struct Case {
    const char *what;
    ZunoSporkMsg spork;
    bool new_sigs_first;
    std::string result;
  };
  // Both modes are accepted whichever the context tries first; another key is refused; a signing
  // time 7200s ahead is still accepted and 7201s is not, so the limit is inclusive.
  const std::vector<Case> cases = {
      {"new mode, new first", signed_spork(spork_key, true, now), true, ""},
      {"old mode, new first", signed_spork(spork_key, false, now), true, ""},
      {"old mode, old first", signed_spork(spork_key, false, now), false, ""},
      {"new mode, old first", signed_spork(spork_key, true, now), false, ""},
      {"another key", signed_spork(other_key, true, now), true, "Spork address differs from hardcoded"},
      {"two hours ahead", signed_spork(spork_key, true, now + 7200), true, ""},
      {"further ahead", signed_spork(spork_key, true, now + 7201), true, "Spork signed to far in the future"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_spork(c.spork, SporkCheckContext{address, c.new_sigs_first}, now), c.result);
  }
  ZunoSporkMsg tampered = signed_spork(spork_key, true, now);
  // Changing a signed field changes the hash, so the signature no longer matches the spork key;
  // the check reports this with the address-mismatch text.
  tampered.nValue += 1;
  EXPECT_EQ(check_spork(tampered, SporkCheckContext{address, true}, now), "Spork address differs from hardcoded");
}

}  // namespace
}  // namespace halvoren
