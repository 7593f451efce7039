/*
 * Checks masternode list diffs that an in-memory MasternodeSet builds over a mined Chain, read
 * back both from the peer wire form and from the server's JSON form, against the wallet's
 * accept_mn_list_diff. MasternodeChain links the set to the chain through two callbacks, so every
 * mined block gets its coinbase roots and special transactions from the set's queued changes at
 * that height. The tests cover full and incremental diffs, bans, the expiry of old quorums, replay
 * from a saved chain, refused faulty diffs, and instant locks checked against the responsible
 * quorum. A second fixture repeats the diff and lock checks through the running program, its
 * control calls and its index server.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/foundations/chain_params.h"
#include "core/network/header.h"
#include "core/p2p/mn_list_diff.h"
#include "core/p2p/p2p_enums.h"
#include "core/p2p/recent_islocks.h"
#include "core/transactions/tx_payloads.h"
#include "platform/bls/bls12381.h"
#include "regtest/chain.h"
#include "regtest/instant_locks.h"
#include "regtest/masternodes.h"
#include "regtest_fixtures.h"
#include "support/json_line_client.h"
#include "support/regtest_servers.h"
#include "support/program_runner.h"

namespace halvoren::regtest {
namespace {

using namespace halvoren::regtest::test;

// Quorum keys and the signing-quorum lookups take the LLMQ type as a byte, so LLMQ_50_60 is
// converted once here.
const uint8_t LLMQ_50 = static_cast<uint8_t>(LLMQType::LLMQ_50_60);

// A chain whose coinbases carry the roots of a masternode set.
struct MasternodeChain {
  // The chain's callbacks read mns, so the chain only produces payload-carrying blocks while this
  // struct is alive.
  Chain chain;
  MasternodeSet mns;
  TestKey miner{7};

  // Both lambdas capture this, so a copied or moved MasternodeChain would still call into the
  // original's mns.
  MasternodeChain() {
    chain.set_coinbase_roots([this](const Chain &c, int h) { return mns.build(c, h); });
    chain.set_block_special_txs([this](const Chain &, int h) { return mns.special_txs(h); });
  }
  void mine(int count) { chain.mine(count, miner.script); }

  // Same context as the network fixture, but the header is parsed straight from the chain's raw
  // header bytes instead of being fetched from a server.
  DiffContext context(int base, int height) const {
    DiffContext ctx;
    ctx.base = base;
    ctx.height = height;
    ctx.header = deserialize_header(chain.header(height).data(), HEADER_SIZE, height);
    ctx.local_height = height + 8;  // quorums are taken this far behind the tip
    ctx.activation_height = BitcoinRegtest().ZEP3_ACTIVATION_HEIGHT;
    return ctx;
  }

  // The diff as each of the two sources sends it, read back from its wire form.
  MNListDiff from_peer(int base, int height, DiffFault fault = DiffFault::none) const {
    // Serialising the message, then hex-encoding and parsing it back, makes the test go through
    // the wire parser rather than reuse the built message.
    const ZunoMNListDiffMsg msg = mns.diff(chain, base, height, fault);
    return MNListDiff::from_msg(ZunoMNListDiffMsg::from_hex(bh2u(msg.serialize())));
  }
  MNListDiff from_server(int base, int height, DiffFault fault = DiffFault::none) const {
    // The JSON is dumped to text and parsed again, so the server form is also read from its text
    // and not from the in-memory value.
    const json::Value answer = MasternodeSet::diff_json(mns.diff(chain, base, height, fault), base, height);
    return MNListDiff::from_json(json::parse(json::dump(answer)));
  }
};

// The fixed test quorum as a commitment, to check a lock against it.
ZunoQFCommitMsg regtest_quorum_commit() {
  // Only the type, hash and public key are filled. Those are the fields this test gives
  // verify_islock.
  ZunoQFCommitMsg q;
  q.llmqType = regtest_quorum().llmq_type;
  q.quorumHash = regtest_quorum().quorum_hash;
  q.quorumPublicKey = regtest_quorum().public_key;
  return q;
}

const ZunoCbTx &payload_of(const MNListDiff &diff) {
  // Reads the diff's coinbase extra payload as a ZunoCbTx. A null pointer is recorded as a test
  // failure.
  const ZunoCbTx *p = diff.cbtx.extra_payload().as<ZunoCbTx>();
  EXPECT_NE(p, nullptr);
  return *p;
}

TEST(RegtestMasternodes, FullDiffsOfBothSourcesAreAcceptedWithTheCoinbaseRoots) {
  MasternodeChain net;
  for (int i = 0; i < 3; ++i) net.mns.add();
  // Sixty blocks with three masternodes reach past the heights where the comment below places the
  // quorums.
  net.mine(60);
  const int tip = net.chain.height();

  // Below the payload height coinbases stay plain.
  EXPECT_EQ(net.from_server(0, 1).cbtx.tx_type(), 0);

  // Runs the same checks on the peer form and on the server form of the full diff to the tip.
  for (const bool peer : {true, false}) {
    SCOPED_TRACE(peer ? "mnlistdiff" : "protx.diff");
    const MNListDiff diff = peer ? net.from_peer(0, tip) : net.from_server(0, tip);
    const DiffOutcome out = accept_mn_list_diff(MNListState{}, diff, net.context(0, tip));
    ASSERT_TRUE(out.list_part);
    EXPECT_EQ(out.state->protx_mns.size(), 3u);
    // The accepted list's root must match the coinbase root in the diff and the root the set
    // itself computes for the tip.
    EXPECT_EQ(out.state->list_merkle_root(), payload_of(diff).merkleRootMNList);
    EXPECT_EQ(out.state->list_merkle_root(), net.mns.state(tip).list_merkle_root());
    EXPECT_NE(payload_of(diff).merkleRootMNList, Bytes(32, 0));
    // Only the peer form carries quorums; the server diff is accepted for its list part alone.
    EXPECT_EQ(out.quorum_part, peer);
    if (peer) {
      // LLMQ_50_60 formed at 24 and 48, LLMQ_400_60 at 48.
      EXPECT_EQ(out.state->quorums.size(), 3u);
      EXPECT_EQ(out.state->quorums_merkle_root(), payload_of(diff).merkleRootQuorums);
    }
  }
}

TEST(RegtestMasternodes, ChangesShowInTheNextDiffsAndOldQuorumsLeave) {
  MasternodeChain net;
  std::vector<std::string> mn;
  for (int i = 0; i < 3; ++i) mn.push_back(net.mns.add());
  net.mine(10);
  const int h1 = net.chain.height();
  // The list at h1 is the starting state for the incremental diffs further down.
  MNListState state = *accept_mn_list_diff(MNListState{}, net.from_peer(0, h1), net.context(0, h1)).state;

  // The four changes are queued and all land in the single block mined below. Removing mn[2] a
  // second time is refused before any mining happens.
  const std::string added = net.mns.add();
  net.mns.change_service(mn[0], "127.0.0.77", 1234);
  net.mns.change_operator_key(mn[1]);
  net.mns.remove(mn[2]);
  EXPECT_THROW(net.mns.remove(mn[2]), std::invalid_argument);
  net.mine(1);
  const int h2 = net.chain.height();

  // The block carries each change as a special transaction after its coinbase, with the
  // operator's signature where the operator signs.
  const auto tx_at = [&](int height, size_t pos) { return net.chain.find_tx(net.chain.tx_id_at(height, pos))->tx->tx; };
  // Hashes the payload's serialize(false) form with double SHA-256 and checks the BLS signature on
  // it with the given operator key. A return of 1 counts as valid.
  const auto operator_signed = [](const ProTxBase &p, const Bytes &sig, const Bytes &key) {
    const Bytes hash = sha256d(p.serialize(false));
    return bls12381_verify(key.data(), sig.data(), hash.data()) == 1;
  };
  const ZunoProRegTx *reg = tx_at(h2, 1)->extra_payload().as<ZunoProRegTx>();
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(*tx_at(h2, 1)->txid(), added);  // the registration's id is the masternode's hash
  // The added masternode is the fourth, with key (4, 0). After change_operator_key, mn[1] holds
  // (2, 1). The revocation verifies with mn[2]'s key (3, 0) and not with mn[0]'s (1, 0).
  EXPECT_EQ(reg->PubKeyOperator, masternode_operator_key(4, 0));
  const ZunoProUpServTx *serv = tx_at(h2, 2)->extra_payload().as<ZunoProUpServTx>();
  ASSERT_NE(serv, nullptr);
  EXPECT_EQ(hash_encode(serv->proTxHash), mn[0]);
  EXPECT_EQ(serv->ipAddress, "127.0.0.77");
  EXPECT_TRUE(operator_signed(*serv, serv->payloadSig, masternode_operator_key(1, 0)));
  const ZunoProUpRegTx *upreg = tx_at(h2, 3)->extra_payload().as<ZunoProUpRegTx>();
  ASSERT_NE(upreg, nullptr);
  EXPECT_EQ(upreg->PubKeyOperator, masternode_operator_key(2, 1));
  const ZunoProUpRevTx *rev = tx_at(h2, 4)->extra_payload().as<ZunoProUpRevTx>();
  ASSERT_NE(rev, nullptr);
  EXPECT_EQ(hash_encode(rev->proTxHash), mn[2]);
  EXPECT_TRUE(operator_signed(*rev, rev->payloadSig, masternode_operator_key(3, 0)));
  EXPECT_FALSE(operator_signed(*rev, rev->payloadSig, masternode_operator_key(1, 0)));
  // The first masternodes were registered the same way, in the first block with a list.
  for (size_t i = 0; i < mn.size(); ++i) EXPECT_EQ(*tx_at(CBTX_HEIGHT, i + 1)->txid(), mn[i]);
  // A chain file with them is read back (the transactions are the node's own, unfunded).
  // and the masternodes are taken up again from them, each block's roots checked.
  testing::TempDir dir;
  net.chain.save(dir.path() / "chain.dat");
  const Chain loaded = Chain::load(dir.path() / "chain.dat");
  EXPECT_EQ(loaded.block_hash(h2), net.chain.block_hash(h2));
  MasternodeSet replayed;
  // Replay rebuilds the set from the loaded chain's special transactions alone. It must match the
  // live set at each checked height, and it must know mn[2] as already removed.
  ASSERT_TRUE(replayed.replay(loaded));
  for (const int h : {CBTX_HEIGHT, h1, h2}) EXPECT_EQ(replayed.state(h), net.mns.state(h)) << h;
  EXPECT_EQ(replayed.info(mn[0], h2), net.mns.info(mn[0], h2));
  EXPECT_THROW(replayed.remove(mn[2]), std::invalid_argument);  // already revoked
  Chain plain;
  plain.mine(5, net.miner.script);
  MasternodeSet none;
  // A chain mined without a masternode set carries no such transactions. Replay reports false and
  // leaves the list empty.
  EXPECT_FALSE(none.replay(plain));
  EXPECT_EQ(none.state(5), MNListState{});

  for (const bool peer : {true, false}) {
    SCOPED_TRACE(peer ? "mnlistdiff" : "protx.diff");
    const DiffOutcome out =
        accept_mn_list_diff(state, peer ? net.from_peer(h1, h2) : net.from_server(h1, h2), net.context(h1, h2));
    // Both sources must report mn[2] as deleted and the other three as changed. The changed hashes
    // are sorted because the test does not rely on their order.
    EXPECT_EQ(out.deleted_mns, std::vector<std::string>{mn[2]});
    std::vector<std::string> changed = out.diff_hashes;
    std::sort(changed.begin(), changed.end());
    std::vector<std::string> expected{added, mn[0], mn[1]};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(changed, expected);
    const ZunoSMLEntry *moved = out.state->find(hash_decode(mn[0]));
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->service(), "127.0.0.77:1234");
    EXPECT_EQ(out.state->find(hash_decode(mn[1]))->pubKeyOperator, masternode_operator_key(2, 1));
  }

  // A ban leaves the entry in the list, not valid, and carries no transaction; a new
  // service address revives it.
  net.mns.ban(mn[0]);
  net.mine(1);
  const int h3 = net.chain.height();
  EXPECT_THROW(net.chain.tx_id_at(h3, 1), std::out_of_range);
  const MNListState banned = *accept_mn_list_diff(MNListState{}, net.from_peer(0, h3), net.context(0, h3)).state;
  EXPECT_EQ(banned.find(hash_decode(mn[0]))->isValid, 0);
  // The banned entry stays in the list, so the valid count is exactly one below the size.
  EXPECT_EQ(banned.valid_count(), banned.protx_mns.size() - 1);
  net.mns.change_service(mn[0], "127.0.0.78", 1234);
  net.mine(1);
  const int h4 = net.chain.height();
  // Only mn[0] changes between h3 and h4, so its entry is the only hash in the diff.
  const DiffOutcome revived = accept_mn_list_diff(banned, net.from_server(h3, h4), net.context(h3, h4));
  EXPECT_EQ(revived.state->find(hash_decode(mn[0]))->isValid, 1);
  EXPECT_EQ(revived.diff_hashes, std::vector<std::string>{mn[0]});

  // Quorums: only the last KEEP_QUORUMS of LLMQ_50_60 stay.
  net.mine(QUORUM_INTERVAL * (KEEP_QUORUMS + 2));
  const int tip = net.chain.height();
  const DiffOutcome out = accept_mn_list_diff(state, net.from_peer(h1, tip), net.context(h1, tip));
  int fifty = 0;
  for (const auto &[key, q] : out.state->quorums) fifty += key.first == LLMQ_50;
  EXPECT_EQ(fifty, KEEP_QUORUMS);
  // A diff starting from block 30, after the quorum formed at 24, must list quorums to delete.
  const ZunoMNListDiffMsg msg = net.mns.diff(net.chain, 30, tip);
  EXPECT_FALSE(msg.deletedQuorums.empty());  // the quorum of block 24 is gone

  // protx.info knows the living, not the removed.
  const std::optional<json::Value> info = net.mns.info(mn[0], tip);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->find("proTxHash")->as_string(), mn[0]);
  // info returns nothing for the revoked mn[2].
  EXPECT_FALSE(net.mns.info(mn[2], tip));
}

TEST(RegtestMasternodes, FaultyDiffsAreRefused) {
  MasternodeChain net;
  for (int i = 0; i < 2; ++i) net.mns.add();
  net.mine(30);
  const int tip = net.chain.height();
  const std::vector<std::pair<DiffFault, DiffRejection>> cases{
      {DiffFault::wrong_list_root, DiffRejection::ListRootMismatch},
      {DiffFault::wrong_branch, DiffRejection::CoinbaseBranch},
  };
  // Each fault is checked on both sources and must be refused for the matching reason, not
  // accepted.
  for (const auto &[fault, reason] : cases) {
    for (const bool peer : {true, false}) {
      SCOPED_TRACE(std::string(peer ? "mnlistdiff " : "protx.diff ") + std::to_string(static_cast<int>(fault)));
      const MNListDiff diff = peer ? net.from_peer(0, tip, fault) : net.from_server(0, tip, fault);
      try {
        accept_mn_list_diff(MNListState{}, diff, net.context(0, tip));
        ADD_FAILURE() << "accepted";
      } catch (const DiffRejected &e) {
        EXPECT_EQ(e.reason(), reason) << e.what();
      }
    }
  }
}

TEST(RegtestMasternodes, InstantLocksVerifyOnlyAgainstTheResponsibleQuorum) {
  MasternodeChain net;
  net.mns.add();
  // Three quorum intervals plus one block, so several LLMQ_50_60 quorums exist and the responsible
  // one can differ from the others.
  net.mine(QUORUM_INTERVAL * 3 + 1);
  const int tip = net.chain.height();
  const MNListState wallet = *accept_mn_list_diff(MNListState{}, net.from_peer(0, tip), net.context(0, tip)).state;

  const auto cb = net.chain.find_tx(net.chain.tx_id_at(tip, 0));
  ASSERT_TRUE(cb);
  // The lock is built with the fixed test quorum only to compute its request id.
  const Bytes request_id = make_islock(*cb->tx, regtest_quorum(), regtest_quorum().secret_key).calc_request_id();
  const std::optional<ZunoQFCommitMsg> responsible = wallet.calc_responsible_quorum(LLMQ_50, request_id);
  ASSERT_TRUE(responsible);

  for (const bool wrong : {false, true}) {
    // With wrong false, the set's signing quorum must be the one the wallet picks. With wrong
    // true, it must be another one, and then the lock fails to verify.
    const std::optional<QuorumSecret> q = net.mns.signing_quorum(LLMQ_50, request_id, tip, wrong);
    ASSERT_TRUE(q);
    TestQuorum signer;
    signer.llmq_type = LLMQ_50;
    signer.quorum_hash = q->commit.quorumHash;
    signer.secret_key = q->secret_key;
    signer.public_key = q->commit.quorumPublicKey;
    const ZunoISLockMsg lock = make_islock(*cb->tx, signer, q->secret_key);
    EXPECT_EQ(verify_islock(lock, *responsible, request_id), !wrong);
    EXPECT_EQ(q->commit.quorumHash == responsible->quorumHash, !wrong);
  }
}

TEST(RegtestMasternodes, NetworkLocksAreSignedByTheQuorumThePickerChooses) {
  MasternodeChain net;
  net.mns.add();
  net.mine(QUORUM_INTERVAL * 2 + 1);
  const int tip = net.chain.height();
  const MNListState wallet = *accept_mn_list_diff(MNListState{}, net.from_peer(0, tip), net.context(0, tip)).state;
  InstantLocks locks;
  // The picker lets InstantLocks sign with the set's quorum for each request id. An empty answer
  // from the set is passed on as no quorum.
  locks.set_quorum_picker([&net, tip](const Bytes &request_id, bool wrong) -> std::optional<TestQuorum> {
    const std::optional<QuorumSecret> q = net.mns.signing_quorum(LLMQ_50, request_id, tip, wrong);
    if (!q) return std::nullopt;
    TestQuorum t;
    t.llmq_type = LLMQ_50;
    t.quorum_hash = q->commit.quorumHash;
    t.secret_key = q->secret_key;
    t.public_key = q->commit.quorumPublicKey;
    return t;
  });
  const auto cb = net.chain.find_tx(net.chain.tx_id_at(tip, 0));
  ASSERT_TRUE(cb);
  locks.add(*cb->tx);
  const struct {
    LockSigning signing;
    bool verifies;
  } cases[] = {{LockSigning::good, true}, {LockSigning::wrong_key, false}, {LockSigning::wrong_quorum, false}};
  // Each signing variant of the same transaction's lock is fetched through its inventory hash and
  // parsed from hex. Only the good signing verifies against the quorum the wallet picks.
  for (const auto &c : cases) {
    const std::optional<Bytes> hash = locks.inventory_hash(cb->tx->txid_hex, c.signing);
    ASSERT_TRUE(hash);
    const ZunoISLockMsg lock = ZunoISLockMsg::from_hex(bh2u(*locks.payload(*hash)));
    const Bytes request_id = lock.calc_request_id();
    const std::optional<ZunoQFCommitMsg> responsible = wallet.calc_responsible_quorum(LLMQ_50, request_id);
    ASSERT_TRUE(responsible);
    EXPECT_EQ(verify_islock(lock, *responsible, request_id), c.verifies) << static_cast<int>(c.signing);
  }
}

// The same through the program and its index server.
class RegtestMasternodesProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { halvoren::chain_test::load_x11(); }

  void SetUp() override {
    set_regtest();  // entries carry voting addresses of the program's chain
    // --masternodes 3 gives the program's chain its masternodes, and the first diff is expected to
    // show exactly three.
    servers_ = std::make_unique<testing::RegtestServers>(dir_.path(), 1, 110, false,
                                                         std::vector<std::string>{"--masternodes", "3"});
    const json::Value info = servers_->control("info");
    client_ = std::make_unique<testing::JsonLineClient>(
        static_cast<uint16_t>(info.at("servers").at(0).at("tcp_port").as_int()));
  }

  int height() const { return static_cast<int>(servers_->control("info").at("height").as_int()); }
  // Diffs come from the server's protx.diff, so they are parsed in the JSON form.
  MNListDiff diff(int base, int height) const {
    return MNListDiff::from_json(client_->result("protx.diff", json::Array{base, height}));
  }
  DiffContext context(int base, int height) const {
    DiffContext ctx;
    ctx.base = base;
    ctx.height = height;
    const std::string hex = client_->result("blockchain.block.header", json::Array{height}).as_string();
    ctx.header = deserialize_header(bfh(hex), height);
    // Unlike the in-memory fixture, local_height here is the diff height itself.
    ctx.local_height = height;
    ctx.activation_height = BitcoinRegtest().ZEP3_ACTIVATION_HEIGHT;
    return ctx;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::RegtestServers> servers_;
  std::unique_ptr<testing::JsonLineClient> client_;
};

TEST_F(RegtestMasternodesProgram, DiffsFollowTheControlCallsAndFaultsAreRefused) {
  const int h1 = height();
  // The diffs start from base 1, not 0.
  const MNListState first = *accept_mn_list_diff(MNListState{}, diff(1, h1), context(1, h1)).state;
  ASSERT_EQ(first.protx_mns.size(), 3u);
  const std::vector<std::string> mn = first.protx_hashes_hex();

  const std::string added = servers_->control("masternode_add").as_string();
  servers_->control("masternode_change", json::Array{mn[0], "127.0.0.99:4321"});
  servers_->control("masternode_remove", json::Array{mn[1]});
  // A second removal of the same masternode makes the control call throw.
  EXPECT_THROW(servers_->control("masternode_remove", json::Array{mn[1]}), std::exception);
  servers_->control("mine", json::Array{1});
  const int h2 = height();
  const DiffOutcome out = accept_mn_list_diff(first, diff(h1, h2), context(h1, h2));
  EXPECT_EQ(out.deleted_mns, std::vector<std::string>{mn[1]});
  // Three minus the removed mn[1] plus the added one gives three again.
  EXPECT_EQ(out.state->protx_mns.size(), 3u);
  EXPECT_EQ(out.state->find(hash_decode(mn[0]))->service(), "127.0.0.99:4321");
  EXPECT_TRUE(out.state->find(hash_decode(added)));

  const json::Value info = client_->result("protx.info", json::Array{added});
  EXPECT_EQ(info.at("proTxHash").as_string(), added);
  EXPECT_TRUE(info.find("collateralHash") && info.find("collateralIndex"));

  const std::vector<std::pair<std::string, DiffRejection>> faults{
      {"mn_wrong_list_root", DiffRejection::ListRootMismatch},
      {"mn_wrong_branch", DiffRejection::CoinbaseBranch},
  };
  for (const auto &[fault, reason] : faults) {
    SCOPED_TRACE(fault);
    // Faults are cleared before each is set, so only one is active per pass.
    servers_->control("clear_faults", json::Array{0});
    servers_->control("fault", json::Array{0, fault, true});
    try {
      accept_mn_list_diff(MNListState{}, diff(1, h2), context(1, h2));
      ADD_FAILURE() << "accepted";
    } catch (const DiffRejected &e) {
      EXPECT_EQ(e.reason(), reason) << e.what();
    }
  }

  // A diff for a block whose header the server keeps to itself: the wallet has no header
  // to tie the coinbase to.
  servers_->control("clear_faults", json::Array{0});
  // The server withholds the header at h2. The raw header request is expected to get no reply line
  // within 500 ms.
  servers_->control("fault", json::Array{0, "mn_withheld_header", h2});
  const MNListDiff withheld = diff(1, h2);
  client_->send(json::Object{{"jsonrpc", "2.0"}, {"id", 999}, {"method", "blockchain.block.header"}, {"params", json::Array{h2}}});
  EXPECT_FALSE(client_->read_line(std::chrono::milliseconds(500)));
  // The context is built for h2 - 1, where a header exists, and then moved to h2 with no header.
  // The verifier must then refuse for MissingHeader.
  DiffContext ctx = context(1, h2 - 1);
  ctx.height = h2;
  ctx.header.reset();
  try {
    accept_mn_list_diff(MNListState{}, withheld, ctx);
    ADD_FAILURE() << "accepted";
  } catch (const DiffRejected &e) {
    EXPECT_EQ(e.reason(), DiffRejection::MissingHeader) << e.what();
  }
}

TEST_F(RegtestMasternodesProgram, InstantLocksAreSignedByTheResponsibleQuorum) {
  // One more quorum interval past the program's start makes sure quorums exist.
  servers_->control("mine", json::Array{QUORUM_INTERVAL + 1});
  MNListState wallet;
  const json::Value quorums = servers_->control("quorums");
  // The wallet's quorums are filled straight from the control call's commitments instead of from a
  // diff.
  for (const json::Value &hex : quorums.as_array()) {
    const ZunoQFCommitMsg q = ZunoQFCommitMsg::from_hex(hex.as_string());
    wallet.quorums.insert_or_assign(QuorumKey{q.llmqType, q.quorumHash}, MNListQuorum{q, q.hash()});
  }
  ASSERT_FALSE(wallet.quorums.empty());
  const TestKey payee{9};
  const std::string txid = servers_->control("send", json::Array{payee.address, "1"}).as_string();
  const ZunoISLockMsg lock = ZunoISLockMsg::from_hex(servers_->control("islock", json::Array{txid}).as_string());
  const Bytes request_id = lock.calc_request_id();
  const std::optional<ZunoQFCommitMsg> responsible = wallet.calc_responsible_quorum(LLMQ_50, request_id);
  ASSERT_TRUE(responsible);
  // The program's lock verifies against the quorum the wallet picks, and not against the fixed
  // test quorum.
  EXPECT_TRUE(verify_islock(lock, *responsible, request_id));
  EXPECT_FALSE(verify_islock(lock, regtest_quorum_commit(), request_id));
}

}  // namespace
}  // namespace halvoren::regtest
