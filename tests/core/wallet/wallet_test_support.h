// Wallets for tests: a map configuration, fixed seeds, wallets built
// from keystore records, and payments delivered the way a server delivers them.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "address_test_wallet.h"
#include "support/program_runner.h"
#include "core/wallet/wallet.h"

namespace halvoren::testing {

class TestConfig : public WalletConfigView {
 public:
  std::map<std::string, json::Value, std::less<>> values;
  std::optional<json::Value> get(std::string_view key) const override {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

// Installs changed wallet-layer hooks (managers, event sink, plug-in hooks) for the
// wallets built and used while in scope.
class LayerHooksScope {
 public:
  explicit LayerHooksScope(const std::function<void(WalletLayerHooks &)> &change);
  ~LayerHooksScope();
  LayerHooksScope(const LayerHooksScope &) = delete;
  LayerHooksScope &operator=(const LayerHooksScope &) = delete;

 private:
  WalletLayerHooks saved_;
};

// A standard seed phrase fixed by `tag` (the same phrase on every run).
std::string standard_seed(int tag);

// A wallet without a file over a new document holding `records` (top-level keys).
std::unique_ptr<Abstract_Wallet> wallet_from_records(const json::Object &records,
                                                     std::shared_ptr<const WalletConfigView> config);
// A standard wallet of the seed (no passphrase), without a file.
std::unique_ptr<Abstract_Wallet> standard_wallet(const std::string &seed, std::shared_ptr<const WalletConfigView> config);

// Delivers `tx` as the server would: the new history of each of the wallet's addresses
// it pays or spends from, the transaction itself and, when mined (height > 0), its
// verification.
void deliver(Abstract_Wallet &wallet, const std::shared_ptr<const Transaction> &tx, int height);

}  // namespace halvoren::testing
