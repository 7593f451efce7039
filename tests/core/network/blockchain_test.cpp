#include "core/network/blockchain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "chain_fixtures.h"
#include "core/shell/simple_config.h"
#include "support/program_runner.h"

namespace halvoren {
namespace {

using namespace chain_test;

std::string strip0(const std::string &h) { return h.substr(h.find_first_not_of('0')); }

template <typename F>
std::string error_of(F &&f) {
  try {
    f();
  } catch (const std::exception &e) {
    return e.what();
  }
  return "(no error)";
}

class RegtestChain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { load_x11(); }
  void SetUp() override { reg_ = open_registry(dir(), context_for(BitcoinRegtest())); }
  const fs::path &dir() const { return tmp_.path(); }
  std::shared_ptr<Blockchain> best() const { return reg_->get_best_chain(); }
  void restart() { reg_ = open_registry(dir(), context_for(BitcoinRegtest())); }
  // The first `n` headers of the shared mined chain, as the best chain.
  void grow_best(int n) { ASSERT_TRUE(best()->connect_chunk(0, chunk_hex(regtest_chain(), 0, static_cast<size_t>(n)))); }

  testing::TempDir tmp_;
  std::unique_ptr<ChainRegistry> reg_;
};

TEST_F(RegtestChain, ChunksConnectAreReadBackAndSurviveARestart) {
  const auto &c = regtest_chain();
  EXPECT_EQ(best()->height(), -1);
  EXPECT_TRUE(best()->is_tip_stale());
  EXPECT_EQ(best()->get_chainwork(), 0);
  EXPECT_TRUE(fs::exists(dir() / "blockchain_headers"));

  ASSERT_TRUE(best()->connect_chunk(0, chunk_hex(c, 0)));
  ASSERT_TRUE(best()->connect_chunk(1, chunk_hex(c, 1)));
  ASSERT_TRUE(best()->connect_chunk(2, chunk_hex(c, 2, 100)));
  const int tip = 2 * CHUNK_SIZE + 99;
  EXPECT_EQ(best()->height(), tip);
  EXPECT_EQ(slurp(dir() / "blockchain_headers"), bytes_of(c, 0, tip + 1));

  for (int h : {0, 1, 2015, 2016, 4031, tip}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(best()->read_header(h), header_at(c, h));
    EXPECT_EQ(best()->get_hash(h), hash_of(c[static_cast<size_t>(h)]));
  }
  EXPECT_EQ(best()->get_hash(0), BitcoinRegtest().GENESIS);
  EXPECT_EQ(best()->get_hash(-1), std::string(64, '0'));
  EXPECT_FALSE(best()->read_header(-1));
  EXPECT_FALSE(best()->read_header(tip + 1));
  EXPECT_THROW(best()->get_hash(tip + 1), MissingHeader);
  EXPECT_EQ(best()->header_at_tip(), header_at(c, tip));
  // Chain work on the test networks is the height.
  EXPECT_EQ(best()->get_chainwork(), tip);

  const int64_t tip_time = header_at(c, tip).timestamp;
  EXPECT_FALSE(best()->is_tip_stale(tip_time + STALE_TIP_SECONDS));
  EXPECT_TRUE(best()->is_tip_stale(tip_time + STALE_TIP_SECONDS + 1));

  restart();
  EXPECT_EQ(reg_->count(), 1u);
  EXPECT_EQ(best()->height(), tip);
  EXPECT_EQ(best()->get_hash(tip), hash_of(c[tip]));
  EXPECT_TRUE(best()->check_header(header_at(c, 3000)));
  EXPECT_EQ(reg_->check_header(header_at(c, 3000)), best());
  // The next header connects, by registry lookup too.
  EXPECT_EQ(reg_->can_connect(header_at(c, tip + 1)), best());
}

TEST_F(RegtestChain, BadHeadersAndBrokenLinksAreRefusedWithTheirText) {
  grow_best(CHUNK_SIZE);
  const auto &c = regtest_chain();
  const std::string before = slurp(dir() / "blockchain_headers");

  std::vector<RawHeader> broken(c.begin(), c.begin() + 2 * CHUNK_SIZE);
  BlockHeader odd = header_at(c, 2021);
  odd.prev_block_hash = hash_of(c[2019]);
  broken[2021] = serialize_header_raw(odd);

  // Header 7 of chunk 0 from another branch, at a height the chain already holds.
  std::vector<RawHeader> replaced(c.begin(), c.begin() + CHUNK_SIZE);
  replaced[7] = extend(c[6], 6, 1, 99)[0];

  struct Case {
    const char *name;
    int index;
    Bytes data;
    std::string text;
  };
  Bytes ragged = concat(c, CHUNK_SIZE, 10);
  ragged.resize(ragged.size() + 3);
  const Case cases[] = {
      {"broken link", 1, concat(broken, CHUNK_SIZE, CHUNK_SIZE),
       "prev hash mismatch: " + hash_of(c[2020]) + " vs " + hash_of(c[2019])},
      {"other header at a stored height", 0, concat(replaced, 0, CHUNK_SIZE),
       "hash mismatches with expected: " + hash_of(c[7]) + " vs " + hash_of(replaced[7])},
      {"chunk not starting on the tip", 2, concat(c, 2 * CHUNK_SIZE, 10), "4031"},
      {"ragged length", 1, ragged, "chunk length is not a multiple of 80: 803"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(error_of([&] { best()->verify_chunk(k.index, k.data); }), k.text);
    EXPECT_FALSE(best()->connect_chunk(k.index, bh2u(k.data)));
  }
  EXPECT_FALSE(best()->connect_chunk(1, "not hex"));
  EXPECT_EQ(slurp(dir() / "blockchain_headers"), before);

  // Single headers: only the one on the tip connects.
  EXPECT_TRUE(best()->can_connect(header_at(c, 2016)));
  EXPECT_FALSE(best()->can_connect(header_at(c, 2017)));
  EXPECT_FALSE(best()->can_connect(header_at(c, 2017), false));  // 2016 is not stored
  EXPECT_FALSE(best()->can_connect(deserialize_header(broken[2021].data(), HEADER_SIZE, 2016)));
  EXPECT_TRUE(best()->can_connect(header_at(c, 1000), false));
  EXPECT_FALSE(best()->can_connect(header_at(c, 1000)));
  EXPECT_EQ(error_of([&] { best()->save_header(header_at(c, 2017)); }).find("cannot save header at height 2017"), 0u);
}

TEST(ChainRules, TestNetworksAndEarlyMainnetCheckOnlyLinks) {
  load_x11();
  struct Net {
    const NetworkParams *params;
    const char *genesis;
  };
  for (const Net &n : {Net{&BitcoinMainnet(), kMainnetGenesis}, Net{&BitcoinTestnet(), kTestnetGenesis}}) {
    SCOPED_TRACE(n.params->name);
    testing::TempDir tmp;
    auto reg = open_registry(tmp.path(), context_for(*n.params));
    auto best = reg->get_best_chain();
    const RawHeader genesis = raw_of(n.genesis);
    BlockHeader wrong_genesis = deserialize_header(genesis.data(), HEADER_SIZE, 0);
    wrong_genesis.nonce ^= 1;
    EXPECT_FALSE(best->can_connect(wrong_genesis));
    ASSERT_TRUE(best->can_connect(deserialize_header(genesis.data(), HEADER_SIZE, 0)));
    best->save_header(deserialize_header(genesis.data(), HEADER_SIZE, 0));
    // Neither bits nor work of these headers would pass the difficulty rule.
    const auto next = extend(genesis, 0, 3, 5, false, 0x1d00ffff);
    for (int i = 0; i < 3; ++i) {
      const BlockHeader h = deserialize_header(next[static_cast<size_t>(i)].data(), HEADER_SIZE, i + 1);
      ASSERT_TRUE(best->can_connect(h));
      best->save_header(h);
    }
    EXPECT_EQ(best->height(), 3);
  }

  // From the difficulty rule's height on, mainnet checks bits and work; the test network never does.
  BlockHeader h = deserialize_header(bfh(kMainnetGenesis), POW_DGW3_HEIGHT);
  const std::string prev = h.prev_block_hash;
  const ChainContext main = context_for(BitcoinMainnet());
  const ChainContext test = context_for(BitcoinTestnet());
  h.bits = 0x1d00ffff;
  EXPECT_EQ(error_of([&] { Blockchain::verify_header(main, h, prev, MAX_TARGET); }), "bits mismatch: 504365055 vs 486604799");
  EXPECT_NO_THROW(Blockchain::verify_header(test, h, prev, MAX_TARGET));
  h.nonce = 12345;  // no longer meets any real target
  h.bits = 0x1e0fffff;
  const std::string hash = hash_header(h);
  EXPECT_EQ(error_of([&] { Blockchain::verify_header(main, h, prev, MAX_TARGET); }),
            "insufficient proof of work: " + to_decimal(hash_to_number(hash)) + " vs target " + to_decimal(MAX_TARGET));
  const ChainContext lenient = context_for(BitcoinMainnet(), {}, [](const uint256 &, const uint256 &) { return true; });
  EXPECT_NO_THROW(Blockchain::verify_header(lenient, h, prev, MAX_TARGET));
  h.block_height = POW_DGW3_HEIGHT - 1;
  EXPECT_NO_THROW(Blockchain::verify_header(main, h, prev, MAX_TARGET));
  EXPECT_EQ(error_of([&] { Blockchain::verify_header(main, h, std::string(64, '1'), MAX_TARGET); }),
            "prev hash mismatch: " + std::string(64, '1') + " vs " + prev);
  EXPECT_EQ(error_of([&] { Blockchain::verify_header(main, h, prev, MAX_TARGET, std::string(64, 'a')); }),
            "hash mismatches with expected: " + std::string(64, 'a') + " vs " + hash);
}

TEST_F(RegtestChain, ForkGrowsSwapsWithItsParentAndIsReadBack) {
  grow_best(100);
  const auto &c = regtest_chain();
  const std::shared_ptr<Blockchain> old_best = best();
  const auto branch = extend(c[59], 59, 45, 1);      // heights 60..104
  const auto early = extend(c[49], 49, 5, 2);        // 50..54, base on the shared part
  const auto late = extend(c[79], 79, 3, 3);         // 80..82, base on the old branch

  const auto fork = old_best->fork(header_at(branch, 60, 60));
  ASSERT_NE(fork, old_best);
  EXPECT_EQ(fork->forkpoint(), 60);
  EXPECT_EQ(fork->parent(), old_best);
  const std::string fork_name = "fork2_60_" + strip0(hash_of(c[59])) + "_" + strip0(hash_of(branch[0]));
  EXPECT_EQ(fork->path(), dir() / "forks" / fork_name);
  EXPECT_EQ(slurp(fork->path()), bytes_of(branch, 0, 1));
  EXPECT_EQ(fork->read_header(30), header_at(c, 30));  // below the forkpoint: the parent's

  const auto s_early = old_best->fork(header_at(early, 50, 50));
  for (int h = 51; h <= 54; ++h) s_early->save_header(header_at(early, h, 50));
  const auto s_late = old_best->fork(header_at(late, 80, 80));
  for (int h = 81; h <= 82; ++h) s_late->save_header(header_at(late, h, 80));
  EXPECT_EQ(old_best->get_max_forkpoint(), 80);
  EXPECT_EQ(old_best->get_branch_size(), 20);
  EXPECT_EQ(old_best->get_name(), strip0(hash_of(c[80])).substr(0, 10));

  // Equal work is not enough to swap.
  for (int h = 61; h <= 99; ++h) fork->save_header(header_at(branch, h, 60));
  EXPECT_EQ(best(), old_best);
  EXPECT_EQ(fork->height(), 99);
  const auto holders = reg_->get_chains_that_contain_header(45, hash_of(c[45]));
  EXPECT_EQ(holders.size(), 4u);

  fork->save_header(header_at(branch, 100, 60));
  // The child object now stands in the best chain's place, the old best chain in a fork file.
  EXPECT_EQ(best(), fork);
  EXPECT_EQ(fork->forkpoint(), 0);
  EXPECT_EQ(fork->parent(), nullptr);
  EXPECT_EQ(fork->height(), 100);
  EXPECT_EQ(fork->get_id(), BitcoinRegtest().GENESIS);
  EXPECT_EQ(old_best->forkpoint(), 60);
  EXPECT_EQ(old_best->parent(), fork);
  EXPECT_EQ(old_best->get_id(), hash_of(c[60]));
  EXPECT_EQ(old_best->height(), 99);
  EXPECT_EQ(s_early->parent(), fork);     // its base is on the new best chain
  EXPECT_EQ(s_late->parent(), old_best);  // its base is on the demoted branch
  EXPECT_EQ(reg_->count(), 4u);
  EXPECT_EQ(reg_->get(hash_of(c[60])), old_best);
  EXPECT_EQ(reg_->get(hash_of(branch[0])), nullptr);

  // The files on disk hold exactly these chains.
  std::string best_bytes = bytes_of(c, 0, 60) + bytes_of(branch, 0, 41);
  EXPECT_EQ(slurp(dir() / "blockchain_headers"), best_bytes);
  const std::string demoted_name = "fork2_60_" + strip0(hash_of(c[59])) + "_" + strip0(hash_of(c[60]));
  EXPECT_EQ(old_best->path(), dir() / "forks" / demoted_name);
  EXPECT_EQ(slurp(old_best->path()), bytes_of(c, 60, 40));
  EXPECT_EQ(slurp(s_early->path()), bytes_of(early, 0, 5));
  EXPECT_EQ(slurp(s_late->path()), bytes_of(late, 0, 3));
  EXPECT_FALSE(fs::exists(dir() / "forks" / fork_name));
  EXPECT_EQ(fork_files(dir()).size(), 3u);

  // Relations over the new tree.
  const auto heights = s_late->get_parent_heights();
  ASSERT_EQ(heights.size(), 3u);
  EXPECT_EQ(heights[0], std::make_pair(s_late, 82));
  EXPECT_EQ(heights[1], std::make_pair(old_best, 79));
  EXPECT_EQ(heights[2], std::make_pair(fork, 59));
  EXPECT_EQ(s_late->get_height_of_last_common_block_with_chain(*s_early), 49);
  EXPECT_EQ(s_late->get_height_of_last_common_block_with_chain(*old_best), 79);
  EXPECT_EQ(fork->get_direct_children().size(), 2u);
  EXPECT_EQ(s_late->read_header(70), header_at(c, 70));
  EXPECT_EQ(s_late->read_header(50), header_at(c, 50));
  EXPECT_EQ(s_early->read_header(49), header_at(c, 49));
  EXPECT_FALSE(s_early->read_header(59));  // above its own tip
  const auto now_holding = reg_->get_chains_that_contain_header(45, hash_of(c[45]));
  ASSERT_EQ(now_holding.size(), 4u);
  EXPECT_EQ(now_holding[0], fork);  // most work first

  restart();
  ASSERT_EQ(reg_->count(), 4u);
  EXPECT_EQ(best()->height(), 100);
  EXPECT_EQ(best()->get_hash(100), hash_of(branch[40]));
  const auto demoted = reg_->get(hash_of(c[60]));
  ASSERT_TRUE(demoted);
  EXPECT_EQ(demoted->forkpoint(), 60);
  EXPECT_EQ(demoted->height(), 99);
  EXPECT_EQ(demoted->parent(), best());
  const auto late_again = reg_->get(hash_of(late[0]));
  ASSERT_TRUE(late_again);
  EXPECT_EQ(late_again->parent(), demoted);
  EXPECT_EQ(reg_->get(hash_of(early[0]))->parent(), best());
}

TEST_F(RegtestChain, ForkingOnTheTipExtendsTheChainAndAForkSwapsAtOnce) {
  grow_best(50);
  const auto &c = regtest_chain();
  EXPECT_EQ(best()->fork(header_at(c, 50)), best());
  EXPECT_EQ(best()->height(), 50);
  EXPECT_EQ(error_of([&] { best()->fork(header_at(c, 52)); }), "forking header does not connect to parent chain");

  // A chunk saved into a fork keeps only the headers from its forkpoint on, and the
  // fork, now longer, replaces the best chain at once.
  const auto branch = extend(c[29], 29, 40, 7);  // 30..69
  const auto old_best = best();
  const auto fork = old_best->fork(header_at(branch, 30, 30));
  std::vector<RawHeader> chunk(c.begin(), c.begin() + 30);
  chunk.insert(chunk.end(), branch.begin(), branch.end());
  ASSERT_TRUE(fork->connect_chunk(0, bh2u(concat(chunk, 0, chunk.size()))));
  EXPECT_EQ(best(), fork);
  EXPECT_EQ(best()->height(), 69);
  EXPECT_EQ(slurp(dir() / "blockchain_headers"), bytes_of(chunk, 0, chunk.size()));
  EXPECT_EQ(slurp(old_best->path()), bytes_of(c, 30, 21));
}

TEST_F(RegtestChain, StartUpDropsBrokenForksAndTornWritesButNoForeignFiles) {
  grow_best(100);
  const auto &c = regtest_chain();
  const auto good = extend(c[69], 69, 3, 11);
  const auto fork = best()->fork(header_at(good, 70, 70));
  for (int h = 71; h <= 72; ++h) fork->save_header(header_at(good, h, 70));
  const fs::path forks = dir() / "forks";
  const auto put = [&](const std::string &name, const std::string &bytes) { std::ofstream(forks / name, std::ios::binary) << bytes; };

  const auto other = extend(c[79], 79, 2, 12);
  const std::string first = strip0(hash_of(other[0]));
  put("fork2_80_" + strip0(std::string(63, '0') + "7") + "_" + first, bytes_of(other, 0, 2));      // no parent
  put("fork2_80_" + strip0(hash_of(c[79])) + "_" + strip0(hash_of(good[0])), bytes_of(other, 0, 2));  // wrong first hash
  // Names the header after its claimed parent while it links to another one.
  const auto skewed = extend(c[78], 79, 1, 13);
  put("fork2_80_" + strip0(hash_of(c[79])) + "_" + strip0(hash_of(skewed[0])), bytes_of(skewed, 0, 1));
  const std::vector<std::string> foreign = {
      "fork2_080_" + strip0(hash_of(c[79])) + "_" + first,
      "fork2_80_" + strip0(hash_of(c[79])) + "_" + first + "_1",
      "fork2_80_0" + strip0(hash_of(c[79])) + "_" + first,
      "fork2_80_" + first,
      "fork2_80_ZZ_" + first,
      "fork2_80_" + strip0(hash_of(c[79])) + "_" + first + ".tmp",
      "notes.txt",
  };
  for (const std::string &name : foreign) put(name, bytes_of(other, 0, 2));
  // An append cut short and a record that never got its data.
  { std::ofstream(fork->path(), std::ios::binary | std::ios::app) << std::string(30, 'x'); }
  { std::ofstream(dir() / "blockchain_headers", std::ios::binary | std::ios::app) << std::string(HEADER_SIZE, '\0'); }

  ::testing::internal::CaptureStderr();
  restart();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(reg_->count(), 2u);
  EXPECT_EQ(best()->height(), 99);
  const auto kept = reg_->get(hash_of(good[0]));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->height(), 72);
  EXPECT_EQ(slurp(kept->path()), bytes_of(good, 0, 3));
  EXPECT_EQ(fs::file_size(dir() / "blockchain_headers"), 100u * HEADER_SIZE);

  std::vector<std::string> expected = foreign;
  expected.push_back(kept->path().filename().string());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(fork_files(dir()), expected);
  for (const char *reason : {"cannot find parent for chain", "incorrect first hash for chain", "cannot connect chain to parent"})
    EXPECT_NE(log.find(reason), std::string::npos) << reason << "\n" << log;
}

TEST(ForkFileNames, OnlyTheExactPatternIsAccepted) {
  const std::string h(64, 'a');
  const std::string padded = std::string(60, '0') + "abcd";
  EXPECT_EQ(fork_file_name(70, padded, h), "fork2_70_abcd_" + h);
  const auto parsed = parse_fork_file_name("fork2_70_abcd_" + h);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->forkpoint, 70);
  EXPECT_EQ(parsed->prev_hash, padded);
  EXPECT_EQ(parsed->first_hash, h);
  for (const std::string &bad : std::vector<std::string>{"fork2_070_ab_cd", "fork2_0_ab_cd", "fork2_70_ab", "fork2_70_ab_cd_ef", "fork2_70_AB_cd",
                                "fork2_70__cd", "fork2_70_0ab_cd", "fork2_-7_ab_cd", "fork2_1234567890_ab_cd",
                                "fork2_70_ab_" + h + "a", "fork1_70_ab_cd", "fork2_7 _ab_cd", "fork2_70_ab_cd/"})
    EXPECT_FALSE(parse_fork_file_name(bad)) << bad;
}

TEST_F(RegtestChain, AnInterruptedSwapIsFinishedAtTheNextStart) {
  grow_best(40);
  const auto &c = regtest_chain();
  const auto branch = extend(c[19], 19, 25, 21);  // 20..44
  const auto fork = best()->fork(header_at(branch, 20, 20));
  for (int h = 21; h <= 39; ++h) fork->save_header(header_at(branch, h, 20));
  // What the swap leaves once the demoted branch has its own file and the journal is
  // written, with the parent's file half rewritten when the power fails.
  std::ofstream(fork->path(), std::ios::binary | std::ios::app) << bytes_of(branch, 20, 1);
  const std::string demoted = "fork2_20_" + strip0(hash_of(c[19])) + "_" + strip0(hash_of(c[20]));
  std::ofstream(dir() / "forks" / demoted, std::ios::binary) << bytes_of(c, 20, 20);
  {
    std::fstream f(dir() / "blockchain_headers", std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(20 * HEADER_SIZE);
    f << bytes_of(branch, 0, 7);
  }
  std::ofstream(dir() / "forks" / "swap.journal")
      << R"({"target": "blockchain_headers", "offset": 20, "source": "forks/)" + fork->path().filename().string() + "\"}";

  restart();
  EXPECT_EQ(slurp(dir() / "blockchain_headers"), bytes_of(c, 0, 20) + bytes_of(branch, 0, 21));
  EXPECT_EQ(best()->height(), 40);
  EXPECT_EQ(reg_->count(), 2u);
  const auto d = reg_->get(hash_of(c[20]));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->height(), 39);
  EXPECT_EQ(fork_files(dir()), std::vector<std::string>{demoted});
}

}  // namespace
}  // namespace halvoren

namespace halvoren {
namespace {

using namespace chain_test;

// Two branches grow at once and keep overtaking each other while readers walk both:
// no deadlock, and every chain object keeps reading its own headers through the swaps.
TEST(ChainThreads, RacingBranchesSwapBackAndForthUnderReaders) {
  load_x11();
  testing::TempDir tmp;
  auto reg = open_registry(tmp.path(), context_for(BitcoinRegtest()));
  const auto &c = regtest_chain();
  ASSERT_TRUE(reg->get_best_chain()->connect_chunk(0, chunk_hex(c, 0, 80)));
  const auto branch = extend(c[59], 59, 121, 51);  // 60..180
  const auto main = reg->get_best_chain();
  const auto side = main->fork(header_at(branch, 60, 60));

  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, reads{0};
  const auto reader = [&] {
    std::mt19937 rng(1);
    while (!done) {
      for (const auto &[chain, on_branch] : {std::pair{main, false}, std::pair{side, true}}) {
        const int top = chain->height();
        const int h = std::uniform_int_distribution<int>(0, top)(rng);
        const auto got = chain->read_header(h);
        const bool from_branch = on_branch && h >= 60;
        if (!got || *got != header_at(from_branch ? branch : c, h, from_branch ? 60 : 0)) ++wrong;
        ++reads;
      }
    }
  };
  std::thread r1(reader), r2(reader);
  std::thread grow_main([&] {
    for (int h = 80; h <= 180; ++h) main->save_header(header_at(c, h));
  });
  std::thread grow_side([&] {
    for (int h = 61; h <= 180; ++h) side->save_header(header_at(branch, h, 60));
  });
  grow_main.join();
  grow_side.join();
  done = true;
  r1.join();
  r2.join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(reg->count(), 2u);
  EXPECT_EQ(main->height(), 180);
  EXPECT_EQ(side->height(), 180);
  const auto best = reg->get_best_chain();
  const auto other = best == main ? side : main;
  EXPECT_EQ(other->parent(), best);
  EXPECT_EQ(other->forkpoint(), 60);
  const bool main_won = best == main;
  EXPECT_EQ(slurp(tmp.path() / "blockchain_headers"),
            main_won ? bytes_of(c, 0, 181) : bytes_of(c, 0, 60) + bytes_of(branch, 0, 121));
  EXPECT_EQ(slurp(other->path()), main_won ? bytes_of(branch, 0, 121) : bytes_of(c, 60, 121));
}

}  // namespace
}  // namespace halvoren

namespace halvoren {
namespace {

TEST(ProcessChains, ReadOnceFromTheConfiguredDataDirectory) {
  chain_test::load_x11();
  testing::TempDir tmp;
  SimpleConfig config({{"halvoren_path", tmp.path().string()}});
  ChainRegistry &reg = read_blockchains(config.path());
  EXPECT_EQ(&reg, &blockchains());
  EXPECT_EQ(&read_blockchains(config.path()), &reg);
  EXPECT_EQ(reg.headers_dir(), config.path());
  EXPECT_TRUE(std::filesystem::exists(config.path() / "blockchain_headers"));
  EXPECT_TRUE(std::filesystem::is_directory(config.path() / "forks"));
  EXPECT_EQ(reg.get_best_chain()->get_id(), net().GENESIS);
}

}  // namespace
}  // namespace halvoren
