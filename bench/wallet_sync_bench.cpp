// A wallet restored from its seed catching up with the local network through the daemon:
// 10,000 transactions over 2,000 addresses, every history fetched, every transaction
// fetched and checked against its txid, every Merkle proof verified against the local
// headers. The network runs in this process on loopback; so does the daemon (without its
// RPC server), which loads a fresh copy of the restored wallet file for each run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/regtest_chains.h"
#include "core/foundations/address.h"
#include "core/foundations/chain_params.h"
#include "core/network/network.h"
#include "core/shell/daemon.h"
#include "core/shell/event_loop.h"
#include "core/shell/simple_config.h"
#include "core/transactions/transaction.h"
#include "core/wallet/wallet.h"
#include "core/wallet/wallet_db.h"
#include "regtest/chain.h"
#include "regtest/network.h"

namespace {

using namespace halvoren;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kAddresses = 2000;
constexpr int kTransactionsPerAddress = 5;  // two payments a block

class NoConfig final : public WalletConfigView {
 public:
  std::optional<json::Value> get(std::string_view) const override { return std::nullopt; }
};

struct SyncSetup {
  fs::path dir;
  fs::path template_wallet;  // restored from the seed, never synchronised
  int height = 0;
  size_t transactions = 0;
};

// The seed's wallet (its first kAddresses receiving addresses paid kTransactionsPerAddress
// times each, in blocks of two payments) and the chain file holding those payments.
const SyncSetup &sync_setup() {
  static const SyncSetup setup = [] {
    bench::load_x11();
    set_regtest();
    SyncSetup s;
    s.dir = bench::bench_dir("wallet-sync");
    auto config = std::make_shared<NoConfig>();
    CreatedWallet wide = create_new_wallet(s.dir / "wide", config, {}, {}, false, "standard", kAddresses);
    const std::vector<std::string> addresses = wide.wallet->get_receiving_addresses();
    s.template_wallet = s.dir / "restored";
    restore_wallet_from_text(wide.seed, s.template_wallet, config, {}, {}, false);

    const bench::Key payer(bench::key_bytes(7));
    regtest::Chain chain;
    chain.mine(COINBASE_MATURITY, payer.script);
    const int payments = kAddresses * kTransactionsPerAddress;
    for (int i = 0; i < payments; i += 2) {
      auto coinbase = chain.find_tx(chain.tx_id_at(i / 2 + 1, 0))->tx->tx;
      const Bytes to_first = bfh(address_to_script(addresses[static_cast<size_t>(i) % addresses.size()]));
      const Bytes to_second = bfh(address_to_script(addresses[static_cast<size_t>(i + 1) % addresses.size()]));
      const std::string first = chain.accept(bench::pay(payer, coinbase, 0, to_first, COIN));
      chain.accept(bench::pay(payer, chain.find_tx(first)->tx->tx, 1, to_second, COIN));
      chain.mine(1, payer.script);
    }
    // Deep enough that every payment counts for the gap limit (3 confirmations).
    chain.mine(3, payer.script);
    fs::create_directories(s.dir / "chain");
    chain.save(s.dir / "chain" / "chain.dat");
    s.height = chain.height();
    s.transactions = static_cast<size_t>(payments);
    return s;
  }();
  return setup;
}

void BM_WalletSync_RestoredSeed(benchmark::State &state) {
  const SyncSetup &setup = sync_setup();
  regtest::NetworkOptions options;
  options.data_dir = setup.dir / "chain";
  options.tls = false;
  options.control = false;
  regtest::RegtestNetwork network(options);
  network.start();
  const std::string server = network.server_text(0);

  if (!event_loop().running()) event_loop().start();
  SimpleConfig config({{"halvoren_path", (setup.dir / "daemon").string()},
                       {"server", server},
                       {"oneserver", true},
                       {"auto_connect", false}});
  Daemon daemon(config, std::nullopt, /*listen_jsonrpc=*/false);
  // The headers first: what the wallet's proofs are checked against.
  const auto headers_deadline = Clock::now() + std::chrono::seconds(120);
  while (daemon.network()->get_local_height() < setup.height && Clock::now() < headers_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (daemon.network()->get_local_height() < setup.height) {
    state.SkipWithError("the daemon did not catch up with the headers");
    daemon.on_stop();
    network.stop();
    return;
  }

  double history_seconds = 0, total_seconds = 0;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path path = setup.dir / ("run-" + std::to_string(run++));
    fs::copy_file(setup.template_wallet, path, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    const auto start = Clock::now();
    const std::shared_ptr<Abstract_Wallet> wallet = daemon.load_wallet(path, std::nullopt, false);
    std::optional<Clock::time_point> histories_done;
    const auto deadline = start + std::chrono::seconds(120);
    while (Clock::now() < deadline) {
      const bool up_to_date = wallet->is_up_to_date();
      const bool complete = wallet->db().list_transactions().size() >= setup.transactions;
      if (up_to_date && complete && !histories_done) histories_done = Clock::now();
      if (up_to_date && complete && wallet->get_unverified_txs().empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const auto end = Clock::now();
    state.PauseTiming();
    const bool done = wallet->get_unverified_txs().empty() &&
                      wallet->db().list_transactions().size() >= setup.transactions;
    daemon.stop_wallet(path);
    fs::remove(path);
    state.ResumeTiming();
    if (!done) {
      state.SkipWithError("the wallet did not synchronise within 120 s");
      break;
    }
    total_seconds += std::chrono::duration<double>(end - start).count();
    history_seconds += std::chrono::duration<double>(*histories_done - start).count();
  }
  const double runs = std::max(1, run);
  state.counters["histories_and_txs_s"] = history_seconds / runs;
  state.counters["all_verified_s"] = total_seconds / runs;
  state.counters["transactions"] = static_cast<double>(setup.transactions);
  daemon.on_stop();
  network.stop();
}
BENCHMARK(BM_WalletSync_RestoredSeed)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
