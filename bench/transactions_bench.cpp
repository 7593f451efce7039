// Transactions: parse and serialise throughput over a block's worth of transactions,
// signing a 100-input transaction, and coin selection over 5,000 coins.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/foundations/address.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/ecc.h"
#include "core/foundations/hash.h"
#include "core/transactions/coinchooser.h"
#include "core/transactions/transaction.h"

namespace {

using namespace halvoren;

Bytes key_secret(int i) { return sha256("tx bench key " + std::to_string(i)); }
Bytes key_pub(int i) { return ECPrivkey(key_secret(i)).get_public_key_bytes(true); }

PartialTxInput bench_coin(int key, int n, int64_t value) {
  PartialTxInput c(TxOutpoint(sha256("coin " + std::to_string(n)), static_cast<uint32_t>(n % 4)));
  c.script_type = "p2pkh";
  c.num_sig = 1;
  c.pubkeys = {key_pub(key)};
  c.trusted_value = value;
  c.trusted_address = public_key_to_p2pkh(c.pubkeys[0]);
  c.block_height = 1000 + n % 7;
  return c;
}

// About 1 MB of signed 2-input, 2-output P2PKH transactions.
const std::vector<Bytes> &block_of_transactions() {
  static const std::vector<Bytes> txs = [] {
    std::vector<Bytes> out;
    Keypairs keys;
    for (int k = 0; k < 8; ++k) keys[bh2u(key_pub(k))] = {key_secret(k), true};
    size_t total = 0;
    int n = 0;
    PartialTransaction tx = PartialTransaction::from_io(
        {bench_coin(0, 0, 100000), bench_coin(1, 1, 200000)},
        {PartialTxOutput::from_address_and_value(public_key_to_p2pkh(key_pub(2)), 150000),
         PartialTxOutput::from_address_and_value(public_key_to_p2pkh(key_pub(3)), 140000)});
    tx.sign(keys);
    Bytes signed_tx = bfh(tx.serialize());
    while (total < 1000000) {
      // Vary the outpoints so that every transaction differs.
      Bytes t = signed_tx;
      Bytes h = sha256("vary " + std::to_string(n++));
      std::copy(h.begin(), h.end(), t.begin() + 5);
      total += t.size();
      out.push_back(std::move(t));
    }
    return out;
  }();
  return txs;
}

void BM_ParseBlockOfTransactions(benchmark::State &state) {
  const auto &txs = block_of_transactions();
  size_t bytes = 0;
  for (const auto &t : txs) bytes += t.size();
  for (auto _ : state) {
    for (const auto &t : txs) {
      Transaction tx(t);
      tx.deserialize();
      benchmark::DoNotOptimize(tx.num_inputs());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseBlockOfTransactions)->Unit(benchmark::kMillisecond);

void BM_SerializeBlockOfTransactions(benchmark::State &state) {
  std::vector<Transaction> parsed;
  size_t bytes = 0;
  for (const auto &t : block_of_transactions()) {
    parsed.emplace_back(t);
    parsed.back().deserialize();
    parsed.back().set_locktime(0);  // drop the cached bytes so each pass writes them
    bytes += t.size();
  }
  for (auto _ : state) {
    for (const auto &tx : parsed) benchmark::DoNotOptimize(tx.serialize_to_network_bytes(false, true));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_SerializeBlockOfTransactions)->Unit(benchmark::kMillisecond);

void BM_Sign100InputTransaction(benchmark::State &state) {
  std::vector<PartialTxInput> ins;
  Keypairs keys;
  for (int i = 0; i < 100; ++i) {
    ins.push_back(bench_coin(i % 10, i, 100000));
    keys[bh2u(key_pub(i % 10))] = {key_secret(i % 10), true};
  }
  PartialTransaction unsigned_tx = PartialTransaction::from_io(
      ins, {PartialTxOutput::from_address_and_value(public_key_to_p2pkh(key_pub(50)), 9000000)});
  for (auto _ : state) {
    PartialTransaction tx = unsigned_tx;
    benchmark::DoNotOptimize(tx.sign(keys));
  }
}
BENCHMARK(BM_Sign100InputTransaction)->Unit(benchmark::kMillisecond);

void BM_CoinSelection5000Coins(benchmark::State &state) {
  std::vector<PartialTxInput> coins;
  for (int i = 0; i < 5000; ++i) coins.push_back(bench_coin(i % 2500, i, 10000 + (i * 7919) % 5000000));
  std::vector<PartialTxOutput> outs = {
      PartialTxOutput::from_address_and_value(public_key_to_p2pkh(key_pub(9999)), 25000000)};
  std::vector<std::string> change = {public_key_to_p2pkh(key_pub(9998))};
  CoinChooserPrivacy chooser;
  FeeEstimator fee = [](int64_t size) { return size; };
  for (auto _ : state) benchmark::DoNotOptimize(chooser.make_tx(coins, {}, outs, change, fee, 546));
}
BENCHMARK(BM_CoinSelection5000Coins)->Unit(benchmark::kMillisecond);

}  // namespace
