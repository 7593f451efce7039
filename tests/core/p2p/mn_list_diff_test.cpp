// Taking a masternode-list diff: a good diff from each source, the whole-list and
// pre-activation cases, and every rejection leaving the snapshot as it was.
#include <gtest/gtest.h>

#include <functional>

#include "core/foundations/errors.h"
#include "core/foundations/hash.h"
#include "core/p2p/mn_list_diff.h"
#include "mn_list_test_blocks.h"

namespace halvoren {
namespace {

using namespace mn_list_test;

// Activation height handed to every context built below. The blocks at 6500 and at 7000 itself are
// taken with a plain coinbase, while the case table at 8010 expects one refused as Unsupported.
constexpr int kActivation = 7000;

// Fixture: a snapshot at block 8000 plus the exact state that a diff to 8010 should produce from
// it.
class MNListDiffTest : public ::testing::Test {
 protected:
  MNListDiffTest() {
    // Four entries and two quorums. Every diff below must delete from, replace in or add to this
    // starting set.
    current = with(MNListState{}, {entry(0), entry(1), entry(2), entry(3, false)}, {quorum(0), quorum(1)});
    current.protx_height = current.llmq_height = 8000;
    current.protx_block_hash = current.llmq_block_hash = tagged_hash("block 8000");
    current.protx_state = ZEP3_ENABLED;

    // entry(2) gets a new confirmedHash, so sending it replaces an existing entry instead of
    // adding one.
    changed = entry(2);
    changed.confirmedHash = tagged_hash("reconfirmed");
    list = {entry(4), changed};
    deleted = {entry(1).proRegTxHash};
    // expected repeats by hand what msg_for's diff asks for: drop entry(1) and the deleted quorum
    // key, then add entry(4), the changed entry(2) and quorum(2). Coinbases built from it
    // therefore carry the roots a correct merge must reach.
    expected = current;
    expected.protx_mns.erase(entry(1).proRegTxHash);
    expected.quorums.erase(QuorumKey{1, quorum(0).quorumHash});
    expected = with(expected, list, {quorum(2)});
  }

  // The diff from current's own block hash to b. Its deletions and additions are the same ones
  // used to build expected, so a coinbase made from expected agrees with it.
  ZunoMNListDiffMsg msg_for(const Block &b) const {
    return diff_msg(b, current.protx_block_hash, deleted, list, {DeletedQuorum{1, quorum(0).quorumHash}}, {quorum(2)});
  }
  // Base 8000 matches current's heights. local_height 8100 puts 8010 ninety blocks below the tip,
  // so the quorum part is also due. Tests that need the opposite lower local_height.
  DiffContext context(const Block &b, int height = 8010) const {
    DiffContext c;
    c.base = 8000;
    c.height = height;
    c.header = b.header;
    c.local_height = 8100;
    c.activation_height = kActivation;
    return c;
  }

  MNListState current;
  MNListState expected;
  ZunoSMLEntry changed;
  std::vector<ZunoSMLEntry> list;
  std::vector<Bytes> deleted;
};

// The result comes back as a new state in out.state while current is left as it was. diff_hashes
// follows the order of the message's entry list.
TEST_F(MNListDiffTest, GoodPeerDiffIsTaken) {
  const Block b = block(coinbase_for(expected, 8010), 8010);
  const MNListState before = current;
  const DiffOutcome out = accept_mn_list_diff(current, MNListDiff::from_msg(msg_for(b)), context(b));
  EXPECT_EQ(current, before);
  ASSERT_TRUE(out.list_part && out.quorum_part);
  EXPECT_EQ(out.state->protx_mns, expected.protx_mns);
  EXPECT_EQ(out.state->quorums, expected.quorums);
  EXPECT_EQ(out.state->protx_height, 8010);
  EXPECT_EQ(out.state->llmq_height, 8010);
  EXPECT_EQ(out.state->protx_block_hash, b.hash);
  EXPECT_EQ(out.state->protx_state, ZEP3_ENABLED);
  EXPECT_EQ(out.deleted_mns, std::vector<std::string>{hash_encode(entry(1).proRegTxHash)});
  EXPECT_EQ(out.diff_hashes,
            (std::vector<std::string>{hash_encode(entry(4).proRegTxHash), hash_encode(changed.proRegTxHash)}));
}

TEST_F(MNListDiffTest, QuorumsWaitUntilTheyAreBehindTheTip) {
  // The block is within 8 of the local tip: only the list moves, and the quorum root is
  // not consulted.
  MNListState list_only = expected;
  // list_only has expected's entries with current's quorums, so its list root is the one a correct
  // merge reaches. Only the quorum root in the coinbase is wrong, and the diff is still taken.
  list_only.quorums = current.quorums;
  const Block b = block(coinbase(8010, list_only.list_merkle_root(), tagged_hash("not the quorums")), 8010);
  DiffContext c = context(b);
  // 8015 - 8010 = 5 blocks behind the tip.
  c.local_height = 8015;
  const DiffOutcome out = accept_mn_list_diff(current, MNListDiff::from_msg(msg_for(b)), c);
  EXPECT_TRUE(out.list_part);
  EXPECT_FALSE(out.quorum_part);
  // The two heights now differ: protx at 8010, llmq still at 8000.
  EXPECT_EQ(out.state->llmq_height, 8000);
  EXPECT_EQ(out.state->quorums, current.quorums);
  EXPECT_EQ(out.state->protx_height, 8010);
}

// Each case spoils one copy of a good message or context and names the rejection reason it must
// produce.
TEST_F(MNListDiffTest, RejectionsLeaveEverythingAsItWas) {
  struct Case {
    const char *name;
    DiffRejection reason;
    std::function<void(ZunoMNListDiffMsg &, DiffContext &)> spoil;
  };
  const Block good = block(coinbase_for(expected, 8010), 8010);
  // Builds a whole block around the given coinbase and swaps in its cbTx, merkle hashes and
  // header. The branch still proves the coinbase, so only the payload check can fail.
  auto with_coinbase = [&](Transaction cbtx) {
    return [cbtx](ZunoMNListDiffMsg &m, DiffContext &c) {
      const Block b = block(cbtx, 8010);
      m.cbTx = b.cbtx;
      m.merkleHashes = b.tree.hashes();
      c.header = b.header;
    };
  };
  const Case cases[] = {
      {"wrong list root", DiffRejection::ListRootMismatch,
       with_coinbase(coinbase(8010, tagged_hash("x"), expected.quorums_merkle_root()))},
      {"wrong quorum root", DiffRejection::QuorumsRootMismatch,
       with_coinbase(coinbase(8010, expected.list_merkle_root(), tagged_hash("x")))},
      {"wrong height in payload", DiffRejection::HeightMismatch, with_coinbase(coinbase_for(expected, 8011))},
      {"payload version 3", DiffRejection::Unsupported, with_coinbase(coinbase_for(expected, 8010, 3))},
      {"non-special coinbase above activation", DiffRejection::Unsupported,
       with_coinbase(coinbase(8010, {}, {}, 0, 0))},
      {"header root differs", DiffRejection::CoinbaseBranch,
       [](ZunoMNListDiffMsg &, DiffContext &c) { c.header->merkle_root = hash_encode(tagged_hash("other")); }},
      {"branch hash altered", DiffRejection::CoinbaseBranch,
       [](ZunoMNListDiffMsg &m, DiffContext &) { m.merkleHashes[1] = tagged_hash("other"); }},
      {"tree does not start with the coinbase", DiffRejection::CoinbaseBranch,
       [&](ZunoMNListDiffMsg &m, DiffContext &) {
         // Of five txids only the second is marked, so the tree proves a transaction other than
         // the coinbase.
         set_tree(m, PartialMerkleTree::build(good.txids, {false, true, false, false, false}));
       }},
      {"no tree", DiffRejection::CoinbaseBranch,
       [](ZunoMNListDiffMsg &m, DiffContext &) { m.merkleHashes.clear(); }},
      {"flag bits left over", DiffRejection::CoinbaseBranch,
       [](ZunoMNListDiffMsg &m, DiffContext &) { m.merkleFlags.push_back(0); }},
      {"missing header", DiffRejection::MissingHeader, [](ZunoMNListDiffMsg &, DiffContext &c) { c.header.reset(); }},
      {"stale base height", DiffRejection::Stale, [](ZunoMNListDiffMsg &, DiffContext &c) { c.base = 7990; }},
      {"base block not the list's", DiffRejection::BaseMismatch,
       [](ZunoMNListDiffMsg &m, DiffContext &) { m.baseBlockHash = tagged_hash("fork block"); }},
      {"entry listed twice", DiffRejection::Malformed,
       [](ZunoMNListDiffMsg &m, DiffContext &) { m.mnList.push_back(m.mnList.front()); }},
      {"deletion listed twice", DiffRejection::Malformed,
       [](ZunoMNListDiffMsg &m, DiffContext &) { m.deletedMNs.push_back(m.deletedMNs.front()); }},
      {"quorum listed twice", DiffRejection::Malformed,
       [](ZunoMNListDiffMsg &m, DiffContext &) { m.newQuorums.push_back(m.newQuorums.front()); }},
  };
  // Taken once and compared after every case, so a case that changed current would also show up in
  // the cases after it.
  const MNListState before = current;
  for (const Case &c : cases) {
    // A fresh message and context per case keeps the spoils from adding up.
    ZunoMNListDiffMsg m = msg_for(good);
    DiffContext ctx = context(good);
    c.spoil(m, ctx);
    // Throwing DiffRejected is the only pass. A normal return is flagged, and any other exception
    // escapes and fails the test.
    try {
      accept_mn_list_diff(current, MNListDiff::from_msg(m), ctx);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const DiffRejected &e) {
      EXPECT_EQ(e.reason(), c.reason) << c.name << ": " << e.what();
      // The message must start with one of these two prefixes.
      EXPECT_EQ(std::string(e.what()).find("on_mnlistdiff") == 0 || std::string(e.what()).find("check_cbtx") == 0, true)
          << e.what();
    }
    // A rejection never touches the snapshot passed in.
    EXPECT_EQ(current, before) << c.name;
  }
}

// An extra deletion of a hash the snapshot never held does not stop the diff. The entries still
// end as expected, yet deleted_mns reports both hashes, 1 + 1 = 2.
TEST_F(MNListDiffTest, DeletingWhatIsNotThereIsHarmless) {
  deleted.push_back(tagged_hash("never registered"));
  const Block b = block(coinbase_for(expected, 8010), 8010);
  const DiffOutcome out = accept_mn_list_diff(current, MNListDiff::from_msg(msg_for(b)), context(b));
  EXPECT_EQ(out.state->protx_mns, expected.protx_mns);
  EXPECT_EQ(out.deleted_mns.size(), 2u);
}

// Two rounds. One uses base 0 with a base hash that is not current's. The other keeps base 8000
// with Bytes(32, 0) as the base hash. In both, current's four entries and two quorums are
// replaced, not merged.
TEST_F(MNListDiffTest, FullDiffRebuildsTheTables) {
  // Asked from the start (base 0), or with the null base hash: the diff's list is the
  // whole list, whatever the snapshot held.
  const MNListState fresh = with(MNListState{}, {entry(7), entry(8)}, {quorum(9)});
  for (const bool null_base : {false, true}) {
    const Block b = block(coinbase_for(fresh, 8010), 8010);
    ZunoMNListDiffMsg m = diff_msg(b, null_base ? Bytes(32, 0) : tagged_hash("genesis"), {}, {entry(7), entry(8)}, {},
                                   {quorum(9)});
    DiffContext c = context(b);
    // Only the round without the null hash moves the base height to 0.
    if (!null_base) c.base = 0;
    const DiffOutcome out = accept_mn_list_diff(current, MNListDiff::from_msg(m), c);
    EXPECT_EQ(out.state->protx_mns, fresh.protx_mns) << null_base;
    EXPECT_EQ(out.state->quorums, fresh.quorums) << null_base;
    EXPECT_EQ(out.state->protx_height, 8010);
  }
}

// 6500 is below activation 7000. A coinbase with no list payload is accepted, both heights move to
// 6500, the state becomes disabled and no entries are reported.
TEST_F(MNListDiffTest, BlockBeforeActivationHasNoList) {
  MNListState early;
  early.protx_height = early.llmq_height = 6000;
  const Block b = block(coinbase(6500, {}, {}, 0, 0), 6500);
  ZunoMNListDiffMsg m = diff_msg(b, {}, {}, {});
  DiffContext c = context(b, 6500);
  c.base = 6000;
  const DiffOutcome out = accept_mn_list_diff(early, MNListDiff::from_msg(m), c);
  EXPECT_EQ(out.state->protx_height, 6500);
  EXPECT_EQ(out.state->llmq_height, 6500);
  EXPECT_EQ(out.state->protx_state, ZEP3_DISABLED);
  EXPECT_TRUE(out.diff_hashes.empty());
  // Its coinbase must still be in the block.
  c.header->merkle_root = hash_encode(tagged_hash("other"));
  EXPECT_THROW(accept_mn_list_diff(early, MNListDiff::from_msg(m), c), DiffRejected);
  // At activation height itself too; one above, a plain coinbase is refused.
  MNListState at = early;
  const Block last = block(coinbase(kActivation, {}, {}, 0, 0), kActivation);
  DiffContext c2 = context(last, kActivation);
  c2.base = 6000;
  // Block at exactly kActivation with a plain coinbase: must be accepted.
  EXPECT_NO_THROW(accept_mn_list_diff(at, MNListDiff::from_msg(diff_msg(last, {}, {}, {})), c2));
}

// With load_mns off only the quorum half is applied. protx_mns and protx_height stay at 8000 while
// quorums and llmq_height move to 8010.
TEST_F(MNListDiffTest, LoadMnsOffKeepsOnlyQuorums) {
  const Block b = block(coinbase_for(expected, 8010), 8010);
  DiffContext c = context(b);
  c.load_mns = false;
  const DiffOutcome out = accept_mn_list_diff(current, MNListDiff::from_msg(msg_for(b)), c);
  EXPECT_FALSE(out.list_part);
  EXPECT_EQ(out.state->protx_mns, current.protx_mns);
  EXPECT_EQ(out.state->quorums, expected.quorums);
  EXPECT_EQ(out.state->llmq_height, 8010);
  EXPECT_EQ(out.state->protx_height, 8000);
}

// Adds the index server's JSON answer for the same diff as msg_for.
class ProTxDiffJsonTest : public MNListDiffTest {
 protected:
  // Builds the server's JSON answer: the coinbase as serialized, deletions as encoded hashes,
  // entries as records, and the tree as hex. The two block hashes are optional, as the next test
  // shows.
  json::Value answer(const Block &b) const {
    json::Array dels, mns;
    for (const Bytes &h : deleted) dels.emplace_back(hash_encode(h));
    for (const ZunoSMLEntry &e : list) mns.push_back(e.to_record());
    return json::Object{{"baseBlockHash", hash_encode(current.protx_block_hash)},
                        {"blockHash", hash_encode(b.hash)},
                        {"cbTx", b.cbtx.serialize()},
                        {"deletedMNs", dels},
                        {"mnList", mns},
                        {"cbTxMerkleTree", bh2u(b.tree.serialize())}};
  }
};

// A diff read from JSON is marked as coming from the server. Its list is applied, but its quorums
// are never applied, even though the coinbase commits to them, so llmq_height stays at 8000.
TEST_F(ProTxDiffJsonTest, IndexServerDiffTakesTheListOnly) {
  MNListState list_only = expected;
  list_only.quorums = current.quorums;
  // The index server's coinbase commits to quorums we do not take from it.
  const Block b = block(coinbase_for(expected, 8010), 8010);
  const MNListDiff diff = MNListDiff::from_json(answer(b));
  EXPECT_EQ(diff.source, DiffSource::Server);
  const DiffOutcome out = accept_mn_list_diff(current, diff, context(b));
  EXPECT_TRUE(out.list_part);
  EXPECT_FALSE(out.quorum_part);
  EXPECT_EQ(out.state->protx_mns, list_only.protx_mns);
  EXPECT_EQ(out.state->quorums, current.quorums);
  EXPECT_EQ(out.state->llmq_height, 8000);
  // Without the optional block hashes it is taken the same way.
  json::Value bare = answer(b);
  // Removing both optional hash keys still yields the same masternode table.
  bare.as_object().erase("baseBlockHash");
  bare.as_object().erase("blockHash");
  EXPECT_EQ(accept_mn_list_diff(current, MNListDiff::from_json(bare), context(b)).state->protx_mns,
            list_only.protx_mns);
}

// Every case either removes a key or replaces its value with a wrong type or a badly formed one,
// and each must fail with SerializationError.
TEST_F(ProTxDiffJsonTest, EveryFieldIsTypeChecked) {
  const Block b = block(coinbase_for(expected, 8010), 8010);
  const json::Value good = answer(b);
  ASSERT_NO_THROW(MNListDiff::from_json(good));
  // Kept to make a tree one byte short, by dropping two hex digits, and one with a byte too many.
  const std::string tree_hex = good.at("cbTxMerkleTree").as_string();
  struct Case {
    const char *key;
    std::optional<json::Value> value;  // none: removed
  };
  const Case cases[] = {
      {"cbTx", std::nullopt},
      {"cbTx", 5},
      {"cbTx", "zz"},
      {"cbTx", "0300"},
      {"deletedMNs", std::nullopt},
      {"deletedMNs", "abc"},
      {"deletedMNs", json::Array{json::Value(12)}},
      {"deletedMNs", json::Array{json::Value("ab")}},
      {"mnList", std::nullopt},
      {"mnList", json::Object{}},
      {"mnList", json::Array{json::Value("entry")}},
      {"mnList", json::Array{json::Value(json::Object{{"proRegTxHash", "00"}})}},
      {"cbTxMerkleTree", std::nullopt},
      {"cbTxMerkleTree", json::Array{}},
      {"cbTxMerkleTree", tree_hex.substr(0, tree_hex.size() - 2)},
      {"baseBlockHash", 7},
      {"blockHash", "1234"},
  };
  for (const Case &c : cases) {
    json::Value broken = good;
    if (c.value) broken.as_object().set(c.key, *c.value);
    else broken.as_object().erase(c.key);
    EXPECT_THROW(MNListDiff::from_json(broken), SerializationError) << c.key;
  }
  // The top level must be an object.
  EXPECT_THROW(MNListDiff::from_json(json::Array{}), SerializationError);

  json::Value junk = good;
  // One extra byte after a complete tree must produce this exact message.
  junk.as_object().set("cbTxMerkleTree", tree_hex + "00");
  try {
    MNListDiff::from_json(junk);
    FAIL() << "trailing junk accepted";
  } catch (const SerializationError &e) {
    EXPECT_STREQ(e.what(), "extra junk at the end of PartialMerkleTree");
  }
}

}  // namespace
}  // namespace halvoren
