// The masternode list as a whole: catching up through its request loop (peer path and
// index server), the answers it drops, the fall-back to a whole list after a
// reorganisation, its files, the details of masternodes and the look-ups built on them.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/foundations/gzip.h"
#include "core/foundations/hash.h"
#include "core/p2p/mn_list.h"
#include "core/p2p/mn_list_files.h"
#include "core/p2p/mn_list_info.h"
#include "mn_list_test_blocks.h"
#include "support/run_coroutine.h"
#include "support/test_files.h"

namespace halvoren {
namespace {

namespace asio = boost::asio;
using namespace mn_list_test;
using namespace std::chrono_literals;

// The chain's first list sits at 7001, one above activation, which is why the first request in
// each path ends at 7001.
constexpr int kActivation = 7000;

// The network's side: the list at each height, and the diffs between them.
struct FakeChain {
  // Lists by height. diff() treats a base height with no entry here as an empty list.
  std::map<int, MNListState> states;
  std::map<int, Block> blocks;
  // Every (base, height) pair either path was asked for, in order, including requests that failed.
  std::vector<std::pair<int, int>> asked;
  // When set, replaces every diff's base hash, so each answer claims to start from a block the
  // list does not hold.
  std::optional<Bytes> base_hash_override;
  // Number of peer requests that should throw before answering. The server path never uses it.
  int failures = 0;

  // Heights 0 and 1 share one hash, so the peer form (base 0) and the server form (base 1) name
  // the same starting block.
  Bytes hash_at(int h) const { return h <= 1 ? tagged_hash("genesis") : tagged_hash("block " + std::to_string(h)); }

  // Stores the list and a block whose coinbase commits to it. The block hash is then overwritten
  // so that it agrees with hash_at.
  void add(int height, const std::vector<ZunoSMLEntry> &list, const std::vector<ZunoQFCommitMsg> &quorums) {
    MNListState s = with(MNListState{}, list, quorums);
    blocks.emplace(height, block(coinbase_for(s, height), height));
    blocks.at(height).hash = hash_at(height);
    states[height] = std::move(s);
  }

  // Deletes what the base had and the target lacks, then sends the target's whole entry and quorum
  // lists, unchanged ones included. A base with no stored list makes the diff the full list.
  ZunoMNListDiffMsg diff(int base, int height) const {
    const MNListState from = states.count(base) ? states.at(base) : MNListState{};
    const MNListState &to = states.at(height);
    std::vector<Bytes> deleted;
    std::vector<ZunoSMLEntry> list;
    std::vector<DeletedQuorum> dq;
    std::vector<ZunoQFCommitMsg> nq;
    for (const auto &[h, _] : from.protx_mns)
      if (!to.protx_mns.count(h)) deleted.push_back(h);
    for (const auto &[_, e] : to.protx_mns) list.push_back(e.entry);
    for (const auto &[k, _] : from.quorums)
      if (!to.quorums.count(k)) dq.push_back(DeletedQuorum{k.first, k.second});
    for (const auto &[_, q] : to.quorums) nq.push_back(q.commit);
    return diff_msg(blocks.at(height), base_hash_override.value_or(hash_at(base)), deleted, list, dq, nq);
  }

  // The server's JSON form of the same diff, without the optional block-hash keys.
  json::Value protx_diff(int base, int height) const {
    const ZunoMNListDiffMsg m = diff(base, height);
    json::Array dels, mns;
    for (const Bytes &h : m.deletedMNs) dels.emplace_back(hash_encode(h));
    for (const ZunoSMLEntry &e : m.mnList) mns.push_back(e.to_record());
    return json::Object{{"cbTx", m.cbTx.serialize()},
                        {"deletedMNs", dels},
                        {"mnList", mns},
                        {"cbTxMerkleTree", bh2u(blocks.at(height).tree.serialize())}};
  }
};

// Each test gets its own io_context for the list, a one-thread worker pool and a temp directory
// named by pid and test name. The chain has lists at 7001 and 7012.
class MNListTest : public ::testing::Test {
 protected:
  MNListTest() {
    dir = std::filesystem::temp_directory_path() / ("mn_list_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // From 7001 to 7012, entry(1) is deleted, entry(3) and quorum(1) arrive, and entries 0 and 2
    // carry over.
    chain.add(7001, {entry(0), entry(1), entry(2, false)}, {quorum(0)});
    chain.add(7012, {entry(0), entry(2, false), entry(3)}, {quorum(0), quorum(1)});
  }
  // Order matters. The list shuts down on io while io still exists, is destroyed before the worker
  // pool is joined, and only then are its files removed.
  ~MNListTest() override {
    if (list) run_coroutine(io, list->shutdown(), 10s);
    list.reset();
    worker.join();
    std::filesystem::remove_all(dir);
  }

  // Wires every request and query to the fake chain and records each event with its arguments.
  MNListSetup setup() {
    MNListSetup s;
    s.executor = io.get_executor();
    s.worker = worker.get_executor();
    s.events = [this](const std::string &event, std::vector<std::any> args) {
      events.emplace_back(event, std::move(args));
    };
    // Records the request before any failure, so failed attempts count in asked.
    s.requests.peer_diff = [this](int base, int height) -> asio::awaitable<ZunoMNListDiffMsg> {
      chain.asked.emplace_back(base, height);
      if (chain.failures > 0) {
        --chain.failures;
        throw std::runtime_error("peer went away");
      }
      co_return chain.diff(base, height);
    };
    s.requests.server_diff = [this](int base, int height) -> asio::awaitable<json::Value> {
      chain.asked.emplace_back(base, height);
      co_return chain.protx_diff(base, height);
    };
    // Read at each call, so a test can move the tip midway.
    s.local_height = [this] { return local_height; };
    s.server_height = [this] { return std::optional<int>(local_height); };
    s.server_connected = [] { return true; };
    // Headers exist only at heights the chain has blocks for.
    s.read_header = [this](int h) -> std::optional<BlockHeader> {
      if (!chain.blocks.count(h)) return std::nullopt;
      return chain.blocks.at(h).header;
    };
    s.data_dir = dir;
    s.activation_height = kActivation;
    s.seed = 7;
    // Kept short so that a retry after an error fits inside run_until's window.
    s.timers.error_retry = 10ms;
    return s;
  }
  // Replaces any earlier list. References to the old one must not be used afterwards.
  MNList &make(MNListSetup s) {
    list = std::make_unique<MNList>(std::move(s));
    return *list;
  }

  template <typename T>
  T run_coroutine(asio::io_context &ctx, asio::awaitable<T> task, std::chrono::steady_clock::duration limit) {
    return testing::run_coroutine(ctx, std::move(task), limit);
  }
  // Runs the loop until `done` or two seconds passed.
  bool run_until(const std::function<bool()> &done) {
    // 400 rounds of 5 ms, about two seconds. restart clears the stopped state so that each run_for
    // still processes handlers.
    for (int i = 0; i < 400 && !done(); ++i) {
      io.restart();
      io.run_for(5ms);
    }
    return done();
  }
  size_t count(const std::string &name) const {
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const auto &e) { return e.first == name; }));
  }

  asio::io_context io;
  asio::thread_pool worker{1};
  std::filesystem::path dir;
  FakeChain chain;
  int local_height = 7020;
  std::vector<std::pair<std::string, std::vector<std::any>>> events;
  std::unique_ptr<MNList> list;
};

TEST_F(MNListTest, CatchesUpThroughPeersAndKeepsItOnDisk) {
  MNList &mn = make(setup());
  EXPECT_EQ(mn.protx_state(), ZEP3_UNKNOWN);
  EXPECT_EQ(mn.protx_height(), std::nullopt);
  mn.start();
  // Nothing is asked before the wallet is up to date.
  mn.on_event("network_updated", {});
  // A condition that never holds just runs the loop for the full window, to let anything queued
  // run.
  run_until([] { return false; });
  EXPECT_TRUE(chain.asked.empty());

  mn.on_event("wallet_updated", {});
  // Two updates: 0→7001 and 7001→7012.
  ASSERT_TRUE(run_until([&] { return count("mn-list-diff-updated") == 2; }));
  run_until([] { return false; });
  EXPECT_EQ(chain.asked, (std::vector<std::pair<int, int>>{{0, 7001}, {7001, 7012}}));
  const auto s = mn.snapshot();
  EXPECT_EQ(s->protx_mns, chain.states.at(7012).protx_mns);
  EXPECT_EQ(s->quorums, chain.states.at(7012).quorums);
  EXPECT_EQ(mn.protx_height(), 7012);
  EXPECT_EQ(mn.llmq_height(), 7012);
  EXPECT_EQ(mn.llmq_human_height(), 7020);
  EXPECT_EQ(mn.protx_state(), ZEP3_ENABLED);
  EXPECT_FALSE(mn.llmq_loading());
  EXPECT_TRUE(mn.protx_loading());  // 8 blocks to go, asked once the quorums move on
  EXPECT_TRUE(mn.protx_ready());
  EXPECT_TRUE(mn.llmq_ready());
  local_height = 7040;  // the list lags 28 blocks, the quorums may lag 32
  EXPECT_FALSE(mn.protx_ready());
  EXPECT_TRUE(mn.llmq_ready());
  local_height = 7020;

  // The newest event's first argument is a JSON summary. diff_hashes has 3 items because
  // FakeChain::diff resends the whole three-entry list at 7012.
  const json::Value &last = std::any_cast<const json::Value &>(events.back().second.at(0));
  EXPECT_EQ(last.at("state").as_int(), ZEP3_ENABLED);
  EXPECT_EQ(last.at("deleted_mns"), json::Value(json::Array{json::Value(hash_encode(entry(1).proRegTxHash))}));
  EXPECT_EQ(last.at("diff_hashes").size(), 3u);

  // The responsible quorum comes from the verified tables.
  const Bytes id = tagged_hash("islock request");
  EXPECT_EQ(mn.quorum_for(1, id), s->calc_responsible_quorum(1, id));
  // No quorum of type 2 is in the tables.
  EXPECT_EQ(mn.quorum_for(2, id), std::nullopt);

  // A new process reads the same tables back.
  run_coroutine(io, mn.shutdown(), 10s);
  list.reset();
  MNList &again = make(setup());
  EXPECT_EQ(*again.snapshot(), *s);
  EXPECT_EQ(again.protx_state(), ZEP3_ENABLED);
}

// With the peer network off, a status event drives the server path. It asks in the server form
// starting at 1 and goes straight to the tip at 7020, and quorums are never loaded, so llmq_height
// stays unset.
TEST_F(MNListTest, IndexServerPathTakesTheList) {
  MNListSetup s = setup();
  s.zuno_net_enabled = false;
  chain.add(7020, {entry(0), entry(5)}, {});
  MNList &mn = make(std::move(s));
  mn.start();
  mn.on_event("status", {});
  ASSERT_TRUE(run_until([&] { return mn.protx_height() == 7020; }));
  EXPECT_EQ(chain.asked, (std::vector<std::pair<int, int>>{{1, 7001}, {7001, 7020}}));
  EXPECT_EQ(mn.snapshot()->protx_mns, chain.states.at(7020).protx_mns);
  EXPECT_TRUE(mn.snapshot()->quorums.empty());
  EXPECT_EQ(mn.llmq_height(), std::nullopt);
}

TEST_F(MNListTest, PeerNetworkSwitchChoosesThePath) {
  MNList &mn = make(setup());
  mn.start();
  // With the peer network on, the index server's status changes ask nothing.
  mn.on_event("status", {});
  run_until([] { return false; });
  EXPECT_TRUE(chain.asked.empty());
  // The event flips the switch at once.
  mn.on_event("zuno-net-updated", {std::string("disabled")});
  EXPECT_FALSE(mn.zuno_net_enabled());
  EXPECT_FALSE(mn.llmq_loading());
  run_until([] { return false; });
  EXPECT_TRUE(chain.asked.empty());  // the wallet is not up to date yet
  mn.on_event("wallet_updated", {});
  ASSERT_TRUE(run_until([&] { return mn.protx_height() == 7001; }));
  EXPECT_EQ(chain.asked.front(), std::make_pair(1, 7001));  // the index server's form
  EXPECT_EQ(mn.llmq_height(), std::nullopt);
}

// Two thrown requests each report network-error. Routing those back brings two retries, so four
// requests in all before both diffs land.
TEST_F(MNListTest, FailedRequestIsRetriedAfterNetworkError) {
  chain.failures = 2;
  MNListSetup s = setup();
  MNList *mn_ptr = nullptr;
  // Route the list's own "network-error" back to it, as the event bus does.
  auto record = s.events;
  // record is captured by value because s.events is being replaced. The post runs on_event later
  // on io, not inside the list's own callback, and mn_ptr is only set once make returns.
  s.events = [&, record](const std::string &event, std::vector<std::any> args) {
    record(event, args);
    if (event == "network-error") asio::post(io, [&] { mn_ptr->on_event("network-error", {}); });
  };
  MNList &mn = make(std::move(s));
  mn_ptr = &mn;
  mn.start();
  mn.on_event("wallet_updated", {});
  ASSERT_TRUE(run_until([&] { return mn.llmq_height() == 7012; }));
  EXPECT_EQ(count("network-error"), 2u);
  EXPECT_EQ(chain.asked.size(), 4u);
  run_coroutine(io, mn.shutdown(), 10s);  // before mn_ptr goes
}

// Answers are matched against the outstanding request slot. An unmatched answer changes nothing,
// but a mismatched one still frees the slot.
TEST_F(MNListTest, AnswersNotAskedForAreDropped) {
  MNList &mn = make(setup());
  const auto before = mn.snapshot();
  // Nothing outstanding.
  run_coroutine(io, mn.on_mnlistdiff({0, 7001}, chain.diff(0, 7001), std::nullopt), 10s);
  EXPECT_EQ(mn.snapshot(), before);
  // (100, 300) outstanding, (100, 200) answered; the slot is freed all the same.
  ASSERT_TRUE(mn.note_diff_request(100, 300));
  // A second note of the same pending request is refused.
  EXPECT_FALSE(mn.note_diff_request(100, 300));
  run_coroutine(io, mn.on_mnlistdiff({100, 200}, chain.diff(0, 7001), std::nullopt), 10s);
  EXPECT_EQ(mn.snapshot(), before);
  // True again, so the mismatched answer above freed the slot.
  EXPECT_TRUE(mn.note_diff_request(0, 7001));
  run_coroutine(io, mn.on_mnlistdiff({0, 7001}, chain.diff(0, 7001), std::nullopt), 10s);
  EXPECT_EQ(mn.protx_height(), 7001);
  // A failure report frees the slot and asks for a retry.
  ASSERT_TRUE(mn.note_protx_diff_request(7001, 7012));
  // A reply carrying an error string emits network-error and frees its slot.
  run_coroutine(io, mn.on_protx_diff({7001, 7012}, json::Value(), std::string("timeout")), 10s);
  EXPECT_EQ(count("network-error"), 1u);
  EXPECT_TRUE(mn.note_protx_diff_request(7001, 7012));
}

// Once one list is held, answers whose base hash differs from it are refused. After two such
// rounds the list asks for the whole list from base 0 instead.
TEST_F(MNListTest, ReorganisationBelowTheListFallsBackToTheWholeList) {
  MNList &mn = make(setup());
  ASSERT_TRUE(mn.note_diff_request(0, 7001));
  run_coroutine(io, mn.on_mnlistdiff({0, 7001}, chain.diff(0, 7001), std::nullopt), 10s);
  ASSERT_EQ(mn.llmq_height(), 7001);

  // The block at 7001 was replaced: every answer now starts from another block.
  chain.base_hash_override = tagged_hash("the other 7001");
  // Each round asks for 7001→7012 and is turned away, leaving llmq_height at 7001.
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(mn.needs_full_diff()) << round;
    run_coroutine(io, mn.request_peer_diff(false), 10s);
    EXPECT_EQ(chain.asked.back(), std::make_pair(7001, 7012));
    EXPECT_EQ(mn.llmq_height(), 7001);
  }
  EXPECT_TRUE(mn.needs_full_diff());
  chain.base_hash_override.reset();
  run_coroutine(io, mn.request_peer_diff(false), 10s);
  EXPECT_EQ(chain.asked.back(), std::make_pair(0, 7001));
  // The whole-list answer clears the flag.
  EXPECT_FALSE(mn.needs_full_diff());
  EXPECT_EQ(mn.snapshot()->protx_mns, chain.states.at(7001).protx_mns);
}

TEST_F(MNListTest, DetailsMapOutpointsToMasternodes) {
  MNList &mn = make(setup());
  ASSERT_TRUE(mn.note_diff_request(0, 7001));
  run_coroutine(io, mn.on_mnlistdiff({0, 7001}, chain.diff(0, 7001), std::nullopt), 10s);
  // All three entries of the 7001 list are waiting for details, and none has one yet.
  EXPECT_EQ(mn.process_info().size(), 3u);
  EXPECT_EQ(mn.protx_info_completeness(), 0.0);

  const std::string protx0 = hash_encode(entry(0).proRegTxHash);
  const std::string collateral = hash_encode(tagged_hash("collateral 0"));
  const json::Value detail = json::Object{{"proTxHash", protx0}, {"collateralHash", collateral}, {"collateralIndex", 1}};
  const std::string outpoint = outpoint_text(collateral, 1);
  // Not known before its detail arrives.
  EXPECT_EQ(mn.get_mn_by_outpoint(outpoint), std::nullopt);

  struct Bad {
    const char *key;
    json::Value value;
  };
  // Each bad field, an error reply and an empty object are all ignored. No event is emitted and
  // nothing is mapped.
  const Bad bad[] = {{"collateralHash", 5}, {"collateralHash", "ab"}, {"collateralIndex", "1"},
                     {"collateralIndex", -1}, {"proTxHash", json::Array{}}};
  for (const Bad &b : bad) {
    json::Value broken = detail;
    broken.as_object().set(b.key, b.value);
    mn.on_protx_info(json::Value(), broken);
  }
  mn.on_protx_info(json::Value("server error"), detail);
  mn.on_protx_info(json::Value(), json::Object{});
  EXPECT_EQ(count("mn-list-info-updated"), 0u);
  EXPECT_EQ(mn.get_mn_by_outpoint(outpoint), std::nullopt);

  mn.on_protx_info(json::Value(), detail);
  EXPECT_EQ(count("mn-list-info-updated"), 1u);
  EXPECT_EQ(std::any_cast<std::string>(events.back().second.at(0)), protx0);
  EXPECT_EQ(mn.get_mn_by_outpoint(outpoint), entry(0));
  TxOutPoint op{tagged_hash("collateral 0"), 1};
  EXPECT_EQ(mn.masternode_address(op), "10.0.0.0:9999");
  // One of three entries now has its detail: two remain waiting, and 1/3 is complete.
  EXPECT_EQ(mn.process_info().size(), 2u);
  EXPECT_NEAR(mn.protx_info_completeness(), 1.0 / 3, 1e-9);
  EXPECT_EQ(mn.mns_outpoints().at(outpoint), protx0);

  // The details survive a restart; the first write is never held back.
  run_coroutine(io, mn.shutdown(), 10s);
  list.reset();
  MNList &again = make(setup());
  EXPECT_EQ(again.get_mn_by_outpoint(outpoint), entry(0));
}

// No list means no answer. After loading, sixty draws only ever give entry(0) and entry(1), never
// the entry built with false.
TEST_F(MNListTest, RandomMasternodeIsAlwaysValid) {
  MNList &mn = make(setup());
  EXPECT_EQ(mn.get_random_mn(), std::nullopt);
  ASSERT_TRUE(mn.note_diff_request(0, 7001));
  run_coroutine(io, mn.on_mnlistdiff({0, 7001}, chain.diff(0, 7001), std::nullopt), 10s);
  std::set<Bytes> seen;
  for (int i = 0; i < 60; ++i) seen.insert(mn.get_random_mn()->proRegTxHash);
  EXPECT_EQ(seen, (std::set<Bytes>{entry(0).proRegTxHash, entry(1).proRegTxHash}));
}

TEST_F(MNListTest, ResetForgetsEverythingAndAsksAgain) {
  MNList &mn = make(setup());
  ASSERT_TRUE(mn.note_diff_request(0, 7001));
  run_coroutine(io, mn.on_mnlistdiff({0, 7001}, chain.diff(0, 7001), std::nullopt), 10s);
  mn.on_protx_info(json::Value(), json::Object{{"proTxHash", hash_encode(entry(0).proRegTxHash)},
                                               {"collateralHash", hash_encode(tagged_hash("c"))},
                                               {"collateralIndex", 0}});
  // Started before reset, so the request loop runs again once reset has emptied everything.
  mn.start();
  chain.asked.clear();
  // Heights go back to 1, both files are rewritten empty, and the next request is the server form
  // from 1.
  mn.reset();
  EXPECT_EQ(mn.protx_height(), 1);
  EXPECT_EQ(mn.llmq_height(), 1);
  EXPECT_EQ(mn.protx_state(), ZEP3_UNKNOWN);
  EXPECT_TRUE(mn.snapshot()->protx_mns.empty());
  EXPECT_TRUE(mn.mns_outpoints().empty());
  EXPECT_EQ(read_mn_list_file(dir / RECENT_PROTX_LIST_FILE).protx_height, 1);
  EXPECT_EQ(read_protx_info_file(dir / PROTX_INFO_FILE), json::Value(json::Object{}));
  ASSERT_TRUE(run_until([&] { return !chain.asked.empty(); }));
  EXPECT_EQ(chain.asked.front(), std::make_pair(1, 7001));
}

// A list survives a write and read. Each damaged file makes reading throw, and an MNList built
// over that directory starts from an empty list instead.
TEST(MNListFiles, RoundTripAndDamagedFiles) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("mn_list_files_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  MNListState s = with(MNListState{}, {entry(1), entry(2, false)}, {quorum(1), quorum(2, 100)});
  s.protx_height = 9000;
  s.llmq_height = 8992;
  s.protx_block_hash = tagged_hash("b");
  s.protx_state = s.initial_state();
  const std::filesystem::path path = dir / RECENT_PROTX_LIST_FILE;
  write_mn_list_file(path, s);
  EXPECT_EQ(read_mn_list_file(path), s);
  const json::Value stored = json::parse(*read_gzip_file(path, 1 << 20));
  EXPECT_EQ(stored.at("sml_hashes").at(hash_encode(entry(1).proRegTxHash)).as_string(), hash_encode(entry(1).hash()));
  EXPECT_EQ(stored.at("quorums").size(), 2u);

  // Three well-formed files that still must be refused: a stored entry hash that does not match
  // the entry, an entry filed under someone else's key, and a height stored as a string.
  json::Value wrong_hash = mn_list_to_json(s);
  wrong_hash["sml_hashes"].as_object().set(hash_encode(entry(1).proRegTxHash), hash_encode(tagged_hash("x")));
  json::Value wrong_key = mn_list_to_json(s);
  wrong_key["protx_mns"].as_object().set(hash_encode(tagged_hash("x")), entry(1).serialize_hex());
  json::Value bad_height = mn_list_to_json(s);
  bad_height.as_object().set("protx_height", "9000");
  const std::string damaged[] = {"not gzip at all", gzip_compress("{ not json"), gzip_compress("[]"),
                                 gzip_compress(json::dump(wrong_hash)), gzip_compress(json::dump(wrong_key)),
                                 gzip_compress(json::dump(bad_height)),
                                 gzip_compress(json::dump(mn_list_to_json(s))).substr(0, 40)};
  for (const std::string &bytes : damaged) {
    testing::put(path, bytes);
    EXPECT_ANY_THROW(read_mn_list_file(path));
    // The list starts empty instead.
    asio::io_context io;
    // Only the fields the constructor needs to read its files are set.
    MNListSetup setup;
    setup.executor = io.get_executor();
    setup.local_height = [] { return 0; };
    setup.read_header = [](int) { return std::optional<BlockHeader>(); };
    setup.data_dir = dir;
    MNList mn(std::move(setup));
    EXPECT_EQ(*mn.snapshot(), MNListState{});
  }

  const json::Value details = json::Object{{hash_encode(tagged_hash("p")), json::Object{{"proTxHash", "x"}}}};
  write_protx_info_file(dir / PROTX_INFO_FILE, details);
  EXPECT_EQ(read_protx_info_file(dir / PROTX_INFO_FILE), details);
  // Keys in the details file must be hashes, so this file is refused.
  testing::put(dir / PROTX_INFO_FILE, gzip_compress("{\"not a hash\": {}}"));
  EXPECT_ANY_THROW(read_protx_info_file(dir / PROTX_INFO_FILE));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halvoren
