#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/foundations/address.h"
#include "core/foundations/base58.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/ecc.h"
#include "core/foundations/hash.h"

namespace {

using halvoren::Bytes;

const halvoren::ECPrivkey &bench_key() {
  static const halvoren::ECPrivkey key(halvoren::sha256("bench key"));
  return key;
}

// Many hashes, so that the average includes the low-R grinding (two attempts on average).
const std::vector<Bytes> &bench_hashes() {
  static const std::vector<Bytes> hashes = [] {
    std::vector<Bytes> out;
    for (int i = 0; i < 256; ++i) out.push_back(halvoren::sha256("bench message " + std::to_string(i)));
    return out;
  }();
  return hashes;
}

void BM_sign_digest(benchmark::State &state) {
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(bench_key().sign(bench_hashes()[i++ & 255]));
}
BENCHMARK(BM_sign_digest);

void BM_sign_transaction_der(benchmark::State &state) {
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(bench_key().sign_transaction(bench_hashes()[i++ & 255]));
}
BENCHMARK(BM_sign_transaction_der);

void BM_verify_signature(benchmark::State &state) {
  const Bytes hash = halvoren::sha256("bench message");
  const Bytes sig = bench_key().sign(hash);
  const Bytes pub = bench_key().get_public_key_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(halvoren::verify_signature(pub, sig, hash));
}
BENCHMARK(BM_verify_signature);

void BM_sign_message_recoverable(benchmark::State &state) {
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(bench_key().sign_message(bench_hashes()[i++ & 255], true));
}
BENCHMARK(BM_sign_message_recoverable);

void BM_base58check_address(benchmark::State &state) {
  const Bytes h160 = halvoren::hash_160(bench_key().get_public_key_bytes());
  const auto &net = halvoren::BitcoinMainnet();
  for (auto _ : state) benchmark::DoNotOptimize(halvoren::hash160_to_p2pkh(h160, &net));
}
BENCHMARK(BM_base58check_address);

void BM_base58check_decode_address(benchmark::State &state) {
  const auto &net = halvoren::BitcoinMainnet();
  const std::string addr = halvoren::hash160_to_p2pkh(halvoren::hash_160(bench_key().get_public_key_bytes()), &net);
  for (auto _ : state) benchmark::DoNotOptimize(halvoren::is_address(addr, &net));
}
BENCHMARK(BM_base58check_decode_address);

void BM_hash_160(benchmark::State &state) {
  const Bytes pub = bench_key().get_public_key_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(halvoren::hash_160(pub));
}
BENCHMARK(BM_hash_160);

void BM_ripemd160_portable(benchmark::State &state) {
  const Bytes data(32, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(halvoren::ripemd160_portable(data.data(), data.size()));
}
BENCHMARK(BM_ripemd160_portable);

}  // namespace
