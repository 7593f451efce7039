// Payments from large wallets: building an unsigned payment (spendable coins, coin
// selection, the wallet's information on every input) from a standard wallet holding
// 1,000, 10,000 and 50,000 transactions over its addresses (five per address: 10,000
// transactions over 2,000 addresses).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/foundations/address.h"
#include "core/foundations/bytes.h"
#include "core/foundations/hash.h"
#include "core/keys/keystore.h"
#include "core/wallet/wallet.h"

namespace {

using namespace halvoren;

// BIP32 test vector 1.
const char *kXprv =
    "xprv9s21ZrQH143K3QTDL4LXw2F7HEK3wJUD2nW2nRk4stbPy6cq3jPPqjiChkVvvNKmPGJxWUtg6LnF5kejMRNNU3TGtRBeJgk33yuGBxrMPHi";

class FixedFeeConfig : public WalletConfigView {
 public:
  std::optional<json::Value> get(std::string_view key) const override {
    if (key == "fee_per_kb") return fee_per_kb_;
    return std::nullopt;
  }

 private:
  const std::optional<json::Value> fee_per_kb_{json::parse("1000")};
};

// A standard wallet with n/5 receiving addresses; transaction i pays address i mod n/5
// from a coin no wallet knows, each mined and verified.
std::unique_ptr<Abstract_Wallet> build_wallet(int n) {
  const int num_addresses = n / 5;
  auto db = std::make_shared<WalletDB>("", false);
  db->put("keystore", json::Value(from_xprv(kXprv)->dump()));
  db->put("wallet_type", json::Value("standard"));
  db->put("gap_limit", json::Value(num_addresses));
  auto wallet = Wallet(db, nullptr, std::make_shared<FixedFeeConfig>());
  const auto addresses = wallet->get_receiving_addresses();
  for (int i = 0; i < n; ++i) {
    auto tx = std::make_shared<Transaction>();
    tx->set_inputs({TxInput(TxOutpoint(sha256("funding " + std::to_string(i)), 0), Bytes{})});
    tx->set_outputs({TxOutput::from_address_and_value(addresses[static_cast<size_t>(i % num_addresses)],
                                                      100'000 + i)});
    const std::string txid = *tx->txid();
    TxMinedInfo info;
    info.height = 1 + i / 10;
    info.txpos = i % 10;
    info.timestamp = 1'600'000'000 + i;
    info.header_hash = std::string(64, '0');
    wallet->add_unverified_tx(txid, info.height);
    wallet->add_transaction(tx);
    wallet->add_verified_tx(txid, info);
  }
  return wallet;
}

Abstract_Wallet &wallet_of(int n) {
  static std::map<int, std::unique_ptr<Abstract_Wallet>> built;
  auto &w = built[n];
  if (!w) w = build_wallet(n);
  return *w;
}

void BM_WalletMakeUnsignedPayment(benchmark::State &state) {
  Abstract_Wallet &wallet = wallet_of(static_cast<int>(state.range(0)));
  const std::string to = hash160_to_p2pkh(ripemd160(sha256(std::string("payee"))));
  PaymentOutputs outputs{PartialTxOutput::from_address_and_value(to, 1'000'000)};
  for (auto _ : state) {
    PartialTransaction tx = wallet.make_unsigned_transaction(wallet.get_spendable_coins(), outputs);
    benchmark::DoNotOptimize(tx);
  }
  state.counters["txs"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_WalletMakeUnsignedPayment)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
