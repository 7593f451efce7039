// Server sessions: a new wallet following a server of the local network from the
// genesis block to a tip 100,000 headers on (chunks over TCP or TLS, X11 of every
// header, the header files written), and request round trips on one session.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bench/regtest_chains.h"
#include "core/foundations/chain_params.h"
#include "core/network/interface.h"
#include "core/network/notification_session.h"
#include "regtest/network.h"
#include "core/foundations/coroutine_frames.h"

namespace {

using namespace halvoren;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// The network side an Interface needs, for one session.
class BenchHost : public InterfaceHost {
 public:
  BenchHost(const fs::path &dir, asio::io_context &io)
      : registry_(dir, ChainContext::for_network(BitcoinRegtest())),
        certificates_(ServerCertificatesOptions{.data_dir = dir}),
        header_lock_(io.get_executor()) {
    registry_.read_blockchains();
    registry_.init_headers_file_for_best_chain();
  }
  ChainRegistry &registry() override { return registry_; }
  ServerCertificates &certificates() override { return certificates_; }
  std::optional<SocksProxy> proxy() const override { return std::nullopt; }
  AsyncMutex &header_lock() override { return header_lock_; }
  bool is_main_server(const Interface &) const override { return true; }
  bool accepts_bucket(const Interface &) override { return true; }
  std::chrono::milliseconds generic_timeout() const override { return 30s; }
  std::chrono::milliseconds urgent_timeout() const override { return 10s; }
  void on_tip_processed(Interface &) override {}
  void on_fee_estimates(Interface &) override {}
  void on_connection_down(Interface &) override {}

 private:
  ChainRegistry registry_;
  ServerCertificates certificates_;
  AsyncMutex header_lock_;
};

regtest::RegtestNetwork &long_network() {
  static std::unique_ptr<regtest::RegtestNetwork> network = [] {
    regtest::NetworkOptions o;
    o.data_dir = bench::bench_dir("network-bench");
    fs::copy_file(bench::long_chain_dir() / "chain.dat", *o.data_dir / "chain.dat", fs::copy_options::overwrite_existing);
    o.control = false;
    auto n = std::make_unique<regtest::RegtestNetwork>(o);
    n->start();
    return n;
  }();
  return *network;
}

asio::awaitable<void> follow_until(std::shared_ptr<Interface> iface, Blockchain &best, int height) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (int i = 0; i < 600000 && best.height() < height && !iface->disconnected(); ++i) {
    poll.expires_after(1ms);
    co_await poll.async_wait(asio::use_awaitable);
  }
  iface->close();
}

void BM_Network_FollowServer100000Headers(benchmark::State &state) {
  bench::load_x11();
  const bool tls = state.range(0) != 0;
  const json::Value server = long_network().state().at("servers").at(0);
  const ServerAddr addr("127.0.0.1", static_cast<int>(server.at(tls ? "ssl_port" : "tcp_port").as_int()), tls ? "s" : "t");
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = bench::bench_dir("follow-" + std::to_string(run++));
    asio::io_context io;
    BenchHost host(dir, io);
    auto iface = std::make_shared<Interface>(host, addr);
    state.ResumeTiming();
    asio::co_spawn(io, iface->run(), asio::detached);
    asio::co_spawn(io, follow_until(iface, *host.registry().get_best_chain(), bench::kLongChain - 1), asio::detached);
    io.run_for(600s);
    state.PauseTiming();
    if (host.registry().get_best_chain()->height() != bench::kLongChain - 1) throw std::runtime_error("did not catch up");
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["headers/s"] = benchmark::Counter(bench::kLongChain - 1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Network_FollowServer100000Headers)->Arg(0)->Arg(1)->ArgName("tls")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

asio::awaitable<void> round_trips(uint16_t port, int count) {
  auto session = co_await NotificationSession::open("127.0.0.1", port, SessionOptions());
  const json::Array none;
  for (int i = 0; i < count; ++i) co_await session->send_request("server.ping", none);
  session->close();
}

void BM_Network_RequestRoundTrips(benchmark::State &state) {
  const auto port = static_cast<uint16_t>(long_network().state().at("servers").at(0).at("tcp_port").as_int());
  constexpr int kCount = 2000;
  for (auto _ : state) {
    asio::io_context io;
    asio::co_spawn(io, round_trips(port, kCount), asio::detached);
    io.run_for(120s);
  }
  state.counters["round_trips/s"] = benchmark::Counter(kCount, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Network_RequestRoundTrips)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
