#include "wallet_test_support.h"

#include <set>

#include "core/foundations/hash.h"
#include "core/keys/mnemonic.h"

namespace halvoren::testing {

LayerHooksScope::LayerHooksScope(const std::function<void(WalletLayerHooks &)> &change) : saved_(wallet_layer_hooks()) {
  WalletLayerHooks hooks = saved_;
  change(hooks);
  set_wallet_layer_hooks(std::move(hooks));
}

LayerHooksScope::~LayerHooksScope() { set_wallet_layer_hooks(saved_); }

std::string standard_seed(int tag) {
  Mnemonic mnemonic("en");
  // About one number in 256 carries the version prefix; 100000 tries never all miss.
  for (uint32_t nonce = 0; nonce < 100000; ++nonce) {
    Bytes number = sha256("seed " + std::to_string(tag) + " " + std::to_string(nonce));
    number.resize(17);  // 136 bits: a 13-word phrase
    std::string phrase = mnemonic.mnemonic_encode(number);
    if (is_new_seed(phrase)) return phrase;
  }
  throw std::runtime_error("no standard seed found");
}

std::unique_ptr<Abstract_Wallet> wallet_from_records(const json::Object &records,
                                                     std::shared_ptr<const WalletConfigView> config) {
  auto db = std::make_shared<WalletDB>("", false);
  for (const auto &[key, value] : records) db->put(key, value);
  return Wallet(db, nullptr, std::move(config));
}

std::unique_ptr<Abstract_Wallet> standard_wallet(const std::string &seed,
                                                 std::shared_ptr<const WalletConfigView> config) {
  json::Object records;
  records.set("keystore", from_seed(seed, "")->dump());
  records.set("wallet_type", "standard");
  return wallet_from_records(records, std::move(config));
}

void deliver(Abstract_Wallet &wallet, const std::shared_ptr<const Transaction> &tx, int height) {
  const std::string txid = *tx->txid();
  std::set<std::string> touched;
  for (size_t i = 0; i < tx->num_outputs(); ++i)
    if (auto a = tx->txout(i).address(); a && wallet.is_mine(*a)) touched.insert(*a);
  for (size_t i = 0; i < tx->num_inputs(); ++i)
    if (auto a = wallet.get_txin_address(tx->txin(i)); a && wallet.is_mine(*a)) touched.insert(*a);
  for (const auto &address : touched) {
    auto history = wallet.db().get_addr_history(address);
    history.emplace_back(txid, height);
    wallet.receive_history_callback(address, history, {});
  }
  wallet.receive_tx_callback(txid, tx, height);
  if (height > 0) wallet.add_verified_tx(txid, mined_at(height));
}

}  // namespace halvoren::testing
