// X11 speed: one 80-byte header through the exported function and through
// each implementation path, a batch of 10,000 headers (hashes per second),
// each stage on its own (64-byte input, as inside the chain), and the chain
// with one stage replaced by a copy (what each stage costs inside the chain,
// next to what it costs alone).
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

// The chosen chain run stage by stage here, with stage `skip` (or none, for
// -1) replaced by a 64-byte copy: the difference to the full chain is what
// that stage costs among the others (code and predictor state shared with
// ten other functions), to set beside BM_X11_Chosen.
void copy64(const unsigned char *in, size_t, unsigned char out[64]) { std::memcpy(out, in, 64); }

void chain_without(benchmark::State &state, int skip) {
  Hash512 fn[kFuncCount];
  for (int f = 0; f < kFuncCount; ++f) fn[f] = f == skip ? copy64 : select(static_cast<Func>(f), kAllFeatures);
  auto header = random_bytes(80, 5);
  alignas(64) unsigned char a[64], b[64];
  uint32_t nonce = 0;
  for (auto _ : state) {
    std::memcpy(header.data() + 76, &nonce, 4);
    ++nonce;
    fn[0](header.data(), header.size(), a);
    for (int f = 1; f < kFuncCount; f += 2) {
      fn[f](a, 64, b);
      fn[f + 1](b, 64, a);
    }
    benchmark::DoNotOptimize(a);
  }
}

const bool kChainsRegistered = [] {
  benchmark::RegisterBenchmark("BM_X11_ChainWithout/none", chain_without, -1);
  for (int f = 0; f < kFuncCount; ++f) {
    const std::string name = std::string("BM_X11_ChainWithout/") + func_name(static_cast<Func>(f));
    benchmark::RegisterBenchmark(name.c_str(), chain_without, f);
  }
  return true;
}();

}  // namespace
