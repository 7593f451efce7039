// JSON reading and writing at the size of a large wallet file.
#include <benchmark/benchmark.h>

#include <string>

#include "core/foundations/json.h"
#include "wallet_like_document.h"

namespace {

using namespace halvoren;

std::string make_document(int n) {
  json::Object doc = bench::wallet_like_document(n);
  doc.set("fee", json::Value::number_text("0.00001000"));
  return json::dump(json::Value(std::move(doc)));
}

void BM_JsonParse(benchmark::State &state) {
  std::string text = make_document(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonParse)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_JsonDump(benchmark::State &state) {
  json::Value doc = json::parse(make_document(static_cast<int>(state.range(0))));
  size_t size = 0;
  for (auto _ : state) {
    std::string out = json::dump(doc);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_JsonDump)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
