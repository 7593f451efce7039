#include "core/shell/wallet_events.h"

#include "core/shell/event_bus.h"

namespace halvoren {

void EventBusWalletEvents::on_new_transaction(AddressSynchronizer &wallet, const std::shared_ptr<const Transaction> &tx) {
  trigger_callback("new_transaction", {&wallet, tx});
}

void EventBusWalletEvents::on_verified(AddressSynchronizer &wallet, const std::string &txid, const TxMinedInfo &info) {
  trigger_callback("verified", {&wallet, txid, info});
}

void EventBusWalletEvents::on_verified_islock(AddressSynchronizer &wallet, const std::string &txid) {
  trigger_callback("verified-islock", {&wallet, txid});
}

void EventBusWalletEvents::on_request_status(AddressSynchronizer &wallet, const std::string &key, int status) {
  trigger_callback("request_status", {&wallet, key, status});
}

void EventBusWalletEvents::on_status(AddressSynchronizer &) { trigger_callback("status"); }

void install_wallet_events() {
  WalletLayerHooks hooks = wallet_layer_hooks();
  if (hooks.event_sink) return;
  hooks.event_sink = std::make_shared<EventBusWalletEvents>();
  set_wallet_layer_hooks(std::move(hooks));
}

}  // namespace halvoren
