// Address history of large wallets: adding every transaction, the warm balance, the full
// history and the spendable coins, at 1,000, 10,000 and 50,000 transactions (five per
// address: 10,000 transactions over 2,000 addresses).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/foundations/address.h"
#include "core/foundations/bytes.h"
#include "core/foundations/hash.h"
#include "core/wallet/address_synchronizer.h"
#include "core/wallet/wallet_db.h"

namespace {

using namespace halvoren;

class BenchWallet : public AddressSynchronizer {
 public:
  BenchWallet(std::shared_ptr<WalletDB> db, const std::vector<std::string> &addresses)
      : AddressSynchronizer(std::move(db)), mine_(addresses.begin(), addresses.end()) {
    load_and_cleanup();
  }
  bool is_mine(const std::string &address) const override { return mine_.contains(address); }
  std::vector<std::string> get_addresses() const override { return {mine_.begin(), mine_.end()}; }

 private:
  std::set<std::string> mine_;
};

struct Corpus {
  std::vector<std::string> addresses;
  std::vector<std::shared_ptr<const Transaction>> txs;
  std::vector<std::string> txids;
};

// One funding transaction per address, then chains: transaction i spends output 0 of
// transaction i − addresses and pays the next address plus a foreign one.
const Corpus &corpus(int n) {
  static std::map<int, Corpus> built;
  auto [it, fresh] = built.try_emplace(n);
  Corpus &c = it->second;
  if (!fresh) return c;
  const int num_addresses = n / 5;
  for (int i = 0; i < num_addresses; ++i) c.addresses.push_back(hash160_to_p2pkh(ripemd160(sha256("a" + std::to_string(i)))));
  const std::string foreign = hash160_to_p2pkh(ripemd160(sha256(std::string("foreign"))));
  for (int i = 0; i < n; ++i) {
    auto tx = std::make_shared<Transaction>();
    const int64_t value = 100'000'000 - 1000 * (i / num_addresses);
    TxOutpoint prevout = i < num_addresses ? TxOutpoint(sha256("funding " + std::to_string(i)), 0)
                                           : TxOutpoint(bfh(c.txids[i - num_addresses]), 0);
    tx->set_inputs({TxInput(prevout, Bytes{})});
    tx->set_outputs({TxOutput::from_address_and_value(c.addresses[(i + 1) % num_addresses], value - 1000),
                     TxOutput::from_address_and_value(foreign, 500)});
    c.txids.push_back(*tx->txid());
    c.txs.push_back(std::move(tx));
  }
  return c;
}

TxMinedInfo mined(int i) {
  TxMinedInfo info;
  info.height = 1 + i / 10;
  info.txpos = i % 10;
  info.timestamp = 1'600'000'000 + i;
  info.header_hash = std::string(64, '0');
  return info;
}

std::unique_ptr<BenchWallet> fill(const Corpus &c) {
  auto wallet = std::make_unique<BenchWallet>(std::make_shared<WalletDB>("", false), c.addresses);
  for (size_t i = 0; i < c.txs.size(); ++i) {
    wallet->add_unverified_tx(c.txids[i], mined(static_cast<int>(i)).height);
    wallet->add_transaction(c.txs[i]);
    wallet->add_verified_tx(c.txids[i], mined(static_cast<int>(i)));
  }
  return wallet;
}

// A filled wallet per size, shared by the query benchmarks.
BenchWallet &filled(int n) {
  static std::map<int, std::unique_ptr<BenchWallet>> wallets;
  auto &slot = wallets[n];
  if (!slot) slot = fill(corpus(n));
  return *slot;
}

void BM_AddressSyncAddAll(benchmark::State &state) {
  const Corpus &c = corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto wallet = fill(c);
    benchmark::DoNotOptimize(wallet.get());
    state.PauseTiming();
    wallet.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AddressSyncAddAll)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_AddressSyncBalanceWarm(benchmark::State &state) {
  BenchWallet &wallet = filled(static_cast<int>(state.range(0)));
  wallet.get_balance();
  for (auto _ : state) benchmark::DoNotOptimize(wallet.get_balance());
}
BENCHMARK(BM_AddressSyncBalanceWarm)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_AddressSyncHistory(benchmark::State &state) {
  BenchWallet &wallet = filled(static_cast<int>(state.range(0)));
  wallet.get_history();  // fees are computed once and stored
  for (auto _ : state) benchmark::DoNotOptimize(wallet.get_history());
}
BENCHMARK(BM_AddressSyncHistory)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_AddressSyncUtxos(benchmark::State &state) {
  BenchWallet &wallet = filled(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(wallet.get_utxos());
}
BENCHMARK(BM_AddressSyncUtxos)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
