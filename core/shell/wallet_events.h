// The wallet layer's events handed to the process's event bus, as the names the rest of
// the program listens for: "new_transaction", "verified", "verified-islock",
// "request_status", and "status" when a wallet's up-to-date flag changes.
#pragma once

#include "core/wallet/wallet_interfaces.h"

namespace halvoren {

class EventBusWalletEvents final : public WalletEventSink {
 public:
  void on_new_transaction(AddressSynchronizer &wallet, const std::shared_ptr<const Transaction> &tx) override;
  void on_verified(AddressSynchronizer &wallet, const std::string &txid, const TxMinedInfo &info) override;
  void on_verified_islock(AddressSynchronizer &wallet, const std::string &txid) override;
  // Arguments: the wallet (AddressSynchronizer*), the request's key (text), its status (int).
  void on_request_status(AddressSynchronizer &wallet, const std::string &key, int status) override;
  void on_status(AddressSynchronizer &wallet) override;
};

// Installs an EventBusWalletEvents as the wallet layer's event sink unless one is there.
void install_wallet_events();

}  // namespace halvoren
