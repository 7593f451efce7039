// The peer network against the simulated full nodes of the real halvoren-zuno-regtest
// program, beside a real index-server network: peers found through a DNS seed answered
// over DNS-over-HTTPS and through "getaddr", the target kept as it changes, static
// peers, signed sporks, faulty peers dropped while the good ones stay, bans that
// survive, and instant locks for a payment received, kept and verified.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "core/foundations/address.h"
#include "core/foundations/ecc.h"
#include "core/foundations/gzip.h"
#include "core/foundations/hash.h"
#include "core/foundations/logging.h"
#include "core/network/chain_fixtures.h"
#include "core/network/network.h"
#include "core/p2p/zuno_net.h"
#include "core/shell/event_loop.h"
#include "core/shell/network_config_adapter.h"
#include "core/shell/simple_config.h"
#include "support/free_port.h"
#include "support/http_test_server.h"
#include "support/program_runner.h"
#include "support/eventually.h"
#include "support/regtest_servers.h"

namespace halvoren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RegtestServers;
using testing::eventually;

// Number of simulated peers; peer(0) to peer(4) address them.
constexpr int kPeers = 5;
// The only name the DNS-over-HTTPS handler answers for.
constexpr const char *kSeed = "seed.regtest.test";

// The quorum the test network signs instant locks with, as the masternode list would
// know it; no masternodes, no diffs.
class RegtestQuorum : public ZunoNetMasternodes {
 public:
  // Reads the quorum's type, hash and public key from the JSON the test servers return for
  // "quorum".
  explicit RegtestQuorum(const json::Value &info) {
    quorum_.llmqType = static_cast<uint8_t>(info.at("llmq_type").as_int());
    quorum_.quorumHash = hash_decode(info.at("quorum_hash").as_string());
    quorum_.quorumPublicKey = bfh(info.at("public_key").as_string());
  }
  // No masternode list is kept: no heights are known, calc_max_height returns the height it is
  // given, and diff requests are declined.
  std::optional<int> protx_height() const override { return std::nullopt; }
  std::optional<int> llmq_height() const override { return std::nullopt; }
  int calc_max_height(int, int height) const override { return height; }
  bool note_diff_request(int, int) override { return false; }
  // Any quorum hash is accepted and only the type must match, so every lock of that type is
  // checked against this one quorum.
  std::optional<ZunoQFCommitMsg> quorum_for(uint8_t type, const Bytes &) const override {
    if (type != quorum_.llmqType) return std::nullopt;
    return quorum_;
  }
  std::optional<std::string> masternode_address(const TxOutPoint &) const override { return std::nullopt; }

 private:
  ZunoQFCommitMsg quorum_;
};

class ZunoNetWithRegtest : public ::testing::Test {
 protected:
  // Runs once for the whole suite; setting HALVOREN_TEST_LOG turns on detailed logging.
  static void SetUpTestSuite() {
    chain_test::load_x11();
    if (std::getenv("HALVOREN_TEST_LOG")) logging_detail::apply_verbosity("*", "");
  }

  void SetUp() override {
    set_regtest();  // as the program runs on the local network: addresses of its chain
    // The simulated peers share one port, each on a host of its own, as full nodes share
    // the chain's port.
    port_ = testing::free_loopback_port();
    // The extra arguments start kPeers simulated full nodes, all listening on port_.
    servers_ = std::make_unique<RegtestServers>(
        dir_.path(), 1, 110, false,
        std::vector<std::string>{"--peers", std::to_string(kPeers), "--peer-port", std::to_string(port_)});
    // Answers only a query naming kSeed, asking for JSON and for A records, and only while
    // seed_answers_ is set: a CNAME plus the addresses of peer(0) and peer(1). Anything else gets
    // status 3 with no answer.
    doh_.route("/dns-query", [this](const testing::HttpTestRequest &r) {
      testing::HttpTestReply reply;
      reply.content_type = "application/dns-json";
      const bool ours = r.target.find("name=" + std::string(kSeed)) != std::string::npos &&
                        r.target.find("ct=application/dns-json") != std::string::npos &&
                        r.target.find("type=A") != std::string::npos;
      reply.body = ours && seed_answers_
                       ? R"({"Status":0,"Answer":[{"type":5,"data":"peers.regtest.test."},)"
                         R"({"type":1,"data":"127.0.0.1"},{"type":1,"data":"127.0.0.2"}]})"
                       : R"({"Status":3})";
      return reply;
    });
    // Started here because start() hands this loop's executor to the network.
    loop_.start();
  }

  // The peer network is stopped before the network it is attached to; set_mainnet undoes
  // set_regtest so later tests see the default chain.
  void TearDown() override {
    if (zuno_) zuno_->stop();
    if (network_) network_->stop();
    zuno_.reset();
    network_.reset();
    set_mainnet();
  }

  std::string peer(int i) const { return "127.0.0." + std::to_string(i + 1) + ":" + std::to_string(port_); }

  // Builds the config, the network and the peer network on top of it, then starts them. Static
  // peers, when given, replace discovery; with_quorum false leaves no masternode source. One test
  // calls it twice over the same data directory.
  void start(int max_peers, std::vector<std::string> static_peers = {}, bool with_quorum = true) {
    json::Object options;
    options.set("halvoren_path", (dir_.path() / "wallet").string());
    options.set("tor_auto_on", false);
    if (!static_peers.empty()) {
      json::Array list;
      for (const std::string &p : static_peers) list.push_back(p);
      options.set("zuno_peers", list);
      options.set("zuno_use_static_peers", true);
    }
    config_ = std::make_unique<SimpleConfig>(options);
    config_->set_key("server", servers_->server(0).to_str(), false);
    config_->set_key("zuno_max_peers", static_cast<int64_t>(max_peers), false);
    adapter_ = std::make_unique<NetworkConfigAdapter>(*config_);
    registry_ = chain_test::open_registry(dir_.path() / "wallet" / "headers", ChainContext::for_network(BitcoinRegtest()));
    NetworkSetup setup;
    setup.config = adapter_.get();
    setup.registry = registry_.get();
    setup.executor = loop_.context().get_executor();
    setup.net = &BitcoinRegtest();
    setup.default_servers = servers_->server_map();
    setup.timers.generic_timeout = 3s;
    setup.timers.urgent_timeout = 3s;
    setup.seed = 1;
    network_ = std::make_unique<Network>(setup);

    if (with_quorum) quorum_ = std::make_unique<RegtestQuorum>(servers_->control("quorum"));
    ZunoNetSetup peers;
    peers.network = network_.get();
    peers.events = [this](const std::string &event, std::vector<std::any> args) {
      std::lock_guard guard(events_mutex_);
      std::string text = event;
      for (const std::any &a : args)
        if (a.type() == typeid(std::string)) text += " " + std::any_cast<std::string>(a);
      events_.push_back(text);
    };
    peers.masternodes = quorum_.get();
    // The regtest defaults, with the port, seed list and DoH endpoint pointed at this test's
    // servers.
    ZunoNetParams params = default_zuno_net_params(BitcoinRegtest());
    params.default_port = port_;
    params.dns_seeds = {kSeed};
    params.doh_endpoints = {doh_.url("/dns-query")};
    peers.params = params;
    // Short timers so several rounds fit in the waits below; the empty-seed test counts on the 300
    // ms DoH backoff.
    peers.timers.spork_round = 100ms;
    peers.timers.activity = 100ms;
    peers.timers.getaddr_idle = 100ms;
    peers.timers.static_retry = 500ms;
    peers.timers.doh_backoff = 300ms;
    peers.seed = 7;
    zuno_ = std::make_unique<ZunoNet>(peers);
    EXPECT_EQ(ZunoNet::get_instance(), zuno_.get());
    network_->set_peer_network(zuno_.get());
    network_->start();
  }

  std::set<std::string> connected() const {
    std::set<std::string> out;
    for (const ZunoPeerInfo &p : zuno_->peers_info()) out.insert(p.peer);
    return out;
  }
  bool saw(const std::string &event) {
    std::lock_guard guard(events_mutex_);
    return std::find(events_.begin(), events_.end(), event) != events_.end();
  }

  testing::TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<RegtestServers> servers_;
  testing::HttpTestServer doh_;
  // Read by the DoH handler and written by tests, hence atomic.
  std::atomic<bool> seed_answers_{true};
  // Members are destroyed in reverse order, so the peer network and network go before the config
  // they read and before this event loop.
  EventLoop loop_;
  std::unique_ptr<SimpleConfig> config_;
  std::unique_ptr<NetworkConfigAdapter> adapter_;
  std::unique_ptr<ChainRegistry> registry_;
  std::unique_ptr<Network> network_;
  std::unique_ptr<RegtestQuorum> quorum_;
  std::unique_ptr<ZunoNet> zuno_;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

TEST_F(ZunoNetWithRegtest, FindsPeersThroughTheSeedAndGetaddrAndKeepsTheTarget) {
  start(4);
  // The seed gives two peers; the others are learned from them.
  ASSERT_TRUE(eventually([&]() { return connected().size() == 4; })) << connected().size();
  // Five or more found means peers beyond the seed's two were learned through getaddr.
  EXPECT_GE(zuno_->found_peers().size(), static_cast<size_t>(kPeers));
  EXPECT_TRUE(saw("zuno-net-updated enabled"));
  EXPECT_TRUE(saw("zuno-peers-updated added " + peer(0)) || saw("zuno-peers-updated added " + peer(1)));
  const std::vector<testing::HttpTestRequest> asked = doh_.requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].method, "GET");
  // The peers say who they are; every peer sent its sporks once asked, all signed right.
  for (const ZunoPeerInfo &p : zuno_->peers_info()) {
    EXPECT_FALSE(p.user_agent.empty()) << p.peer;
    EXPECT_GT(p.version, 0) << p.peer;
  }
  ASSERT_TRUE(eventually([&]() { return zuno_->sporks().sources() >= 2; }));
  const json::Value sporks = zuno_->sporks().as_dict(std::time(nullptr));
  EXPECT_FALSE(sporks.at("10001").at("default").as_bool());  // SPORK_2 received
  EXPECT_GT(zuno_->read_bytes(), 0u);
  EXPECT_TRUE(eventually([&]() { return saw("sporks-activity") && saw("zuno-net-activity"); }));

  // A smaller target takes peers down; the stored target is clamped.
  zuno_->set_max_peers(1);
  // 1 is raised to MIN_PEERS_LIMIT and 20 below lowered to MAX_PEERS_LIMIT; the config keeps the
  // clamped value, 2 here and 8 below.
  EXPECT_EQ(zuno_->max_peers(), MIN_PEERS_LIMIT);
  EXPECT_EQ(config_->get("zuno_max_peers").as_int(), 2);
  // Peers above the new target are disconnected, so the total falls to 2.
  ASSERT_TRUE(eventually([&]() { return zuno_->peers_total() == 2; }));
  EXPECT_TRUE(eventually([&]() { return connected().size() == 2; }));
  zuno_->set_max_peers(20);
  EXPECT_EQ(zuno_->max_peers(), MAX_PEERS_LIMIT);
  EXPECT_EQ(config_->get("zuno_max_peers").as_int(), 8);
  // Only five peers exist: the network connects them all and stops looking.
  EXPECT_TRUE(eventually([&]() { return connected().size() == static_cast<size_t>(kPeers); }));
  EXPECT_EQ(zuno_->status_icon(), "zuno_net_3.png");
}

TEST_F(ZunoNetWithRegtest, AnEmptySeedIsAskedAgainLaterNotInALoop) {
  seed_answers_ = false;
  start(2);
  // With a 300 ms backoff doubling after each empty answer, requests go out near 0, 0.3 and 0.9 s
  // and the next only at 2.1 s, about three in 1.5 s; the bounds leave slack.
  std::this_thread::sleep_for(1500ms);
  const size_t asked = doh_.requests().size();
  // Backing off from 300 ms, doubling: a handful of rounds, not one per 100 ms tick.
  EXPECT_GE(asked, 2u);
  EXPECT_LE(asked, 6u);
  EXPECT_TRUE(connected().empty());
  // Once the seed answers, a later round connects its two peers.
  seed_answers_ = true;
  EXPECT_TRUE(eventually([&]() { return connected().size() == 2; }));
}

TEST_F(ZunoNetWithRegtest, FaultyPeersAreDroppedAndTheGoodOnesKept) {
  // Peer 0 and 1 (the seed's) are healthy; 2 sends frames too big to read, 3 says
  // nothing, 4 puts junk before every frame (its frames are good).
  servers_->control("peer_fault", {2, "oversize"});
  servers_->control("peer_fault", {3, "silent"});
  servers_->control("peer_fault", {4, "junk"});
  start(5);
  // Wait until every peer is known, so each faulty one can be tried.
  ASSERT_TRUE(eventually([&]() { return zuno_->found_peers().size() >= static_cast<size_t>(kPeers); }));
  // Every faulty peer gets its chances (dropped peers stay candidates); none stays.
  const auto deadline = std::chrono::steady_clock::now() + 12s;
  std::set<std::string> ever;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::set<std::string> now = connected();
    ever.insert(now.begin(), now.end());
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ever.count(peer(0)) && ever.count(peer(1)));
  // The oversized and the silent peer never appear in the connected set.
  EXPECT_FALSE(ever.count(peer(2)));
  EXPECT_FALSE(ever.count(peer(3)));
  const std::set<std::string> last = connected();
  // The peer sending junk before its frames is still connected at the end, its frames still read.
  EXPECT_TRUE(last.count(peer(0)) && last.count(peer(1)) && last.count(peer(4)));
  // Faults never ban: only a user does.
  EXPECT_EQ(zuno_->banlist().size(), 0u);
}

TEST_F(ZunoNetWithRegtest, ABanKeepsAPeerAwayAcrossRestartsUntilLifted) {
  start(kPeers);
  ASSERT_TRUE(eventually([&]() { return connected().count(peer(1)) == 1; }));
  std::promise<bool> done;
  // disconnect_peer runs on the event loop, and the promise carries its result back to the test
  // thread.
  loop_.post([&]() { done.set_value(zuno_->disconnect_peer(peer(1), std::string("ban from gui"))); });
  ASSERT_TRUE(done.get_future().get());
  ASSERT_TRUE(eventually([&]() { return zuno_->banlist().contains(peer(1)); }));
  EXPECT_TRUE(eventually([&]() { return saw("zuno-banlist-updated added " + peer(1)); }));
  EXPECT_EQ(zuno_->banlist().snapshot().at(peer(1)).msg, "ban from gui");
  EXPECT_FALSE(zuno_->banlist().snapshot().at(peer(1)).ua.empty());
  // Long enough for several rounds that could have reconnected it.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(connected().count(peer(1)));

  // The file outlives the process's peer network.
  zuno_->stop();
  network_->stop();
  zuno_.reset();
  network_.reset();
  // The ban list is read back as gzipped JSON, capped at 1 << 20 bytes, under the config's data
  // directory.
  const std::optional<std::string> file = read_gzip_file(adapter_->data_dir() / "zuno_net" / "banlist.gz", 1 << 20);
  ASSERT_TRUE(file) << "no ban list file";
  EXPECT_TRUE(json::parse(*file).contains(peer(1)));
  // A new peer network over the same data directory has the ban at once.
  start(kPeers);
  EXPECT_TRUE(zuno_->banlist().contains(peer(1)));
  // kPeers - 1 = 4: every peer but the banned one.
  ASSERT_TRUE(eventually([&]() { return connected().size() == kPeers - 1; }));
  EXPECT_FALSE(connected().count(peer(1)));
  // Lifting the ban returns true only while it exists.
  EXPECT_TRUE(zuno_->remove_banned_peer(peer(1)));
  EXPECT_FALSE(zuno_->remove_banned_peer(peer(1)));
  EXPECT_TRUE(eventually([&]() { return connected().count(peer(1)) == 1; }));
}

TEST_F(ZunoNetWithRegtest, SporksSignedWithAnotherKeyAreRefusedWithTheirPeer) {
  // Peer 4 signs its sporks with a key other than the chain's spork key.
  servers_->control("peer_fault", {4, "bad_spork_sig"});
  // Two static peers with a target of two, so both are asked for sporks.
  start(2, {peer(0), peer(4)});
  // With two peers both are asked; the one whose sporks lead elsewhere is dropped.
  ASSERT_TRUE(eventually([&]() { return zuno_->sporks().from_peer(peer(0)); }));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(zuno_->sporks().from_peer(peer(4)));
  EXPECT_EQ(zuno_->sporks().sources(), 1u);
  // The values come from peer 0 alone: 1000 for SPORK_5, and "10004" marked as received.
  EXPECT_EQ(zuno_->sporks().value(static_cast<int32_t>(SporkID::SPORK_5_BLINKLOCK_MAX_VALUE)), 1000);
  EXPECT_FALSE(zuno_->sporks().as_dict(std::time(nullptr)).at("10004").at("default").as_bool());
  // Bad spork signatures drop the peer but do not ban it.
  EXPECT_EQ(zuno_->banlist().size(), 0u);
}

TEST_F(ZunoNetWithRegtest, StaticPeersAreTheOnlyOnesAndComeBackAfterADrop) {
  // The second item has no port and takes default_port, which start() sets to port_, making it
  // peer(3).
  start(2, {"127.0.0.3:" + std::to_string(port_), "127.0.0.4"});  // the second with the default port
  ASSERT_TRUE(eventually([&]() { return connected() == std::set<std::string>{peer(2), peer(3)}; }));
  // Static peers replace discovery, so the DoH server is never asked.
  EXPECT_TRUE(doh_.requests().empty());  // no discovery with static peers
  std::promise<bool> done;
  // The reason given is not recorded for a static peer: nothing is banned.
  loop_.post([&]() { done.set_value(zuno_->disconnect_peer(peer(2), std::string("ignored for static peers"))); });
  ASSERT_TRUE(done.get_future().get());
  EXPECT_TRUE(eventually([&]() { return !connected().count(peer(2)); }));
  // A dropped static peer is tried again after static_retry, 500 ms here.
  EXPECT_TRUE(eventually([&]() { return connected().count(peer(2)) == 1; }));
  EXPECT_EQ(zuno_->banlist().size(), 0u);
  // The list is echoed as entered, without the default port added.
  EXPECT_EQ(zuno_->zuno_peers_as_str(), "127.0.0.3:" + std::to_string(port_) + ", 127.0.0.4");
}

TEST_F(ZunoNetWithRegtest, InstantLocksForAPaymentAreKeptAndVerified) {
  // Peer 1 sends instant locks that fail verification; peer 0 sends good ones.
  servers_->control("peer_fault", {1, "bad_islock"});
  start(2, {peer(0), peer(1)});
  ASSERT_TRUE(eventually([&]() { return connected().size() == 2; }));
  // A regtest P2PKH address from a fixed key, for the servers to pay to.
  const std::string address =
      public_key_to_p2pkh(ECPrivkey(sha256(std::string_view("islock test payee"))).get_public_key_bytes(true),
                          &BitcoinRegtest());
  // The servers' "send" control pays 1.5 to the address and returns the txid.
  const std::string txid = servers_->control("send", {address, "1.5"}).as_string();
  ASSERT_TRUE(eventually([&]() { return saw("zuno-islock " + txid); }));
  ASSERT_TRUE(eventually([&]() { return zuno_->recent_islocks_count() == 2; }));  // one per peer
  // True because a kept lock, peer 0's, verifies against the quorum; a txid with no locks gives
  // false.
  EXPECT_TRUE(zuno_->verify_on_recent_islocks(txid));
  EXPECT_FALSE(zuno_->verify_on_recent_islocks(std::string(64, '0')));
}

TEST_F(ZunoNetWithRegtest, InstantLocksWithoutAKnownQuorumAreDropped) {
  // No quorum source: locks cannot be matched to a quorum and are dropped, so nothing is kept or
  // announced.
  start(2, {peer(0), peer(1)}, false);
  ASSERT_TRUE(eventually([&]() { return connected().size() == 2; }));
  const std::string address =
      public_key_to_p2pkh(ECPrivkey(sha256(std::string_view("islock test payee"))).get_public_key_bytes(true),
                          &BitcoinRegtest());
  const std::string txid = servers_->control("send", {address, "0.5"}).as_string();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(zuno_->recent_islocks_count(), 0u);
  EXPECT_FALSE(saw("zuno-islock " + txid));
  EXPECT_FALSE(zuno_->verify_on_recent_islocks(txid));
}

}  // namespace
}  // namespace halvoren
