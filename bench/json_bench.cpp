// JSON reading and writing at the size of a large wallet file.
#include <benchmark/benchmark.h>

#include <string>

#include "core/foundations/json.h"

namespace {

using namespace halvoren;

// A wallet-like document: transactions by id, addresses with histories.
std::string make_document(int n) {
  json::Object txs, history;
  for (int i = 0; i < n; ++i) {
    char txid[65];
    std::snprintf(txid, sizeof txid, "%064x", i * 2654435761u);
    txs.set(txid, std::string(450, 'a' + (i % 26)));
    json::Array h;
    h.push_back(json::Array{txid, 1000000 + i});
    history.set("X" + std::to_string(i) + "addr", std::move(h));
  }
  json::Object doc;
  doc.set("transactions", std::move(txs));
  doc.set("addr_history", std::move(history));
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
