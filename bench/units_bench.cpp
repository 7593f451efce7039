// Amount texts fill every row of the history and coin lists, so they must stay cheap.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/foundations/decimal.h"
#include "core/foundations/units.h"

static void BM_format_satoshis(benchmark::State &state) {
  int64_t v = 123456789;
  for (auto _ : state) {
    benchmark::DoNotOptimize(halvoren::format_satoshis(v, 8, 8, std::nullopt, true, true));
    ++v;
  }
}
BENCHMARK(BM_format_satoshis);

static void BM_format_satoshis_plain(benchmark::State &state) {
  int64_t v = 123456789;
  for (auto _ : state) {
    benchmark::DoNotOptimize(halvoren::format_satoshis_plain(v));
    ++v;
  }
}
BENCHMARK(BM_format_satoshis_plain);

static void BM_decimal_parse(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(halvoren::Decimal::from_string("1234.56789012"));
}
BENCHMARK(BM_decimal_parse);
