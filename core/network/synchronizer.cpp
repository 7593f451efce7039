#include "core/network/synchronizer.h"

#include <algorithm>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/foundations/address.h"
#include "core/foundations/bytes.h"
#include "core/foundations/coroutine_frames.h"
#include "core/foundations/hash.h"
#include "core/network/server_requests.h"
#include "core/transactions/transaction.h"
#include "core/wallet/wallet_db.h"

namespace halvoren {

namespace asio = boost::asio;

namespace {

constexpr auto kMainPeriod = std::chrono::milliseconds(100);

// Runs on the synchronizer's worker thread: address generation may take a while.
asio::awaitable<void> synchronize_on_worker(std::shared_ptr<LeasedWallet> wallet) {
  wallet->lease()->synchronize();
  co_return;
}

template <typename T>
void shuffle(std::vector<T> &items) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  std::shuffle(items.begin(), items.end(), random);
}

}  // namespace

// ---------------------------------------------------------------- SynchronizerBase

SynchronizerBase::SynchronizerBase(Network &network, Logger logger)
    : NetworkJobOnDefaultServer(network, std::move(logger)) {}

SynchronizerBase::~SynchronizerBase() = default;

void SynchronizerBase::add(const std::string &address) {
  if (!is_address(address)) throw HalvorenError("invalid bitcoin address " + address);
  std::weak_ptr<NetworkJobOnDefaultServer> weak = weak_from_this();
  asio::post(network().executor(), [weak, address]() {
    if (auto self = weak.lock()) std::static_pointer_cast<SynchronizerBase>(self)->add_on_loop(address);
  });
}

void SynchronizerBase::remove_addr(const std::string &address) {
  if (!is_address(address)) throw HalvorenError("invalid bitcoin address " + address);
  const std::string scripthash = address_to_scripthash(address);
  std::weak_ptr<NetworkJobOnDefaultServer> weak = weak_from_this();
  asio::post(network().executor(), [weak, scripthash]() {
    if (auto self = weak.lock()) {
      auto job = std::static_pointer_cast<SynchronizerBase>(self);
      job->spawn(job->unsubscribe_address(scripthash));
    }
  });
}

std::pair<int64_t, int64_t> SynchronizerBase::num_requests_sent_and_answered() const {
  return {requests_sent_.load(), requests_answered_.load()};
}

void SynchronizerBase::reset() {
  requested_addrs_.clear();
  scripthash_to_address_.clear();
  add_queue_ = std::make_unique<AsyncQueue<std::string>>(network().executor());
  status_queue_ = std::make_shared<NotificationSession::Queue>(network().executor());
  session_.reset();
}

void SynchronizerBase::start_tasks() {
  session_ = interface().session();
  spawn(send_subscriptions());
  spawn(handle_statuses());
  spawn(main_task());
}

void SynchronizerBase::on_tasks_cancelled() {
  if (session_ && status_queue_) session_->unsubscribe(status_queue_);
  if (status_queue_) status_queue_->close();
  if (add_queue_) add_queue_->close();
}

asio::awaitable<void> SynchronizerBase::main_task() { co_return; }

void SynchronizerBase::add_on_loop(const std::string &address) {
  if (!add_queue_ || add_queue_->closed() || requested_addrs_.contains(address)) return;
  requested_addrs_.insert(address);
  add_queue_->put(address);
}

bool SynchronizerBase::subscriptions_pending() const {
  return !requested_addrs_.empty() || (add_queue_ && !add_queue_->empty());
}

asio::awaitable<void> SynchronizerBase::send_subscriptions() {
  AsyncQueue<std::string> *queue = add_queue_.get();
  while (true) {
    std::optional<std::string> address = co_await queue->get();
    if (!address) co_return;
    spawn(subscribe_to_address(std::move(*address)));
  }
}

asio::awaitable<void> SynchronizerBase::subscribe_to_address(std::string address) {
  const std::string scripthash = address_to_scripthash(address);
  scripthash_to_address_[scripthash] = address;
  ++requests_sent_;
  std::shared_ptr<NotificationSession> session = session_;
  std::shared_ptr<NotificationSession::Queue> queue = status_queue_;
  const json::Array params{scripthash};
  try {
    co_await session->subscribe("blockchain.scripthash.subscribe", params, queue);
  } catch (const RPCError &e) {
    if (e.message_text() == "history too large") throw GracefulDisconnect("history too large", LogLevel::Error);
    throw;
  }
  ++requests_answered_;
  requested_addrs_.erase(address);
}

asio::awaitable<void> SynchronizerBase::unsubscribe_address(std::string scripthash) {
  std::shared_ptr<NotificationSession> session = session_;
  if (!session) co_return;
  const json::Array params{scripthash};
  co_await session->send_request("blockchain.scripthash.unsubscribe", params);
}

asio::awaitable<void> SynchronizerBase::handle_statuses() {
  std::shared_ptr<NotificationSession::Queue> queue = status_queue_;
  while (true) {
    std::optional<json::Array> item = co_await queue->get();
    if (!item) co_return;  // the session ended
    if (item->size() != 2 || !(*item)[0].is_string())
      throw RequestCorrupted("scripthash status should be [scripthash, status]: " +
                             reply_check::repr(json::Value(*item)));
    std::optional<std::string> status;
    if (!(*item)[1].is_null()) status = reply_check::hash((*item)[1]);
    const auto it = scripthash_to_address_.find((*item)[0].as_string());
    if (it == scripthash_to_address_.end()) continue;
    spawn(on_address_status(it->second, std::move(status)));
    processed_some_notifications_ = true;
  }
}

// ---------------------------------------------------------------- Synchronizer

Synchronizer::Synchronizer(Network &network, std::shared_ptr<LeasedWallet> wallet,
                           std::function<void()> on_wallet_updated, std::shared_ptr<AsyncSignal> wallet_changed)
    : SynchronizerBase(network, get_logger("synchronizer")),
      wallet_(std::move(wallet)),
      on_wallet_updated_(std::move(on_wallet_updated)),
      wallet_changed_(std::move(wallet_changed)) {}

Synchronizer::~Synchronizer() { worker_.join(); }

bool Synchronizer::is_up_to_date() const {
  return !subscriptions_pending() && requested_histories_.empty() && requested_tx_.empty();
}

void Synchronizer::reset() {
  SynchronizerBase::reset();
  requested_histories_.clear();
  requested_tx_.clear();
}

asio::awaitable<void> Synchronizer::main_task() {
  std::vector<std::string> history_addresses, addresses;
  {
    LeasedWallet::Lease wallet = wallet_->lease();
    wallet->set_up_to_date(false);
    history_addresses = wallet->db().get_history();
    addresses = wallet->get_addresses();
    const std::vector<std::string> mixing = wallet->get_fuzo_ks_addresses();
    addresses.insert(addresses.end(), mixing.begin(), mixing.end());
  }
  // Transactions of stored histories that the wallet lacks (a file from an older run).
  shuffle(history_addresses);
  for (const std::string &address : history_addresses) {
    std::vector<std::pair<std::string, int64_t>> history = wallet_->lease()->db().get_addr_history(address);
    if (history.size() == 1 && history[0].first == "*") continue;
    request_missing_txs(history, true);
  }
  shuffle(addresses);
  for (const std::string &address : addresses) add_on_loop(address);

  // A round runs every period, and at once when the wallet received something: new
  // histories may call for new addresses.
  uint64_t seen = wallet_changed_->pulses();
  while (true) {
    co_await wallet_changed_->wait_after(seen, kMainPeriod);
    seen = wallet_changed_->pulses();
    co_await synchronize_wallet();
    const bool up_to_date = is_up_to_date();
    bool report = false;
    {
      LeasedWallet::Lease wallet = wallet_->lease();
      if (up_to_date != wallet->is_up_to_date() || (up_to_date && processed_some_notifications_)) {
        processed_some_notifications_ = false;
        if (up_to_date) {
          requests_sent_ = 0;
          requests_answered_ = 0;
        }
        wallet->set_up_to_date(up_to_date);
        report = true;
      }
    }
    if (report && on_wallet_updated_) on_wallet_updated_();
  }
}

asio::awaitable<void> Synchronizer::synchronize_wallet() {
  co_await asio::co_spawn(worker_.get_executor(), synchronize_on_worker(wallet_), asio::use_awaitable);
}

asio::awaitable<void> Synchronizer::on_address_status(std::string address, std::optional<std::string> status) {
  if (history_status(wallet_->lease()->db().get_addr_history(address)) == status) co_return;
  const std::pair<std::string, std::optional<std::string>> key{address, status};
  if (!requested_histories_.insert(key).second) co_return;
  // Forgotten however this ends; an error leaves the stored history as it was.
  struct Forget {
    std::set<std::pair<std::string, std::optional<std::string>>> &requested;
    std::pair<std::string, std::optional<std::string>> key;
    ~Forget() { requested.erase(key); }
  } forget{requested_histories_, key};

  ++requests_sent_;
  const std::string scripthash = address_to_scripthash(address);
  ServerRequests &server = requests();
  const std::vector<HistoryEntry> entries = co_await server.get_history_for_scripthash(scripthash);
  ++requests_answered_;
  if (entries.size() > MAX_ADDRESS_HISTORY) {
    logger_.error("history too large: " + address + " (" + std::to_string(entries.size()) + " entries)");
    throw GracefulDisconnect("history too large", LogLevel::Error);
  }
  logger_.info("receiving history " + address + " " + std::to_string(entries.size()));

  std::vector<std::pair<std::string, int64_t>> history;
  std::map<std::string, std::optional<int64_t>> fees;
  std::set<std::string> txids;
  history.reserve(entries.size());
  for (const HistoryEntry &e : entries) {
    history.emplace_back(e.txid, e.height);
    if (e.fee) fees[e.txid] = e.fee;
    txids.insert(e.txid);
  }
  if (txids.size() != history.size()) {
    logger_.info("error: server history has non-unique txids: " + address);
  } else if (history_status(history) != status) {
    logger_.info("error: status mismatch: " + address);
  } else {
    wallet_->lease()->receive_history_callback(address, history, fees);
    wallet_changed_->pulse();
    request_missing_txs(history, false);
  }
}

void Synchronizer::request_missing_txs(const std::vector<std::pair<std::string, int64_t>> &history,
                                       bool allow_server_not_finding_tx) {
  std::vector<std::pair<std::string, int64_t>> missing;
  {
    LeasedWallet::Lease wallet = wallet_->lease();
    for (const auto &[txid, height] : history) {
      if (requested_tx_.contains(txid)) continue;
      // A partial transaction (ours, not yet signed by all) is fetched again.
      const std::shared_ptr<const Transaction> tx = wallet->db().get_transaction(txid);
      if (tx && tx->is_complete()) continue;
      requested_tx_[txid] = height;
      missing.emplace_back(txid, height);
    }
  }
  for (const auto &[txid, height] : missing) spawn(get_transaction(txid, height, allow_server_not_finding_tx));
}

asio::awaitable<void> Synchronizer::get_transaction(std::string txid, int64_t height,
                                                   bool allow_server_not_finding_tx) {
  std::string raw;
  try {
    ServerRequests &server = requests();
    raw = co_await server.get_transaction(txid);
  } catch (const RPCError &) {
    if (!allow_server_not_finding_tx) throw;
    requested_tx_.erase(txid);
    co_return;
  }
  auto tx = std::make_shared<Transaction>(std::string_view(raw));
  tx->deserialize();
  const std::optional<std::string> received = tx->txid();
  if (received != txid)
    throw SynchronizerFailure("received tx does not match expected txid (" + txid + " != " + received.value_or("") +
                              ")");
  requested_tx_.erase(txid);
  wallet_->lease()->receive_tx_callback(txid, tx, static_cast<int>(height));
  wallet_changed_->pulse();
  logger_.info("received tx " + txid + " height: " + std::to_string(height) +
               " bytes: " + std::to_string(raw.size() / 2));
}

}  // namespace halvoren
