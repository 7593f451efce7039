#include "core/shell/wallet_network_view.h"

#include <cstdio>

#include <boost/asio/post.hpp>

#include "core/foundations/decimal.h"
#include "core/network/header.h"
#include "core/p2p/zuno_net.h"
#include "core/shell/simple_config.h"
#include "core/shell/worker_pool.h"

namespace halvoren {

NetworkWalletView::NetworkWalletView(Network &network, const SimpleConfig &config)
    : network_(network), config_(config) {}

NetworkWalletView::~NetworkWalletView() { stop_wallet_jobs(); }

void NetworkWalletView::start_wallet_jobs(AddressSynchronizer &wallet) {
  std::lock_guard guard(mutex_);
  if (wallet_) return;
  wallet_ = std::make_shared<LeasedWallet>(wallet);
  AddressSynchronizer *events_wallet = &wallet;
  std::weak_ptr<LeasedWallet> weak = wallet_;
  auto wallet_changed = std::make_shared<AsyncSignal>(network_.executor());
  synchronizer_ = std::make_shared<Synchronizer>(
      network_, wallet_,
      [weak, events_wallet]() {
        if (auto leased = weak.lock(); leased && !leased->detached()) trigger_callback("wallet_updated", {events_wallet});
      },
      wallet_changed);
  // How long a transaction may wait for the header of the block the server placed it in.
  const json::Value header_wait = config_.get("spv_header_timeout");
  const int64_t seconds = header_wait.is_int() && header_wait.as_int() > 0 ? header_wait.as_int() : 300;
  verifier_ = std::make_shared<SPV>(network_, wallet_, wallet_changed, std::chrono::seconds(seconds));
  callback_ = make_callback([weak](const std::string &event, const EventArgs &args) {
    const std::shared_ptr<LeasedWallet> leased = weak.lock();
    if (!leased) return;
    try {
      if (event == "blockchain_updated") {
        leased->lease()->on_blockchain_updated();
      } else if (event == "zuno-islock" && !args.empty() && args[0].type() == typeid(std::string)) {
        // The lock's BLS check takes a while: off the loop.
        boost::asio::post(worker_pool(), [weak, txid = std::any_cast<std::string>(args[0])] {
          const std::shared_ptr<LeasedWallet> wallet = weak.lock();
          if (!wallet) return;
          try {
            wallet->lease()->on_islock(txid);
          } catch (const JobEnded &) {
          }
        });
      }
    } catch (const JobEnded &) {
      // The wallet stopped after the event was posted.
    }
  });
  register_callback(callback_, {"blockchain_updated", "zuno-islock"});
  synchronizer_->start();
  verifier_->start();
}

void NetworkWalletView::stop_wallet_jobs() {
  std::shared_ptr<LeasedWallet> wallet;
  std::shared_ptr<Synchronizer> synchronizer;
  std::shared_ptr<SPV> verifier;
  EventCallbackPtr callback;
  {
    std::lock_guard guard(mutex_);
    wallet = std::move(wallet_);
    synchronizer = std::move(synchronizer_);
    verifier = std::move(verifier_);
    callback = std::move(callback_);
  }
  if (callback) unregister_callback(callback);
  if (synchronizer) synchronizer->stop();
  if (verifier) verifier->stop();
  // Waits for a lease in use on the worker thread; later uses end their task.
  if (wallet) wallet->detach();
}

std::optional<std::string> NetworkWalletView::header_hash_at(int height) const {
  const std::shared_ptr<Blockchain> chain = network_.blockchain();
  if (!chain) return std::nullopt;
  const std::optional<BlockHeader> header = chain->read_header(height);
  if (!header) return std::nullopt;
  return hash_header(header);
}

std::optional<int> NetworkWalletView::get_local_height() const { return network_.get_local_height(); }

std::pair<int64_t, int64_t> NetworkWalletView::history_sync_state() const {
  std::lock_guard guard(mutex_);
  return synchronizer_ ? synchronizer_->num_requests_sent_and_answered() : std::pair<int64_t, int64_t>{0, 0};
}

void NetworkWalletView::subscribe_address(const std::string &address) {
  std::lock_guard guard(mutex_);
  if (synchronizer_) synchronizer_->add(address);
}

void NetworkWalletView::remove_spv_proof_for_tx(const std::string &txid) {
  std::lock_guard guard(mutex_);
  if (verifier_) verifier_->remove_spv_proof_for_tx(txid);
}

bool NetworkWalletView::verify_on_recent_islocks(const std::string &txid) {
  const ZunoNet *peers = ZunoNet::get_instance();
  return peers && peers->verify_on_recent_islocks(txid);
}

std::optional<int64_t> NetworkWalletView::fee_to_depth(double fee_per_byte) const {
  char text[64];
  std::snprintf(text, sizeof text, "%.8f", fee_per_byte);
  const std::optional<Decimal> rate = Decimal::parse(text);
  if (!rate) return std::nullopt;
  return config_.fee_to_depth(*rate);
}

std::string NetworkWalletView::get_transaction(const std::string &txid, std::chrono::milliseconds timeout) {
  return network_.run_from_another_thread(network_.get_transaction(txid, timeout), timeout);
}

std::vector<ServerUnspent> NetworkWalletView::listunspent_for_scripthash(const std::string &scripthash,
                                                                         std::chrono::milliseconds timeout) {
  std::vector<ServerUnspent> out;
  for (const Unspent &u : network_.run_from_another_thread(network_.listunspent_for_scripthash(scripthash), timeout))
    out.push_back(ServerUnspent{u.txid, u.tx_pos, u.height, u.value});
  return out;
}

}  // namespace halvoren
