// The wallet's view of the daemon's network: the synchronizer and SPV verifier of one
// wallet, the header chain it checks verifications against, and the server requests
// the wallet's sweeping makes. One view per started wallet (or per sweep, without a
// wallet).
#pragma once

#include <memory>
#include <mutex>

#include "core/network/network.h"
#include "core/network/spv.h"
#include "core/network/synchronizer.h"
#include "core/shell/event_bus.h"
#include "core/wallet/wallet_interfaces.h"

namespace halvoren {

class SimpleConfig;

class NetworkWalletView final : public WalletNetworkView {
 public:
  NetworkWalletView(Network &network, const SimpleConfig &config);
  ~NetworkWalletView() override;

  void start_wallet_jobs(AddressSynchronizer &wallet) override;
  // Off the loop it waits (a few seconds at most) until the jobs have ended; either way
  // the wallet is no longer touched once this returns.
  void stop_wallet_jobs() override;

  std::optional<std::string> header_hash_at(int height) const override;
  std::optional<int> get_local_height() const override;
  std::pair<int64_t, int64_t> history_sync_state() const override;
  void subscribe_address(const std::string &address) override;
  void remove_spv_proof_for_tx(const std::string &txid) override;
  // No peer network yet: no instant lock is known.
  bool verify_on_recent_islocks(const std::string &txid) override;
  std::optional<int64_t> fee_to_depth(double fee_per_byte) const override;
  std::string get_transaction(const std::string &txid, std::chrono::milliseconds timeout) override;
  std::vector<ServerUnspent> listunspent_for_scripthash(const std::string &scripthash,
                                                        std::chrono::milliseconds timeout) override;

 private:
  Network &network_;
  const SimpleConfig &config_;
  mutable std::mutex mutex_;
  std::shared_ptr<LeasedWallet> wallet_;
  std::shared_ptr<Synchronizer> synchronizer_;
  std::shared_ptr<SPV> verifier_;
  EventCallbackPtr callback_;
};

}  // namespace halvoren
