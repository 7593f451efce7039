#include <benchmark/benchmark.h>
#include "core/foundations/version.h"
static void BM_versiontuple(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(halvoren::versiontuple("1.4.2"));
}
BENCHMARK(BM_versiontuple);
