// Following one server's chain into the local header chains: catching up by chunks of
// 2016 headers and then one by one, searching backwards and bisecting to find where the
// server's chain leaves ours, and forking there. The caller serialises header processing
// of all servers (the network's header lock) around process_tip.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/foundations/bytes.h"
#include "core/foundations/logging.h"
#include "core/network/blockchain.h"
#include "core/network/header.h"

namespace halvoren {

// Where the headers come from: a server's session, or a chain held in memory in tests.
class HeaderSource {
 public:
  virtual ~HeaderSource() = default;
  // The header at `height`; `mode` ("catchup", "backward", "binary") is for the log.
  virtual boost::asio::awaitable<BlockHeader> header(int height, std::string mode) = 0;
  // `count` serialized headers from `start` (exactly that many, or an error).
  virtual boost::asio::awaitable<Bytes> headers(int start, int count) = 0;
};

class HeaderSync {
 public:
  // What a step did.
  enum class Outcome { catchup, no_fork, fork };

  HeaderSync(ChainRegistry &registry, HeaderSource &source, Logger logger);

  // The chain the server is on; the best chain until the first tip is placed.
  const std::shared_ptr<Blockchain> &blockchain() const { return blockchain_; }
  // The server's chain for its first tip: the chain that holds that header, else the best.
  void place_first_tip(const BlockHeader &tip);
  // Catches up with the server's tip. Throws GracefulDisconnect when the server's chain
  // conflicts with the checkpoints or the genesis block.
  boost::asio::awaitable<void> process_tip(int tip, const BlockHeader &tip_header);

  // The pieces, for the network and the tests.
  // (connected, headers received); no value when `can_return_early` and the chunk is
  // already being fetched.
  boost::asio::awaitable<std::optional<std::pair<bool, int>>> request_chunk(int height, std::optional<int> tip,
                                                                           bool can_return_early = false);
  boost::asio::awaitable<std::pair<Outcome, int>> step(int height, std::optional<BlockHeader> header = std::nullopt);
  boost::asio::awaitable<std::pair<Outcome, int>> sync_until(int height, int next_height);

 private:
  struct BackwardResult {
    int height;
    BlockHeader header;
    int bad;
    BlockHeader bad_header;
  };
  boost::asio::awaitable<BackwardResult> search_headers_backwards(int height, BlockHeader header);
  boost::asio::awaitable<std::pair<int, BlockHeader>> search_headers_binary(int good, int bad, BlockHeader bad_header);
  std::pair<Outcome, int> resolve_fork(int good, int bad, const BlockHeader &bad_header);
  void assert_unknown(const BlockHeader &header) const;

  ChainRegistry &registry_;
  HeaderSource &source_;
  Logger logger_;
  std::shared_ptr<Blockchain> blockchain_;
  int tip_ = 0;
  std::set<int> requested_chunks_;
};

}  // namespace halvoren
