#include "core/network/header_sync.h"

#include <algorithm>
#include <stdexcept>

#include "core/network/network_errors.h"
#include "core/foundations/coroutine_frames.h"

namespace halvoren {

namespace asio = boost::asio;

namespace {

std::string str(int v) { return std::to_string(v); }

}  // namespace

HeaderSync::HeaderSync(ChainRegistry &registry, HeaderSource &source, Logger logger)
    : registry_(registry), source_(source), logger_(std::move(logger)), blockchain_(registry.get_best_chain()) {}

void HeaderSync::place_first_tip(const BlockHeader &tip) {
  auto chain = registry_.check_header(tip);
  blockchain_ = chain ? chain : registry_.get_best_chain();
  logger_.info("set blockchain with height " + str(blockchain_->height()));
}

void HeaderSync::assert_unknown(const BlockHeader &header) const {
  if (registry_.check_header(header))
    throw std::logic_error("bad header " + str(header.block_height) + " is on a known chain");
}

asio::awaitable<void> HeaderSync::process_tip(int tip, const BlockHeader &tip_header) {
  tip_ = tip;
  if (blockchain_->height() >= tip && blockchain_->check_header(tip_header)) {
    logger_.info("skipping header " + str(tip));
    co_return;
  }
  const std::pair<Outcome, int> stepped = co_await step(tip, tip_header);
  if (stepped.second <= tip) co_await sync_until(stepped.second, tip);
}

asio::awaitable<std::optional<std::pair<bool, int>>> HeaderSync::request_chunk(int height, std::optional<int> tip,
                                                                              bool can_return_early) {
  const int index = height / CHUNK_SIZE;
  if (can_return_early && requested_chunks_.count(index)) co_return std::nullopt;
  logger_.info("requesting chunk from height " + str(height));
  int size = CHUNK_SIZE;
  if (tip) size = std::min(size, *tip - index * CHUNK_SIZE + 1);
  size = std::max(size, 0);
  requested_chunks_.insert(index);
  Bytes raw;
  try {
    raw = co_await source_.headers(index * CHUNK_SIZE, size);
  } catch (...) {
    requested_chunks_.erase(index);
    throw;
  }
  requested_chunks_.erase(index);
  if (!blockchain_->connect_chunk(index, bh2u(raw))) co_return std::make_pair(false, 0);
  co_return std::make_pair(true, static_cast<int>(raw.size() / HEADER_SIZE));
}

asio::awaitable<std::pair<HeaderSync::Outcome, int>> HeaderSync::sync_until(int height, int next_height) {
  std::optional<Outcome> last;
  while (!last || height <= next_height) {
    const auto before = std::make_pair(last, height);
    if (next_height > height + 10) {
      auto chunk = co_await request_chunk(height, next_height);
      if (!chunk || !chunk->first) {
        if (height <= registry_.context().max_checkpoint())
          throw GracefulDisconnect("server chain conflicts with checkpoints or genesis");
        const std::pair<Outcome, int> stepped = co_await step(height);
        last = stepped.first;
        height = stepped.second;
        continue;
      }
      height = (height / CHUNK_SIZE) * CHUNK_SIZE + chunk->second;
      last = Outcome::catchup;
    } else {
      const std::pair<Outcome, int> stepped = co_await step(height);
      last = stepped.first;
      height = stepped.second;
    }
    if (before == std::make_pair(last, height))
      throw std::logic_error("had to prevent infinite loop in interface.sync_until");
  }
  co_return std::make_pair(*last, height);
}

asio::awaitable<std::pair<HeaderSync::Outcome, int>> HeaderSync::step(int height, std::optional<BlockHeader> given) {
  if (height < 0 || height > tip_) throw std::logic_error("step outside the server's chain: " + str(height));
  // No co_await inside a conditional expression: g++ 12 mishandles its temporaries.
  BlockHeader header;
  if (given) {
    header = *given;
  } else {
    header = co_await source_.header(height, "catchup");
  }
  if (auto chain = registry_.check_header(header)) {
    blockchain_ = chain;
    co_return std::make_pair(Outcome::catchup, height + 1);
  }
  auto extendable = registry_.can_connect(header);
  std::optional<BackwardResult> back;
  if (!extendable) {
    logger_.info("can't connect " + str(height));
    back = co_await search_headers_backwards(height, header);
    height = back->height;
    header = back->header;
    extendable = registry_.can_connect(header);
    auto holder = registry_.check_header(header);
    if (!holder && !extendable) throw std::logic_error("backward search ended on an unknown header");
    if (holder && !extendable) blockchain_ = holder;  // bisection starts on the chain that has the good header
  }
  if (extendable) {
    logger_.info("could connect " + str(height));
    blockchain_ = extendable;
    blockchain_->save_header(header);
    co_return std::make_pair(Outcome::catchup, height + 1);
  }
  const std::pair<int, BlockHeader> found = co_await search_headers_binary(height, back->bad, back->bad_header);
  co_return resolve_fork(found.first, found.second.block_height, found.second);
}

asio::awaitable<HeaderSync::BackwardResult> HeaderSync::search_headers_backwards(int height, BlockHeader header) {
  assert_unknown(header);
  int bad = height;
  BlockHeader bad_header = header;
  int local_max = 0;
  for (const auto &chain : registry_.chains()) local_max = std::max(local_max, chain->height());
  height = std::min(local_max + 1, height - 1);
  const int last_checkpoint = registry_.context().max_checkpoint();
  for (;;) {
    // Never below the last checkpoint, and so never below the genesis block.
    const bool checkpoint_probe = height <= last_checkpoint;
    if (checkpoint_probe) height = last_checkpoint;
    header = co_await source_.header(height, "backward");
    if (registry_.check_header(header) || registry_.can_connect(header)) break;
    if (checkpoint_probe) throw GracefulDisconnect("server chain conflicts with checkpoints");
    bad = height;
    bad_header = header;
    height = tip_ - 2 * (tip_ - height);
  }
  assert_unknown(bad_header);
  logger_.info("exiting backward mode at " + str(height));
  co_return BackwardResult{height, header, bad, bad_header};
}

asio::awaitable<std::pair<int, BlockHeader>> HeaderSync::search_headers_binary(int good, int bad, BlockHeader bad_header) {
  do {
    const int height = (good + bad) / 2;
    logger_.info("binary step. good " + str(good) + ", bad " + str(bad) + ", height " + str(height));
    BlockHeader header = co_await source_.header(height, "binary");
    if (auto chain = registry_.check_header(header)) {
      blockchain_ = chain;
      good = height;
    } else {
      bad = height;
      bad_header = header;
    }
  } while (good + 1 != bad);
  if (!blockchain_->can_connect(bad_header, false))
    throw std::logic_error("unexpected bad header during binary: " + serialize_header(bad_header));
  assert_unknown(bad_header);
  logger_.info("binary search exited. good " + str(good) + ", bad " + str(bad));
  co_return std::make_pair(good, bad_header);
}

std::pair<HeaderSync::Outcome, int> HeaderSync::resolve_fork(int good, int bad, const BlockHeader &bad_header) {
  if (good + 1 != bad) throw std::logic_error("fork point not found");
  assert_unknown(bad_header);
  const int ours = blockchain_->height();
  if (ours < good) throw std::logic_error("server chain below the good height");
  if (ours == good) {
    logger_.info("catching up from " + str(good + 1));
    return {Outcome::no_fork, good + 1};
  }
  logger_.info("new fork at bad height " + str(bad));
  blockchain_ = blockchain_->fork(bad_header);
  return {Outcome::fork, bad + 1};
}

}  // namespace halvoren
