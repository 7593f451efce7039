// Following a server's chain: catch-up by chunks and single headers, the backward search
// and bisection onto a fork, and servers whose chain cannot be ours.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/network/chain_fixtures.h"
#include "core/network/checkpoints.h"
#include "core/network/header_sync.h"
#include "core/network/network_errors.h"
#include "regtest/chain.h"
#include "support/program_runner.h"
#include "support/run_coroutine.h"
#include "core/foundations/coroutine_frames.h"

namespace halvoren {
namespace {

namespace asio = boost::asio;
using namespace chain_test;

// A server's chain held in memory, counting what was asked of it.
class ChainSource : public HeaderSource {
 public:
  explicit ChainSource(const regtest::Chain &chain) : chain_(&chain) {}
  void follow(const regtest::Chain &chain) { chain_ = &chain; }
  asio::awaitable<BlockHeader> header(int height, std::string mode) override {
    ++singles[mode];
    co_return deserialize_header(chain_->header(height).data(), HEADER_SIZE, height);
  }
  asio::awaitable<Bytes> headers(int start, int count) override {
    ++chunks;
    const std::string_view raw = chain_->headers_bytes(start, count);
    co_return Bytes(raw.begin(), raw.end());
  }
  BlockHeader tip() const { return deserialize_header(chain_->header(chain_->height()).data(), HEADER_SIZE, chain_->height()); }
  int height() const { return chain_->height(); }

  std::map<std::string, int> singles;
  int chunks = 0;

 private:
  const regtest::Chain *chain_;
};

void run(asio::io_context &io, asio::awaitable<void> body) {
  testing::run_coroutine(io, std::move(body), std::chrono::seconds(120));
}

asio::awaitable<void> follow_tip(HeaderSync &sync, ChainSource &source) {
  co_await sync.process_tip(source.height(), source.tip());
}

// Coinbases pay to OP_RETURN <salt>: the headers are what matters here.
Bytes script_of_salt(uint8_t salt) { return Bytes{0x6a, 0x01, salt}; }

class HeaderSyncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { load_x11(); }
  void SetUp() override { registry_ = open_registry(dir_.path(), context_for(BitcoinRegtest())); }

  testing::TempDir dir_;
  std::unique_ptr<ChainRegistry> registry_;
  asio::io_context io_;
};

TEST_F(HeaderSyncTest, CatchesUpByChunksThenOneByOne) {
  regtest::Chain server;
  server.mine(5000, script_of_salt(1));
  ChainSource source(server);
  HeaderSync sync(*registry_, source, get_logger("test"));
  sync.place_first_tip(source.tip());
  run(io_, follow_tip(sync, source));
  EXPECT_EQ(registry_->get_best_chain()->height(), 5000);
  EXPECT_EQ(registry_->get_best_chain()->get_hash(5000), server.block_hash(5000));
  EXPECT_EQ(source.chunks, 3);  // 2..2015, 2016..4031, 4032..4989
  EXPECT_LE(source.singles["catchup"], 11);  // the last headers one by one

  // A new tip: one step. The same tip again: nothing asked.
  server.mine(1, script_of_salt(1));
  const int asked = source.chunks + source.singles["catchup"];
  run(io_, follow_tip(sync, source));
  EXPECT_EQ(registry_->get_best_chain()->height(), 5001);
  run(io_, follow_tip(sync, source));
  EXPECT_EQ(source.chunks + source.singles["catchup"], asked);
}

TEST_F(HeaderSyncTest, FindsTheForkPointByBisectionAndFollowsTheLongerChain) {
  regtest::Chain first;
  first.mine(3000, script_of_salt(1));
  regtest::Chain second = first;  // shares the first 2989 blocks
  second.reorganize(11, 16, regtest::ReorgMode::to_mempool, script_of_salt(2));
  ASSERT_EQ(second.height(), 3005);
  ASSERT_EQ(second.block_hash(2989), first.block_hash(2989));
  ASSERT_NE(second.block_hash(2990), first.block_hash(2990));

  ChainSource source(first);
  HeaderSync sync(*registry_, source, get_logger("test"));
  sync.place_first_tip(source.tip());
  run(io_, follow_tip(sync, source));
  ASSERT_EQ(registry_->get_best_chain()->height(), 3000);

  source.follow(second);
  run(io_, follow_tip(sync, source));
  EXPECT_GT(source.singles["backward"], 0);
  EXPECT_GT(source.singles["binary"], 0);
  auto best = registry_->get_best_chain();
  EXPECT_EQ(best->height(), 3005);
  EXPECT_EQ(best->get_hash(3005), second.block_hash(3005));
  EXPECT_EQ(sync.blockchain(), best);
  // The old branch lives on in a fork file starting at the fork point.
  const auto forks = fork_files(dir_.path());
  ASSERT_EQ(forks.size(), 1u);
  EXPECT_EQ(forks[0].rfind("fork2_2990_", 0), 0u) << forks[0];
}

TEST_F(HeaderSyncTest, AServerAgainstTheCheckpointsIsRefused) {
  regtest::Chain honest;
  honest.mine(2 * CHUNK_SIZE + 50, script_of_salt(1));
  // Checkpoints of the honest chain, as the program ships them.
  Checkpoints checkpoints;
  {
    testing::TempDir other;
    auto r = open_registry(other.path(), context_for(BitcoinRegtest()));
    for (int index = 0; index <= 2; ++index) {
      const int first = index * CHUNK_SIZE;
      const std::string_view raw = honest.headers_bytes(first, std::min(CHUNK_SIZE, honest.height() + 1 - first));
      ASSERT_TRUE(r->get_best_chain()->connect_chunk(index, bh2u(reinterpret_cast<const uint8_t *>(raw.data()), raw.size())));
    }
    checkpoints = checkpoints_from_json(r->get_best_chain()->get_checkpoints());
  }
  ASSERT_EQ(checkpoints.size(), 2u);
  testing::TempDir dir;
  auto registry = open_registry(dir.path(), context_for(BitcoinRegtest(), checkpoints));

  regtest::Chain liar = honest;  // leaves the honest chain below the last checkpoint
  liar.reorganize(honest.height() - 100, honest.height() - 90, regtest::ReorgMode::to_mempool, script_of_salt(9));
  ChainSource source(liar);
  HeaderSync sync(*registry, source, get_logger("test"));
  sync.place_first_tip(source.tip());
  try {
    run(io_, follow_tip(sync, source));
    ADD_FAILURE() << "a chain against the checkpoints was taken";
  } catch (const GracefulDisconnect &e) {
    EXPECT_NE(std::string(e.what()).find("server chain conflicts with checkpoints"), std::string::npos) << e.what();
  }
  EXPECT_LT(registry->get_best_chain()->height(), liar.height());
}

}  // namespace
}  // namespace halvoren
