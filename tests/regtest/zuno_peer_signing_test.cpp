// What the simulated peers sign, as a wallet's peer connection receives it from the
// in-process network: sporks under the regtest spork key, instant locks under the test
// quorum, and the fault modes that sign with other keys.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/foundations/address.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/coroutine_frames.h"
#include "core/foundations/ecc.h"
#include "core/foundations/hash.h"
#include "core/network/async_sleep.h"
#include "core/p2p/p2p_cmd.h"
#include "core/p2p/p2p_enums.h"
#include "core/p2p/zuno_peer.h"
#include "core/p2p/zuno_spork_check.h"
#include "platform/bls/bls12381.h"
#include "regtest/index_server.h"
#include "regtest/network.h"
#include "regtest_fixtures.h"
#include "support/json_line_client.h"
#include "support/recording_peer_owner.h"
#include "support/run_coroutine.h"

namespace halvoren::regtest {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace halvoren::regtest::test;
using halvoren::testing::JsonLineClient;
using halvoren::testing::eventually_on_loop;
using halvoren::testing::RecordingPeerOwner;
using halvoren::testing::quick_peer_options;
using halvoren::testing::ready_within;
using halvoren::testing::run_coroutine;

// Wraps send_msg in a coroutine so run_coroutine can drive the request on io_ and return once it
// has been written.
asio::awaitable<void> send_getsporks(std::shared_ptr<ZunoPeer> peer) { co_await peer->send_msg("getsporks"); }

// Recomputes the signed hash from the lock's own request id plus the given LLMQ type and quorum
// hash, then asks BLS to verify it against the public key. A signature of any length other than 96
// bytes counts as unsigned without calling the verifier.
bool quorum_signed(const ZunoISLockMsg &lock, const Bytes &public_key, uint8_t llmq_type, const Bytes &quorum_hash) {
  const Bytes hash = lock.msg_hash(llmq_type, quorum_hash, lock.calc_request_id());
  return lock.sig.size() == 96 && bls12381_verify(public_key.data(), lock.sig.data(), hash.data()) == 1;
}

// Each test gets a fresh RegtestNetwork of kPeers peers and its own io_context. Every connection
// opened through connect is kept in peers_ and owners_ so that TearDown can close it and wait for
// it.
class ZunoPeerSigning : public ::testing::Test {
 protected:
  static constexpr int kPeers = 3;

  static void SetUpTestSuite() { chain_test::load_x11(); }

  void SetUp() override {
    // check_spork writes addresses of the selected network.
    set_regtest();
    NetworkOptions o;
    o.tls = false;
    o.control = false;
    o.initial_blocks = 101;
    o.peers = kPeers;
    network_ = std::make_unique<RegtestNetwork>(o);
    network_->start();
  }
  // Closes every peer, then runs io_ until each owner has recorded at least one down, with a 5s
  // wait bounded by 10s. Only after that does it stop the network and undo SetUp's set_regtest.
  void TearDown() override {
    for (auto &p : peers_) p->close();
    auto all_down = [&]() {
      for (auto &o : owners_)
        if (o->downs == 0) return false;
      return true;
    };
    EXPECT_TRUE(run_coroutine(io_, eventually_on_loop(all_down, 5s), 10s));
    network_->stop();
    set_mainnet();
  }

  std::string spork_address() const { return network_->state().at("spork_address").as_string(); }

  // A ready connection to peer `index`, after switching it to `mode`.
  std::pair<std::shared_ptr<ZunoPeer>, RecordingPeerOwner *> connect(int index, const std::string &mode) {
    // The fault mode is switched before the connection is made, so the peer behaves in that mode
    // from its handshake on.
    network_->control("peer_fault", json::Array{index, mode});
    owners_.push_back(std::make_unique<RecordingPeerOwner>());
    RecordingPeerOwner *owner = owners_.back().get();
    owner->spork_address = spork_address();
    // The peer's address text comes from entry `index` of the network's "peers" list.
    const std::string text = network_->control("peers").at(static_cast<size_t>(index)).at("peer").as_string();
    auto peer = ZunoPeer::create(io_.get_executor(), text, *owner, quick_peer_options());
    // The run coroutine is detached. peers_ holds the shared pointer that keeps the peer alive
    // until TearDown.
    asio::co_spawn(io_, peer->run(), asio::detached);
    peers_.push_back(peer);
    // A peer that is not ready in time only records a failure tagged with the mode. The pair is
    // still returned, so the test goes on.
    EXPECT_TRUE(run_coroutine(io_, ready_within(peer, 5s), 10s)) << mode;
    return {peer, owner};
  }

  // Every spork of one answer to "getsporks"; the answer is whole once no more come.
  std::vector<ZunoSporkMsg> getsporks(const std::shared_ptr<ZunoPeer> &peer, RecordingPeerOwner &owner, size_t expected) {
    // Sporks recorded earlier stay in owner.sporks, and only those past `before` are returned. For
    // example, after a first round of 11, before is 11, and the second call returns entries 11
    // onward.
    const size_t before = owner.sporks.size();
    run_coroutine(io_, send_getsporks(peer), 5s);
    // Waiting ends once `expected` new sporks have arrived or the connection went down. A refused
    // connection therefore returns early, usually with nothing.
    auto arrived = [&]() { return owner.sporks.size() >= before + expected || owner.downs > 0; };
    EXPECT_TRUE(run_coroutine(io_, eventually_on_loop(arrived, 10s), 15s));
    return std::vector<ZunoSporkMsg>(owner.sporks.begin() + static_cast<std::ptrdiff_t>(before), owner.sporks.end());
  }

  std::unique_ptr<RegtestNetwork> network_;
  asio::io_context io_;
  std::vector<std::unique_ptr<RecordingPeerOwner>> owners_;
  std::vector<std::shared_ptr<ZunoPeer>> peers_;
};

TEST_F(ZunoPeerSigning, SporksCarryTheTableAndPassTheCheckUnderTheRegtestSporkKey) {
  // The address a wallet hardcodes: the text's sha256 as the key, compressed, P2PKH.
  const ECPrivkey key(sha256(std::string_view("Zuno Halvoren regtest spork key")));
  const std::string address = spork_address();
  // The network's spork address must equal the P2PKH address, under regtest parameters, of that
  // key's compressed public key.
  EXPECT_EQ(address, public_key_to_p2pkh(key.get_public_key_bytes(true), &BitcoinRegtest()));
  EXPECT_TRUE(is_address(address, &BitcoinRegtest()));

  auto [peer, owner] = connect(0, "none");
  // The eleven sporks and values the peer must send unchanged, and that the control view must
  // show.
  const std::map<std::string, int64_t> defaults = {
      {"SPORK_2_BLINKLOCK_ENABLED", 0},
      {"SPORK_3_BLINKLOCK_BLOCK_FILTERING", 4070908800},
      {"SPORK_5_BLINKLOCK_MAX_VALUE", 1000},
      {"SPORK_6_NEW_SIGS", 4070908800},
      {"SPORK_9_SUPERBLOCKS_ENABLED", 4070908800},
      {"SPORK_12_RECONSIDER_BLOCKS", 4070908800},
      {"SPORK_15_DETERMINISTIC_MNS_ENABLED", 4070908800},
      {"SPORK_16_BLINKLOCK_AUTOLOCKS", 4070908800},
      {"SPORK_17_QUORUM_DKG_ENABLED", 4070908800},
      {"SPORK_19_BLOCKPINS_ENABLED", 4070908800},
      {"SPORK_20_BLINKLOCK_LLMQ_BASED", 0},
  };
  // Whole seconds since the epoch. It is used both for the 600-second tolerance on nTimeSigned and
  // as the check time passed to check_spork.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();

  auto received = getsporks(peer, *owner, defaults.size());
  std::map<std::string, int64_t> table;
  for (const ZunoSporkMsg &s : received) {
    SCOPED_TRACE(s.to_str());
    EXPECT_TRUE(has_value<SporkID>(s.nSporkID));
    // A repeated spork id would overwrite its entry here, which is why the count is also compared
    // after the loop.
    table[enum_text<SporkID>(s.nSporkID)] = s.nValue;
    EXPECT_LE(std::abs(s.nTimeSigned - now), 600);
    // Whichever hashing mode the wallet tries first.
    EXPECT_EQ(check_spork(s, SporkCheckContext{address, true}, now), "");
    EXPECT_EQ(check_spork(s, SporkCheckContext{address, false}, now), "");
  }
  // Table equality alone would pass if one spork came twice and replaced another of the same name.
  // The size check catches that.
  EXPECT_EQ(table, defaults);
  EXPECT_EQ(received.size(), defaults.size());
  // Without params the control call only reads the table. With a name and value it sets that spork
  // and returns the new table.
  const json::Value shown = network_->control("sporks");
  ASSERT_TRUE(shown.is_object());
  EXPECT_EQ(shown.size(), defaults.size());
  for (const auto &[name, value] : defaults) EXPECT_EQ(shown.at(name).as_int(), value) << name;

  // A change reaches the next answer, still signed.
  const json::Value changed = network_->control("sporks", json::Array{"SPORK_5_BLINKLOCK_MAX_VALUE", 2500});
  EXPECT_EQ(changed.at("SPORK_5_BLINKLOCK_MAX_VALUE").as_int(), 2500);
  // A second request, taken only from the sporks recorded after the first round.
  received = getsporks(peer, *owner, defaults.size());
  ASSERT_EQ(received.size(), defaults.size());
  for (const ZunoSporkMsg &s : received) {
    const std::string name = enum_text<SporkID>(s.nSporkID);
    EXPECT_EQ(s.nValue, name == "SPORK_5_BLINKLOCK_MAX_VALUE" ? 2500 : defaults.at(name)) << name;
  }
  // Both rounds passed the spork check without the connection dropping.
  EXPECT_EQ(owner->downs, 0) << owner->reason;

  // Each bad update and the text its RpcError message must contain.
  struct Refused {
    json::Array params;
    std::string error;
  };
  const std::vector<Refused> refused = {
      {json::Array{"SPORK_4_NOT_ONE", 1}, "unknown spork SPORK_4_NOT_ONE"},
      {json::Array{"SPORK_2_BLINKLOCK_ENABLED", "1"}, "spork value should be an integer"},
      {json::Array{"SPORK_2_BLINKLOCK_ENABLED"}, "missing spork value"},
  };
  for (const Refused &r : refused) {
    // Reaching ADD_FAILURE means the network accepted a bad update.
    try {
      network_->control("sporks", r.params);
      ADD_FAILURE() << "accepted " << r.error;
    } catch (const RpcError &e) {
      EXPECT_NE(std::string(e.what()).find(r.error), std::string::npos) << e.what();
    }
  }
  // The refused string "1" left SPORK_2 at its default of 0.
  EXPECT_EQ(network_->control("sporks").at("SPORK_2_BLINKLOCK_ENABLED").as_int(), 0);
}

TEST_F(ZunoPeerSigning, BadSporkSigPeerIsRefusedByTheSporkCheck) {
  auto [good, good_owner] = connect(0, "none");
  auto [bad, bad_owner] = connect(1, "bad_spork_sig");
  // 11 is the size of the default table. For the bad peer, getsporks returns as soon as its
  // connection is down.
  getsporks(good, *good_owner, 11);
  getsporks(bad, *bad_owner, 11);
  EXPECT_EQ(good_owner->sporks.size(), 11u);
  EXPECT_EQ(good_owner->downs, 0) << good_owner->reason;
  // The first spork of the wrong key ends the connection before any is handed on.
  EXPECT_TRUE(bad_owner->sporks.empty());
  EXPECT_EQ(bad_owner->downs, 1);
  EXPECT_NE(bad_owner->reason.find("verify_spork failed"), std::string::npos) << bad_owner->reason;
}

TEST_F(ZunoPeerSigning, AcceptedTransactionsGetInstantLocksSignedByTheQuorum) {
  // The quorum a wallet's tests configure, derived here from its texts.
  const std::string ikm = "Zuno Halvoren regtest instant-send quorum";
  // The secret key is derived from the text with BLS keygen and gives the 48-byte public key.
  // ASSERT because every later check depends on them.
  Bytes sk(32), pk(48);
  ASSERT_EQ(bls12381_keygen(reinterpret_cast<const unsigned char *>(ikm.data()), ikm.size(), sk.data()), 1);
  ASSERT_EQ(bls12381_public_key(sk.data(), pk.data()), 1);
  const Bytes quorum_hash = sha256d(std::string_view("Zuno Halvoren regtest quorum"));
  const uint8_t llmq_type = static_cast<uint8_t>(LLMQType::LLMQ_50_60);
  // The quorum the network reports must match the values derived above.
  const json::Value quorum = network_->control("quorum");
  EXPECT_EQ(quorum.at("llmq_type").as_int(), llmq_type);
  EXPECT_EQ(quorum.at("public_key").as_string(), bh2u(pk));
  EXPECT_EQ(quorum.at("quorum_hash").as_string(), hash_encode(quorum_hash));

  auto [good, good_owner] = connect(0, "none");
  auto [bad, bad_owner] = connect(1, "bad_islock");
  auto [quiet, quiet_owner] = connect(2, "deaf");

  // One payment through the control interface, one broadcast through an index server
  // that spends the first one's output (an outpoint of a mempool transaction).
  const TestKey alice(0x41), bob(0x42);
  // send returns the funding txid. The raw transaction is then fetched through control so its
  // outputs and inputs can be read.
  const std::string funding = network_->send(alice.address, 2 * COIN);
  const auto funding_tx = make_chain_tx(bfh(network_->control("transaction", json::Array{funding}).as_string()));
  // Spends alice's 2 COIN output: 1 COIN to bob and COIN - 10000 back to alice, so 10000 is left
  // as the fee.
  const Bytes spend_raw = pay(alice, {{funding_tx->tx, output_to(*funding_tx->tx, alice.script)}},
                              {{bob.script, COIN}, {alice.script, COIN - 10000}});
  const uint16_t tcp = static_cast<uint16_t>(network_->state().at("servers").at(0).at("tcp_port").as_int());
  JsonLineClient client(tcp);
  // server.version is sent before the broadcast, whose result is the spend's txid.
  client.result("server.version", {"test", "1.4.2"});
  const std::string spend = client.result("blockchain.transaction.broadcast", {bh2u(spend_raw)}).as_string();

  // Only the good and bad connections are awaited. The deaf one is checked afterwards for having
  // heard nothing.
  auto both_arrived = [&]() { return good_owner->islocks.size() >= 2 && bad_owner->islocks.size() >= 2; };
  ASSERT_TRUE(run_coroutine(io_, eventually_on_loop(both_arrived, 15s), 20s));

  // Locks are compared by position: the funding lock is expected first and the spend's second.
  const std::vector<std::string> txids = {funding, spend};
  for (size_t i = 0; i < txids.size(); ++i) {
    SCOPED_TRACE(txids[i]);
    const ZunoISLockMsg &lock = good_owner->islocks[i];
    const ZunoISLockMsg &wrong = bad_owner->islocks[i];
    EXPECT_EQ(hash_encode(lock.txid), txids[i]);
    EXPECT_TRUE(quorum_signed(lock, pk, llmq_type, quorum_hash));
    // The received lock serializes to exactly the hex the control "islock" call returns for that
    // txid.
    EXPECT_EQ(bh2u(lock.serialize()), network_->control("islock", json::Array{txids[i]}).as_string());
    // The same lock, signed outside the quorum.
    EXPECT_EQ(wrong.txid, lock.txid);
    EXPECT_EQ(wrong.inputs, lock.inputs);
    EXPECT_FALSE(quorum_signed(wrong, pk, llmq_type, quorum_hash));
    // The announced hash is the lock's own.
    EXPECT_TRUE(good_owner->islock_invs.count(sha256d(lock.serialize())));
    EXPECT_TRUE(bad_owner->islock_invs.count(sha256d(wrong.serialize())));
  }
  // The spend's lock names exactly its one input.
  ASSERT_EQ(good_owner->islocks[1].inputs.size(), 1u);
  EXPECT_EQ(hash_encode(good_owner->islocks[1].inputs[0].hash), funding);
  // The single input is alice's output of the funding transaction, the same outpoint pay spent.
  EXPECT_EQ(good_owner->islocks[1].inputs[0].index, output_to(*funding_tx->tx, alice.script));
  // The faucet's payment locks each of its inputs, in order.
  ASSERT_EQ(good_owner->islocks[0].inputs.size(), funding_tx->tx->num_inputs());
  for (size_t i = 0; i < funding_tx->tx->num_inputs(); ++i) {
    const TxOutpoint &prevout = funding_tx->tx->txin(i).prevout;
    EXPECT_EQ(hash_encode(good_owner->islocks[0].inputs[i].hash), bh2u(prevout.txid));
    EXPECT_EQ(good_owner->islocks[0].inputs[i].index, prevout.out_idx);
  }
  // A deaf connection hears nothing after its handshake.
  EXPECT_TRUE(quiet_owner->islock_invs.empty());

  try {
    // A txid the network never saw must be refused with an RpcError rather than answered.
    network_->control("islock", json::Array{std::string(64, '0')});
    ADD_FAILURE() << "a lock of an unknown transaction";
  } catch (const RpcError &e) {
    EXPECT_NE(std::string(e.what()).find("no instant lock"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace halvoren::regtest
