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
    {"avx512", kSse2 | kSsse3 | kSse41 | kAvx2 | kAvx512},
    {"avx512_vaes_gfni", kSse2 | kSsse3 | kSse41 | kAvx2 | kAvx512 | kAvx512Vbmi | kAesNi | kVaes | kGfni},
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

// Each stage and implementation on a 64-byte input, as inside the chain;
// only the implementations this CPU can run are registered. BM_X11_Chosen
// runs the one the dispatcher picks (named in the label).
void stage(benchmark::State &state, Hash512 fn) {
  auto in = random_bytes(64, 4);
  unsigned char out[64];
  for (auto _ : state) {
    fn(in.data(), in.size(), out);
    in[0] = out[0];
    benchmark::DoNotOptimize(out);
  }
}

const bool kStagesRegistered = [] {
  for (int f = 0; f < kFuncCount; ++f) {
    for (const Variant &v : variants(static_cast<Func>(f))) {
      if ((v.needs & ~cpu_features()) != 0) continue;
      const std::string name = std::string("BM_X11_Stage/") + func_name(static_cast<Func>(f)) + "/" + v.name;
      benchmark::RegisterBenchmark(name.c_str(), stage, v.fn);
    }
    const Hash512 chosen = select(static_cast<Func>(f), kAllFeatures);
    for (const Variant &v : variants(static_cast<Func>(f)))
      if (v.fn == chosen) {
        const std::string name = std::string("BM_X11_Chosen/") + func_name(static_cast<Func>(f));
        benchmark::RegisterBenchmark(name.c_str(), [fn = v.fn, label = v.name](benchmark::State &state) {
          state.SetLabel(label);
          stage(state, fn);
        });
      }
  }
  return true;
}();

}  // namespace
