// The masternode list's Merkle roots (entry order by the registration hash's internal
// bytes, the empty list, commitments sorted as bytes), the responsible quorum, the
// quorum key text, and which diff is asked for next.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/foundations/hash.h"
#include "core/p2p/mn_list_requests.h"
#include "core/p2p/mn_list_state.h"
#include "mn_list_test_blocks.h"

namespace halvoren {
namespace {

using namespace mn_list_test;

Bytes node(const Bytes &a, const Bytes &b) {
  Bytes n = a;
  append(n, b);
  return sha256d(n);
}

TEST(MNListRequests, ChunkEnds) {
  const std::pair<int, int> cases[] = {{0, 2015}, {1, 2015}, {2014, 2015}, {2015, 4031}, {2016, 4031},
                                       {4000, 4031}, {4031, 6047}, {1028161, 1030175}};
  for (const auto &[base, end] : cases) {
    EXPECT_EQ(calc_max_height(base, 0), end) << base;
    EXPECT_EQ(calc_max_height(base, 99999999), end) << base;  // the height does not matter
  }
}

TEST(MNListRequests, NextDiffParameters) {
  constexpr int act = 7000;
  using P = std::optional<std::pair<int, int>>;
  // A fresh start far above activation asks for the first block with a list.
  EXPECT_EQ(peer_diff_params(true, 0, 50000, act), P({0, 7001}));
  EXPECT_EQ(peer_diff_params(false, 0, 50000, act), P({0, 7001}));
  EXPECT_EQ(server_diff_params(0, 50000, act), P({1, 7001}));
  // Catching up chunk by chunk.
  EXPECT_EQ(peer_diff_params(false, 4000, 10000, act), P({4000, 4031}));
  EXPECT_EQ(peer_diff_params(false, 4031, 10000, act), P({4031, 6047}));
  EXPECT_EQ(server_diff_params(4000, 10000, act), P({4000, 4031}));
  // Near the tip: quorums stay 8 behind; the server's list goes to the tip.
  EXPECT_EQ(peer_diff_params(false, 9000, 9020, act), P({9000, 9012}));
  EXPECT_EQ(peer_diff_params(true, 9000, 9020, act), P({9000, 9012}));
  EXPECT_EQ(server_diff_params(9000, 9020, act), P({9000, 9020}));
  // Nothing due.
  EXPECT_EQ(peer_diff_params(false, 1000, 1005, act), std::nullopt);
  EXPECT_EQ(peer_diff_params(false, 1000, 1008, act), std::nullopt);
  EXPECT_EQ(peer_diff_params(true, 1000, 1000, act), std::nullopt);
  EXPECT_EQ(peer_diff_params(true, 0, 0, act), std::nullopt);
  EXPECT_EQ(server_diff_params(1000, 1000, act), std::nullopt);
  // Below activation a fresh list follows the chain like any other.
  EXPECT_EQ(peer_diff_params(true, 0, 100, act), P({0, 92}));
}

TEST(MNListRoots, EmptyListIsOneZeroHash) {
  const MNListState empty;
  EXPECT_EQ(empty.list_merkle_root(), Bytes(32, 0));
  EXPECT_EQ(empty.quorums_merkle_root(), Bytes(32, 0));
  EXPECT_EQ(calc_merkle_root({}), Bytes(32, 0));
}

TEST(MNListRoots, BitcoinStyleRootDuplicatesTheOddLast) {
  const Bytes a = tagged_hash("a"), b = tagged_hash("b"), c = tagged_hash("c");
  EXPECT_EQ(calc_merkle_root({a}), a);
  EXPECT_EQ(calc_merkle_root({a, b}), node(a, b));
  EXPECT_EQ(calc_merkle_root({a, b, c}), node(node(a, b), node(c, c)));
}

TEST(MNListRoots, SortedByInternalBytesNotDisplayHex) {
  // A's internal bytes start 01 and end 02; B's start 02 and end 01. Internally A < B,
  // in display hex (reversed) B < A.
  ZunoSMLEntry a = entry(1), b = entry(2);
  a.proRegTxHash = Bytes(32, 0);
  a.proRegTxHash.front() = 1;
  a.proRegTxHash.back() = 2;
  b.proRegTxHash = Bytes(32, 0);
  b.proRegTxHash.front() = 2;
  b.proRegTxHash.back() = 1;
  ASSERT_LT(hash_encode(b.proRegTxHash), hash_encode(a.proRegTxHash));
  const MNListState s = with(MNListState{}, {b, a});
  EXPECT_EQ(s.list_merkle_root(), node(sha256d(a.serialize()), sha256d(b.serialize())));
  EXPECT_EQ(s.protx_hashes_hex(), (std::vector<std::string>{hash_encode(a.proRegTxHash), hash_encode(b.proRegTxHash)}));
}

TEST(MNListRoots, InsertionOrderDoesNotMatter) {
  std::vector<ZunoSMLEntry> list;
  std::vector<ZunoQFCommitMsg> quorums;
  for (int i = 0; i < 7; ++i) list.push_back(entry(i));
  for (int i = 0; i < 5; ++i) quorums.push_back(quorum(i, i % 2 ? 1 : 2));
  const MNListState forward = with(MNListState{}, list, quorums);
  std::reverse(list.begin(), list.end());
  std::reverse(quorums.begin(), quorums.end());
  const MNListState backward = with(MNListState{}, list, quorums);
  EXPECT_EQ(forward.list_merkle_root(), backward.list_merkle_root());
  EXPECT_EQ(forward.quorums_merkle_root(), backward.quorums_merkle_root());

  // The quorums' leaves are their commitment hashes sorted as bytes.
  std::vector<Bytes> leaves;
  for (const ZunoQFCommitMsg &q : quorums) leaves.push_back(q.hash());
  std::sort(leaves.begin(), leaves.end());
  EXPECT_EQ(forward.quorums_merkle_root(), calc_merkle_root(leaves));
}

TEST(MNListRoots, ResponsibleQuorum) {
  const Bytes request_id = tagged_hash("request");
  MNListState s;
  EXPECT_EQ(s.calc_responsible_quorum(1, request_id), std::nullopt);
  std::vector<ZunoQFCommitMsg> type1 = {quorum(1, 1), quorum(2, 1), quorum(3, 1)};
  s = with(s, {}, {quorum(4, 2), quorum(5, 100)});
  s = with(s, {}, type1);
  EXPECT_EQ(s.calc_responsible_quorum(3, request_id), std::nullopt);

  auto score = [&](const ZunoQFCommitMsg &q) {
    Bytes pre{q.llmqType};
    append(pre, q.quorumHash);
    append(pre, request_id);
    return sha256d(pre);
  };
  const ZunoQFCommitMsg want =
      *std::min_element(type1.begin(), type1.end(), [&](const auto &x, const auto &y) { return score(x) < score(y); });
  EXPECT_EQ(s.calc_responsible_quorum(1, request_id), want);
  EXPECT_EQ(s.calc_responsible_quorum(2, request_id), quorum(4, 2));
}

TEST(MNListRoots, QuorumKeyText) {
  const QuorumKey key{100, tagged_hash("q")};
  const std::string text = quorum_key_text(key);
  EXPECT_EQ(text, hash_encode(key.second) + ":100");
  EXPECT_EQ(parse_quorum_key(text), key);
  const std::string h = hash_encode(key.second);
  for (const std::string &bad : {h, h + ":", h + ":256", h + ":01", h + ":-1", h + ":1x", std::string("ab:1"), h.substr(1) + "g:1"})
    EXPECT_EQ(parse_quorum_key(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace halvoren
