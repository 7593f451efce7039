// The wallet document at the size of a large wallet: loading, saving and updates.
#include <benchmark/benchmark.h>

#include <string>

#include "core/wallet/json_db.h"
#include "wallet_like_document.h"

namespace {

using namespace halvoren;

std::string make_document(int n) {
  json::Object doc = bench::wallet_like_document(n);
  doc.set("keystore", json::Object{{"type", "bip32"}, {"xpub", "xpub..."}});
  return json::dump(json::Value(std::move(doc)));
}

bool keeps_plain(std::string_view key) { return key == "keystore"; }

void BM_JsonDBLoad(benchmark::State &state) {
  const std::string text = make_document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    JsonDB db(text, keeps_plain);
    benchmark::DoNotOptimize(db.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonDBLoad)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_JsonDBDump(benchmark::State &state) {
  JsonDB db(make_document(static_cast<int>(state.range(0))), keeps_plain);
  size_t size = 0;
  for (auto _ : state) {
    std::string text = db.dump();
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_JsonDBDump)->Arg(20000)->Unit(benchmark::kMillisecond);

// One history entry stored per iteration into a map of many.
void BM_StoredDictSet(benchmark::State &state) {
  JsonDB db(make_document(static_cast<int>(state.range(0))), keeps_plain);
  auto history = db.data()->get_dict("addr_history");
  int64_t i = 0;
  for (auto _ : state) {
    history->set("X" + std::to_string(i % state.range(0)) + "addr", json::Value(json::Array{"txid", i}));
    ++i;
  }
}
BENCHMARK(BM_StoredDictSet)->Arg(20000);

}  // namespace
