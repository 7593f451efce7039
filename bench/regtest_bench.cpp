// The local network's speed: mining a long chain, starting again from its chain file,
// serving every header to a client, and serving a large wallet's histories and proofs
// (what a wallet asks when it synchronises from scratch), over real loopback sockets.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "core/foundations/address.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/ecc.h"
#include "core/foundations/json.h"
#include "core/foundations/pow_hash.h"
#include "core/transactions/transaction.h"
#include "regtest/chain.h"
#include "regtest/network.h"
#include "bench/regtest_chains.h"

namespace {

using namespace halvoren;
using namespace halvoren::regtest;
namespace fs = std::filesystem;
namespace asio = boost::asio;

using bench::bench_dir;
using bench::Key;
using bench::key_bytes;
using bench::pay;
using bench::kLongChain;
using bench::load_x11;
using bench::long_chain_dir;

constexpr int kWalletAddresses = 2000;
constexpr int kWalletBlocks = 10000;  // each with two wallet transactions

// A line client that sends requests in batches and reads the replies back.
class Client {
 public:
  explicit Client(uint16_t port) : socket_(io_) {
    socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  // Sends every request, then reads as many replies; returns them in arrival order.
  std::vector<json::Value> calls(const std::vector<std::pair<std::string, json::Array>> &requests) {
    std::string out;
    for (const auto &[method, params] : requests)
      out += json::dump(json::Object{{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", method}, {"params", params}},
                        {.compact = true}) + "\n";
    asio::write(socket_, asio::buffer(out));
    std::vector<json::Value> replies;
    while (replies.size() < requests.size()) {
      const size_t n = asio::read_until(socket_, buffer_, '\n');
      std::string line(asio::buffers_begin(buffer_.data()), asio::buffers_begin(buffer_.data()) + static_cast<long>(n));
      buffer_.consume(n);
      json::Value v = json::parse(line);
      if (v.contains("error")) throw std::runtime_error("request failed: " + line.substr(0, 200));
      if (v.contains("method")) continue;  // a notification
      replies.push_back(std::move(v));
    }
    return replies;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  asio::streambuf buffer_;
  int64_t next_id_ = 1;
};

std::unique_ptr<RegtestNetwork> start_from(const fs::path &dir) {
  NetworkOptions o;
  o.data_dir = dir;
  o.tls = false;
  o.control = false;
  auto n = std::make_unique<RegtestNetwork>(o);
  n->start();
  return n;
}

uint16_t tcp_port(RegtestNetwork &n) {
  return static_cast<uint16_t>(n.state().at("servers").at(0).at("tcp_port").as_int());
}

struct WalletChain {
  fs::path dir;
  std::vector<std::string> scripthashes;
  std::vector<std::pair<std::string, int>> txs;  // (txid, height)
};

// Blocks of two payments each to a wallet of kWalletAddresses addresses, in a chain file.
const WalletChain &wallet_chain() {
  static const WalletChain wc = [] {
    load_x11();
    WalletChain w;
    w.dir = bench_dir("wallet");
    const Key payer(key_bytes(1));
    std::vector<Bytes> wallet;
    for (int i = 0; i < kWalletAddresses; ++i) {
      const Key k(key_bytes(1000 + static_cast<uint32_t>(i)));
      wallet.push_back(k.script);
      w.scripthashes.push_back(script_to_scripthash(bh2u(k.script)));
    }
    Chain chain;
    chain.mine(COINBASE_MATURITY, payer.script);
    for (int b = 0; b < kWalletBlocks; ++b) {
      auto coinbase = chain.find_tx(chain.tx_id_at(b + 1, 0))->tx->tx;
      const std::string first = chain.accept(pay(payer, coinbase, 0, wallet[static_cast<size_t>(2 * b) % wallet.size()], COIN));
      auto first_tx = chain.find_tx(first)->tx->tx;
      const std::string second =
          chain.accept(pay(payer, first_tx, 1, wallet[static_cast<size_t>(2 * b + 1) % wallet.size()], COIN));
      chain.mine(1, payer.script);
      w.txs.emplace_back(first, chain.height());
      w.txs.emplace_back(second, chain.height());
    }
    chain.save(w.dir / "chain.dat");
    return w;
  }();
  return wc;
}

void BM_Regtest_Mine100000Blocks(benchmark::State &state) {
  load_x11();
  const Bytes script = Key(key_bytes(1)).script;
  for (auto _ : state) {
    Chain chain;
    chain.mine(kLongChain - 1, script);
    benchmark::DoNotOptimize(chain.height());
  }
  state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(kLongChain - 1), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Regtest_Mine100000Blocks)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Regtest_StartFromChainFile100000(benchmark::State &state) {
  const fs::path &dir = long_chain_dir();
  for (auto _ : state) {
    Chain chain = Chain::load(dir / "chain.dat");
    benchmark::DoNotOptimize(chain.height());
  }
}
BENCHMARK(BM_Regtest_StartFromChainFile100000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Regtest_ServeAllHeaders100000(benchmark::State &state) {
  auto network = start_from(long_chain_dir());
  Client client(tcp_port(*network));
  for (auto _ : state) {
    std::vector<std::pair<std::string, json::Array>> requests;
    for (int start = 0; start < kLongChain; start += 2016) requests.push_back({"blockchain.block.headers", {start, 2016}});
    int64_t headers = 0;
    for (const json::Value &r : client.calls(requests)) headers += r.at("result").at("count").as_int();
    if (headers != kLongChain) throw std::runtime_error("not every header was served");
  }
  state.counters["headers/s"] = benchmark::Counter(kLongChain, benchmark::Counter::kIsIterationInvariantRate);
  network->stop();
}
BENCHMARK(BM_Regtest_ServeAllHeaders100000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Regtest_ServeWalletHistoriesAndProofs(benchmark::State &state) {
  const WalletChain &w = wallet_chain();
  auto network = start_from(w.dir);
  Client client(tcp_port(*network));
  size_t requests_made = 0;
  for (auto _ : state) {
    std::vector<std::pair<std::string, json::Array>> batch;
    auto flush = [&]() {
      requests_made += client.calls(batch).size();
      batch.clear();
    };
    for (const std::string &sh : w.scripthashes) {
      batch.push_back({"blockchain.scripthash.subscribe", {sh}});
      batch.push_back({"blockchain.scripthash.get_history", {sh}});
      if (batch.size() >= 200) flush();
    }
    flush();
    for (const auto &[txid, height] : w.txs) {
      batch.push_back({"blockchain.transaction.get", {txid}});
      batch.push_back({"blockchain.transaction.get_merkle", {txid, height}});
      if (batch.size() >= 200) flush();
    }
    flush();
  }
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(requests_made), benchmark::Counter::kIsRate);
  state.counters["wallet_txs"] = static_cast<double>(w.txs.size());
  network->stop();
}
BENCHMARK(BM_Regtest_ServeWalletHistoriesAndProofs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
