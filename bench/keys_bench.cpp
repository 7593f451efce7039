#include <benchmark/benchmark.h>

#include <string>

#include "core/foundations/address.h"
#include "core/keys/bip32.h"
#include "core/keys/keystore.h"
#include "core/keys/mnemonic.h"

namespace {

using halvoren::Bytes;

const std::string &bench_xpub() {
  static const std::string xpub =
      halvoren::BIP32Node::from_rootseed(halvoren::Bytes(32, 0x42)).subkey_at_private_derivation(std::string_view("m/44'/5'/0'")).to_xpub();
  return xpub;
}

// Addresses of a watch-only wallet: the branch key is derived once and kept, every
// address costs one child derivation and its hash.
void BM_xpub_addresses(benchmark::State &state) {
  auto ks = halvoren::from_xpub(bench_xpub());
  uint32_t n = 0;
  for (auto _ : state) {
    Bytes pub = ks->derive_pubkey(n & 1, n >> 1);
    benchmark::DoNotOptimize(halvoren::public_key_to_p2pkh(pub));
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_xpub_addresses);

// The same without the kept branch key: what each address would cost otherwise.
void BM_xpub_addresses_uncached(benchmark::State &state) {
  halvoren::BIP32Node node = halvoren::BIP32Node::from_xkey(bench_xpub());
  uint32_t n = 0;
  for (auto _ : state) {
    Bytes pub = node.subkey_at_public_derivation(halvoren::Bip32Path{n & 1, n >> 1}).pubkey_bytes();
    benchmark::DoNotOptimize(halvoren::public_key_to_p2pkh(pub));
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_xpub_addresses_uncached);

// Restoring from a seed: one PBKDF2 for the restore, then the first 20 receiving and
// 10 change addresses from the kept branch keys.
void BM_restore_from_seed(benchmark::State &state) {
  static const std::string seed = halvoren::Mnemonic("en").make_seed();
  for (auto _ : state) {
    auto ks = halvoren::from_seed(seed, "");
    auto *b = dynamic_cast<halvoren::BIP32_KeyStore *>(ks.get());
    for (uint32_t i = 0; i < 20; ++i) benchmark::DoNotOptimize(halvoren::public_key_to_p2pkh(b->derive_pubkey(0, i)));
    for (uint32_t i = 0; i < 10; ++i) benchmark::DoNotOptimize(halvoren::public_key_to_p2pkh(b->derive_pubkey(1, i)));
  }
  state.SetItemsProcessed(state.iterations() * 30);
}
BENCHMARK(BM_restore_from_seed)->Unit(benchmark::kMillisecond);

void BM_mnemonic_to_seed(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(halvoren::Mnemonic::mnemonic_to_seed(
        "wild father tree among universe such mobile favorite target dynamic credit identify", ""));
}
BENCHMARK(BM_mnemonic_to_seed)->Unit(benchmark::kMillisecond);

}  // namespace
