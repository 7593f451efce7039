// Fiat values of a large wallet's history: the full history without and with fiat
// fields (acquisition prices computed afresh each time), and the detailed history with
// its capital-gains summary, at 1,000 and 10,000 transactions. The wallet holds chains
// of ten: a purchase, then nine spends each paying a tenth away from the previous
// change; one transaction an hour, a price a day.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundations/address.h"
#include "core/foundations/bytes.h"
#include "core/foundations/hash.h"
#include "core/keys/keystore.h"
#include "core/wallet/wallet.h"
#include "tests/core/wallet/fixed_rates.h"

namespace {

using namespace halvoren;

constexpr int kChain = 10;
constexpr int64_t kTime0 = 1'600'000'000;
constexpr int64_t kHour = 3600;

// BIP32 test vector 1.
const char *kXprv =
    "xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHi";

class NoConfig : public WalletConfigView {
 public:
  std::optional<json::Value> get(std::string_view) const override { return std::nullopt; }
};

struct FiatCorpus {
  std::unique_ptr<Abstract_Wallet> wallet;
  testing::FixedRates rates;
};

// Step j of chain k is transaction j * chains + k, mined in the hour of its index.
std::unique_ptr<Abstract_Wallet> build_chains(int n) {
  const int chains = n / kChain;
  auto db = std::make_shared<WalletDB>("", false);
  db->put("keystore", json::Value(from_xprv(kXprv)->dump()));
  db->put("wallet_type", json::Value("standard"));
  db->put("gap_limit", json::Value(chains));
  auto wallet = Wallet(db, nullptr, std::make_shared<NoConfig>());
  const auto addresses = wallet->get_receiving_addresses();
  const std::string foreign = hash160_to_p2pkh(ripemd160(sha256(std::string("foreign"))));
  std::map<int, std::pair<std::string, int64_t>> tips;  // chain -> (txid, value of output 0)
  for (int i = 0; i < n; ++i) {
    const int k = i % chains;
    auto tx = std::make_shared<Transaction>();
    const std::string &to = addresses[static_cast<size_t>(k)];
    if (i < chains) {
      tx->set_inputs({TxInput(TxOutpoint(sha256("purchase " + std::to_string(i)), 0), Bytes{})});
      tx->set_outputs({TxOutput::from_address_and_value(to, 100'000'000)});
    } else {
      const auto &[previous, value] = tips.at(k);
      tx->set_inputs({TxInput(TxOutpoint(bfh(previous), 0), Bytes{})});
      tx->set_outputs({TxOutput::from_address_and_value(to, value - value / 10 - 1000),
                       TxOutput::from_address_and_value(foreign, value / 10)});
    }
    const std::string txid = *tx->txid();
    tips[k] = {txid, tx->txout(0).value};
    const TxMinedInfo mined{.height = 1 + i, .conf = 0, .timestamp = kTime0 + i * kHour, .txpos = 0,
                            .header_hash = std::string(64, '0')};
    wallet->add_unverified_tx(txid, mined.height);
    wallet->add_transaction(tx);
    wallet->add_verified_tx(txid, mined);
  }
  return wallet;
}

FiatCorpus &corpus(int n) {
  static std::map<int, FiatCorpus> built;
  FiatCorpus &c = built[n];
  if (c.wallet) return c;
  c.wallet = build_chains(n);
  for (int64_t t = kTime0; t <= kTime0 + n * kHour + 86'400; t += 86'400)
    c.rates.set_rate_at(t, std::to_string(100 + (t - kTime0) / 86'400).c_str());
  c.rates.set_current("1000");
  c.wallet->get_history();  // fees are computed once and stored
  return c;
}

// One view of the history; acquisition prices are computed afresh each time.
using HistoryView = json::Object (*)(const Abstract_Wallet &wallet, const FiatRates &rates);

void BM_History(benchmark::State &state, HistoryView view) {
  FiatCorpus &c = corpus(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    c.wallet->clear_coin_price_cache();
    benchmark::DoNotOptimize(view(*c.wallet, c.rates));
  }
  state.counters["txs"] = static_cast<double>(state.range(0));
}
BENCHMARK_CAPTURE(BM_History, full_plain, [](const Abstract_Wallet &w, const FiatRates &) {
  return w.get_full_history();
})->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_History, full_fiat, [](const Abstract_Wallet &w, const FiatRates &rates) {
  return w.get_full_history({}, false, &rates);
})->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_History, detailed_fiat, [](const Abstract_Wallet &w, const FiatRates &rates) {
  return w.get_detailed_history({}, {}, false, false, &rates);
})->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
