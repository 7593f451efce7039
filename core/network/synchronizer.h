// Keeps a wallet's address histories in step with the main server: subscribes to the
// status of every address, fetches the history of an address whose status changed and
// every transaction the wallet lacks, and tells the wallet when it is up to date.
// SynchronizerBase holds the subscription machinery, shared with the notifier.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "core/network/async_queue.h"
#include "core/network/history_status.h"
#include "core/network/network_errors.h"
#include "core/network/network_job.h"
#include "core/network/notification_session.h"
#include "core/network/wallet_lease.h"

namespace halvoren {

class SynchronizerFailure : public NetworkException {
 public:
  using NetworkException::NetworkException;
};

// Longest address history accepted from a server. The session's message size limit
// bounds the bytes; this bounds the entries, far beyond any real wallet's address.
inline constexpr size_t MAX_ADDRESS_HISTORY = 100000;

class SynchronizerBase : public NetworkJobOnDefaultServer {
 public:
  SynchronizerBase(Network &network, Logger logger);
  ~SynchronizerBase() override;

  // Any thread. Follows the address's status at the server. Throws HalvorenError
  // "invalid bitcoin address {address}".
  void add(const std::string &address);
  // Any thread. Asks the server to stop sending the address's status.
  void remove_addr(const std::string &address);
  // Any thread: (requests sent, requests answered) since the last time it was up to date.
  std::pair<int64_t, int64_t> num_requests_sent_and_answered() const;

 protected:
  void reset() override;
  void start_tasks() override;
  void on_tasks_cancelled() override;
  // The derived job's own task, started with the others.
  virtual boost::asio::awaitable<void> main_task();
  // A status from the server (after the address was looked up), in a task of its own.
  virtual boost::asio::awaitable<void> on_address_status(std::string address, std::optional<std::string> status) = 0;
  // On the loop: queues the address for subscription unless it is already requested.
  void add_on_loop(const std::string &address);
  bool subscriptions_pending() const;

  bool processed_some_notifications_ = false;
  std::atomic<int64_t> requests_sent_{0};
  std::atomic<int64_t> requests_answered_{0};

 private:
  boost::asio::awaitable<void> send_subscriptions();
  boost::asio::awaitable<void> subscribe_to_address(std::string address);
  boost::asio::awaitable<void> unsubscribe_address(std::string scripthash);
  boost::asio::awaitable<void> handle_statuses();

  std::set<std::string> requested_addrs_;
  std::map<std::string, std::string> scripthash_to_address_;
  std::unique_ptr<AsyncQueue<std::string>> add_queue_;
  std::shared_ptr<NotificationSession::Queue> status_queue_;
  std::shared_ptr<NotificationSession> session_;
};

class Synchronizer final : public SynchronizerBase {
 public:
  // `on_wallet_updated` runs on the loop whenever the up-to-date flag is reported.
  // `wallet_changed` (shared with the wallet's verifier) is pulsed when a history or a
  // transaction reaches the wallet, and wakes the synchronizer's round at once.
  Synchronizer(Network &network, std::shared_ptr<LeasedWallet> wallet, std::function<void()> on_wallet_updated,
               std::shared_ptr<AsyncSignal> wallet_changed);
  ~Synchronizer() override;

  // On the loop: no address, history or transaction request pending.
  bool is_up_to_date() const;

 protected:
  void reset() override;
  boost::asio::awaitable<void> main_task() override;
  boost::asio::awaitable<void> on_address_status(std::string address, std::optional<std::string> status) override;

 private:
  void request_missing_txs(const std::vector<std::pair<std::string, int64_t>> &history,
                           bool allow_server_not_finding_tx);
  boost::asio::awaitable<void> get_transaction(std::string txid, int64_t height, bool allow_server_not_finding_tx);
  boost::asio::awaitable<void> synchronize_wallet();

  std::shared_ptr<LeasedWallet> wallet_;
  std::function<void()> on_wallet_updated_;
  std::shared_ptr<AsyncSignal> wallet_changed_;
  std::set<std::pair<std::string, std::optional<std::string>>> requested_histories_;
  std::map<std::string, int64_t> requested_tx_;
  boost::asio::thread_pool worker_{1};
};

}  // namespace halvoren
