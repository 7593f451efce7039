// X11 speed: one 80-byte header through the exported function and through
// each implementation path, a batch of 10,000 headers (hashes per second),
// and each stage on its own (64-byte input, as inside the chain).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/x11/x11.h"

namespace {

using namespace halvoren::x11;

std::vector<unsigned char> random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<unsigned char> v(n);
  for (auto &b : v) b = static_cast<unsigned char>(rng());
  return v;
}

void BM_X11_Exported(benchmark::State &state) {
  auto header = random_bytes(80, 1);
  unsigned char out[32];
  uint32_t nonce = 0;
  for (auto _ : state) {
    std::memcpy(header.data() + 76, &nonce, 4);
    ++nonce;
    x11_hash(header.data(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X11_Exported);

struct Path {
  const char *name;
  unsigned features;
};
constexpr Path kPaths[] = {
    {"portable", 0},
    {"sse2", kSse2},
    {"ssse3_sse41", kSse2 | kSsse3 | kSse41},
    {"avx2", kSse2 | kSsse3 | kSse41 | kAvx2},
    {"aesni", kAesNi},
    {"best", kAllFeatures},
};

void BM_X11_Path(benchmark::State &state) {
  const Path &p = kPaths[state.range(0)];
  state.SetLabel(p.name);
  auto header = random_bytes(80, 2);
  unsigned char out[32];
  uint32_t nonce = 0;
  for (auto _ : state) {
    std::memcpy(header.data() + 76, &nonce, 4);
    ++nonce;
    x11_hash_with(p.features, header.data(), header.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X11_Path)->DenseRange(0, std::size(kPaths) - 1);

// Hashes per second over 10,000 distinct headers (items_per_second).
void BM_X11_Batch10000(benchmark::State &state) {
  const auto headers = random_bytes(80 * 10000, 3);
  unsigned char out[32];
  for (auto _ : state) {
    for (size_t i = 0; i < 10000; ++i) {
      x11_hash(headers.data() + 80 * i, out);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_X11_Batch10000)->Unit(benchmark::kMillisecond);

// Each stage and implementation on a 64-byte input.
void BM_X11_Stage(benchmark::State &state) {
  const auto f = static_cast<Func>(state.range(0));
  const auto vs = variants(f);
  const size_t vi = static_cast<size_t>(state.range(1));
  if (vi >= vs.size() || (vs[vi].needs & ~cpu_features()) != 0) {
    state.SkipWithError("no such implementation here");
    return;
  }
  state.SetLabel(std::string(func_name(f)) + " " + vs[vi].name);
  auto in = random_bytes(64, 4);
  unsigned char out[64];
  for (auto _ : state) {
    vs[vi].fn(in.data(), in.size(), out);
    in[0] = out[0];
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_X11_Stage)->ArgsProduct({benchmark::CreateDenseRange(0, kFuncCount - 1, 1), {0, 1, 2}});

}  // namespace
