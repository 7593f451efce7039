// The simulated peers' mnlistdiff answers, as a wallet's peer connection receives them
// from the in-process network with masternodes on, checked by the wallet's own verifier.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/foundations/chain_params.h"
#include "core/foundations/coroutine_frames.h"
#include "core/network/header.h"
#include "core/p2p/mn_list_diff.h"
#include "core/p2p/zuno_peer.h"
#include "regtest/masternodes.h"
#include "regtest/network.h"
#include "regtest_fixtures.h"
#include "support/json_line_client.h"
#include "support/recording_peer_owner.h"
#include "support/run_coroutine.h"

namespace halvoren::regtest {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using halvoren::testing::eventually_on_loop;
using halvoren::testing::JsonLineClient;
using halvoren::testing::RecordingPeerOwner;
using halvoren::testing::quick_peer_options;
using halvoren::testing::ready_within;
using halvoren::testing::run_coroutine;

// Runs the peer's getmnlistd request as its own coroutine, so that run_coroutine can drive io_
// until the answer arrives. Both hashes are passed through unchanged.
asio::awaitable<ZunoMNListDiffMsg> ask_diff(std::shared_ptr<ZunoPeer> peer, Bytes base, Bytes block) {
  co_return co_await peer->getmnlistd(base, block);
}

class MasternodePeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { chain_test::load_x11(); }

  // The network mines 2 * QUORUM_INTERVAL + 10 blocks before the test starts, so quorums already
  // exist when the tip diff is asked for. It runs two peers, which are used as indexes 0 and 1,
  // and three masternodes, which the test counts in the diff.
  void SetUp() override {
    set_regtest();
    NetworkOptions o;
    o.tls = false;
    o.control = false;
    o.initial_blocks = 2 * QUORUM_INTERVAL + 10;
    o.peers = 2;
    o.masternodes = 3;
    network_ = std::make_unique<RegtestNetwork>(o);
    network_->start();
    client_ = std::make_unique<JsonLineClient>(
        static_cast<uint16_t>(network_->state().at("servers").at(0).at("tcp_port").as_int()));
  }
  // Closes every peer, then waits up to 5s on the loop until each recorded owner has seen a down.
  // Only after that are the client and network stopped, so no peer is still reading from a stopped
  // network. Mainnet settings are put back because SetUp switched them to regtest.
  void TearDown() override {
    for (auto &p : peers_) p->close();
    auto all_down = [&]() {
      for (auto &o : owners_)
        if (o->downs == 0) return false;
      return true;
    };
    EXPECT_TRUE(run_coroutine(io_, eventually_on_loop(all_down, 5s), 10s));
    client_.reset();
    network_->stop();
    set_mainnet();
  }

  // The fault mode is set on the network peer before the wallet connects, so every answer on this
  // connection carries it. The owner is passed to the peer by reference; keeping it in a
  // unique_ptr inside owners_ keeps its address fixed while the vector grows. The detached run
  // coroutine only advances while run_coroutine is running io_.
  std::shared_ptr<ZunoPeer> connect(int index, const std::string &mode) {
    network_->control("peer_fault", json::Array{index, mode});
    owners_.push_back(std::make_unique<RecordingPeerOwner>());
    const std::string text = network_->control("peers").at(static_cast<size_t>(index)).at("peer").as_string();
    auto peer = ZunoPeer::create(io_.get_executor(), text, *owners_.back(), quick_peer_options());
    asio::co_spawn(io_, peer->run(), asio::detached);
    peers_.push_back(peer);
    EXPECT_TRUE(run_coroutine(io_, ready_within(peer, 5s), 10s)) << mode;
    return peer;
  }

  // Base 0 asks for the full list. The header comes from the index server, so the diff is tied to
  // the server's own block. local_height is set 8 blocks above the diff height.
  DiffContext context(int height) const {
    DiffContext ctx;
    ctx.base = 0;
    ctx.height = height;
    const std::string hex = client_->result("blockchain.block.header", json::Array{height}).as_string();
    ctx.header = deserialize_header(bfh(hex), height);
    ctx.local_height = height + 8;
    ctx.activation_height = BitcoinRegtest().ZEP3_ACTIVATION_HEIGHT;
    return ctx;
  }

  std::unique_ptr<RegtestNetwork> network_;
  std::unique_ptr<JsonLineClient> client_;
  asio::io_context io_;
  std::vector<std::unique_ptr<RecordingPeerOwner>> owners_;
  std::vector<std::shared_ptr<ZunoPeer>> peers_;
};

TEST_F(MasternodePeers, MnlistdiffIsAcceptedAndItsFaultModesRefused) {
  const int tip = network_->height();
  const Bytes tip_hash = hash_decode(network_->control("info").at("tip").as_string());
  const Bytes null_hash(32, 0);

  auto good = connect(0, "none");
  // The good peer's full diff must carry both the masternode list and the quorums, with exactly
  // the three masternodes and as many quorums as the network reports.
  const ZunoMNListDiffMsg msg = run_coroutine(io_, ask_diff(good, null_hash, tip_hash), 10s);
  const DiffOutcome out = accept_mn_list_diff(MNListState{}, MNListDiff::from_msg(msg), context(tip));
  EXPECT_TRUE(out.list_part);
  EXPECT_TRUE(out.quorum_part);
  EXPECT_EQ(out.state->protx_mns.size(), 3u);
  EXPECT_FALSE(out.state->quorums.empty());
  const json::Value quorums = network_->control("quorums");
  EXPECT_EQ(out.state->quorums.size(), quorums.size());

  // Each fault mode is paired with the rejection the verifier must give. Peer index 1 is
  // reconnected with that mode on each pass.
  const std::vector<std::pair<std::string, DiffRejection>> faults{
      {"mnlistdiff_wrong_root", DiffRejection::ListRootMismatch},
      {"mnlistdiff_wrong_branch", DiffRejection::CoinbaseBranch},
  };
  for (const auto &[mode, reason] : faults) {
    SCOPED_TRACE(mode);
    auto bad = connect(1, mode);
    const ZunoMNListDiffMsg wrong = run_coroutine(io_, ask_diff(bad, null_hash, tip_hash), 10s);
    try {
      accept_mn_list_diff(MNListState{}, MNListDiff::from_msg(wrong), context(tip));
      ADD_FAILURE() << "accepted";
    } catch (const DiffRejected &e) {
      EXPECT_EQ(e.reason(), reason) << e.what();
    }
    // The faulty peer is closed before the next pass. TearDown still waits for its owner's down
    // along with the others.
    bad->close();
  }
}

}  // namespace
}  // namespace halvoren::regtest
