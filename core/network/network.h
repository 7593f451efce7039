// The process's index-server network: chooses servers (a main server and up to nine
// others), keeps the set of sessions healthy, decides which header chain the wallet
// follows, and runs the wallet's requests on the main server, moving to another server
// when one times out or lies.
//
// Everything runs on the event loop given at construction. Called from other threads:
// stop(), run_from_another_thread(), send_http_on_proxy(), and the accessors marked
// "any thread". The rest must be called on the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/foundations/logging.h"
#include "core/network/async_mutex.h"
#include "core/network/async_signal.h"
#include "core/network/blockchain.h"
#include "core/network/fee_estimates.h"
#include "core/network/http_client.h"
#include "core/network/interface.h"
#include "core/network/network_config.h"
#include "core/network/network_timeout.h"
#include "core/network/proxy_settings.h"
#include "core/network/retry_manager.h"
#include "core/network/server_addr.h"
#include "core/network/server_certificates.h"
#include "core/network/server_list.h"
#include "core/network/task_group.h"
#include "core/network/tor_detect.h"
#include "core/transactions/transaction.h"

namespace halvoren {

struct NetworkParameters {
  ServerAddr server;
  std::optional<ProxySettings> proxy;
  bool auto_connect = true;
  bool oneserver = false;
  bool operator==(const NetworkParameters &) const = default;
};

// The network's periods and limits; tests shorten them.
struct NetworkTimers {
  std::chrono::milliseconds maintenance = std::chrono::milliseconds(100);
  InterfaceTimers interface{};
  // Back-off of servers, in seconds; the default server's urgent retries use the second pair.
  double retry_initial = 15, retry_max = 600;
  double urgent_retry_initial = 1, urgent_retry_max = 10;
  // How long a request waits for a main server in each of its rounds.
  std::chrono::milliseconds main_server_wait = std::chrono::seconds(1);
  std::chrono::milliseconds stop_wait = std::chrono::seconds(2);
  std::chrono::milliseconds certificate_retry = std::chrono::seconds(1);
  // When set, replace the time-limit table (network_timeout_seconds).
  std::optional<std::chrono::milliseconds> generic_timeout{}, urgent_timeout{};
};

struct NetworkSetup {
  NetworkConfig *config = nullptr;     // required; outlives the network
  ChainRegistry *registry = nullptr;   // required; outlives the network
  boost::asio::any_io_executor executor;  // the event loop
  NetworkEventSink events{};
  const NetworkParams *net = nullptr;  // none: the selected network
  std::optional<ServerMap> default_servers{};  // none: the network's shipped list
  std::filesystem::path ca_file = default_ca_file();
  NetworkTimers timers{};
  NetworkRetryManager<ServerAddr>::Clock clock = monotonic_seconds;  // back-off clock
  std::optional<uint64_t> seed{};  // random choices; none: from the system
  std::vector<uint16_t> tor_ports = kTorDefaultPorts;
  PeerNetworkCompanion *peers = nullptr;              // optional; outlives the network
};

// The preferred fork: a block the followed chain should hold.
struct PreferredBlock {
  int height = 0;
  std::string hash;
};

class Network final : public InterfaceHost {
 public:
  using Job = std::function<boost::asio::awaitable<void>()>;

  // Reads the settings (detecting Tor first when `tor_auto_on`), the preferred block,
  // the default server and the recent servers. Throws std::logic_error when another
  // network exists.
  explicit Network(NetworkSetup setup);
  ~Network() override;
  Network(const Network &) = delete;
  Network &operator=(const Network &) = delete;

  // The network of the process, or null.
  static Network *get_instance();

  // The peer network made after the network (it needs the network); before start(). It
  // must outlive the network.
  void set_peer_network(PeerNetworkCompanion *peers) { peers_ = peers; }

  // Any thread: schedules the start on the loop. `jobs` run in the network's task group
  // and restart with it. Then starts the peer network and the masternode list.
  void start(std::vector<Job> jobs = {});
  // Not on the loop: stops the masternode list, the network (waiting at most
  // `stop_wait`) and the peer network. Throws std::logic_error on the loop thread.
  void stop();
  boost::asio::awaitable<void> restart();
  // Stores the settings (an invalid proxy makes it do nothing), then restarts when the
  // proxy or the one-server mode changed, else switches to a new main server, else
  // checks whether the main server lags.
  boost::asio::awaitable<void> set_parameters(NetworkParameters params);
  NetworkParameters get_parameters() const;  // any thread

  // Throws HalvorenError("blockchain {id} not found") for an unknown chain id.
  boost::asio::awaitable<void> follow_chain_given_id(std::string chain_id);
  boost::asio::awaitable<void> follow_chain_given_server(ServerAddr server);

  // The main server's chain; the last one followed while there is no main server.
  std::shared_ptr<Blockchain> blockchain() const;
  // Chain id -> the servers of the sessions on it (chains without one left out).
  std::map<std::string, std::vector<ServerAddr>> get_blockchains() const;
  int get_local_height() const;
  int get_server_height() const;
  bool is_connected() const;                  // any thread
  bool is_connecting() const;                 // any thread
  std::string connection_status() const;      // any thread
  std::vector<ServerAddr> get_interfaces() const;  // any thread
  std::optional<ServerAddr> main_server() const;   // any thread
  // The main server's session, or null (any thread; use it on the loop).
  std::shared_ptr<Interface> main_interface() const;
  // True when the main server changed within `timeout`. On the loop.
  boost::asio::awaitable<bool> wait_default_server_changed(std::chrono::steady_clock::duration timeout);
  const boost::asio::any_io_executor &executor() const { return executor_; }
  // Whether the calling thread runs the network's event loop.
  bool on_loop_thread() const;
  NetworkConfig &config() const { return config_; }
  ServerAddr default_server() const;               // any thread
  ServerMap get_servers() const;                   // any thread
  std::vector<ServerAddr> recent_servers() const;  // any thread
  PreferredBlock preferred_block() const;          // any thread
  std::string banner() const;                      // any thread
  std::string get_donation_address() const;        // any thread
  std::optional<int64_t> relay_fee() const;        // any thread
  bool has_internet_connection() const;            // any thread
  std::optional<ProxySettings> proxy_settings() const;  // any thread

  // What the event of `key` carries ("banner", "fee", "fee_histogram", "servers");
  // throws std::logic_error("unexpected trigger key {key}") otherwise.
  std::any get_status_value(const std::string &key);
  // Triggers the event of `key` ("status" without arguments).
  void notify(const std::string &key);

  int get_network_timeout_seconds(NetworkTimeoutKind kind) const;  // any thread
  FeeEstimates get_fee_estimates() const;
  void update_fee_estimates();

  // Any thread but the loop: runs `task` on the loop and waits at most `timeout` for its
  // result. Throws std::logic_error on the loop thread, RequestTimedOut after `timeout`.
  template <typename T>
  T run_from_another_thread(boost::asio::awaitable<T> task,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    refuse_on_loop("run_from_another_thread");
    std::future<T> f = boost::asio::co_spawn(executor_, std::move(task), boost::asio::use_future);
    if (f.wait_for(timeout) != std::future_status::ready) throw RequestTimedOut();
    return f.get();
  }

  // Requests on the main server that move to another server after a time-out or a
  // corrupted reply, at most 10 rounds (then BestEffortRequestFailed). An error reply
  // becomes UntrustedServerReturnedError.
  boost::asio::awaitable<MerkleProof> get_merkle_for_transaction(std::string txid, int height);
  boost::asio::awaitable<std::string> get_transaction(std::string txid, std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  boost::asio::awaitable<std::vector<HistoryEntry>> get_history_for_scripthash(std::string scripthash);
  boost::asio::awaitable<std::vector<Unspent>> listunspent_for_scripthash(std::string scripthash);
  boost::asio::awaitable<ServerBalance> get_balance_for_scripthash(std::string scripthash);
  boost::asio::awaitable<TxAtPosition> get_txid_from_txpos(int height, int64_t pos, bool merkle);
  boost::asio::awaitable<std::optional<std::pair<bool, int>>> request_chunk(int height, std::optional<int> tip,
                                                                           bool can_return_early = false);
  // The transaction's id. Refusals as TxBroadcastError with the sanitised text.
  boost::asio::awaitable<std::string> broadcast_transaction(Transaction tx);
  // The masternode list's requests: "protx.diff" [base, height] and "protx.info" [hash],
  // the server's JSON as it came (the list checks it). protx_info throws
  // std::invalid_argument("{hash} is not a txid") for a hash that is not 64 hex digits.
  boost::asio::awaitable<json::Value> protx_diff(int base, int height);
  boost::asio::awaitable<json::Value> protx_info(std::string protx_hash);

  // HTTP through the network's proxy. On the loop:
  boost::asio::awaitable<HttpResponse> http(HttpRequest request);
  // From another thread: GET (no body) or POST (`body` or `json` as the body); the
  // reply's body. Throws HttpError (also for a status of 400 or more).
  std::string send_http_on_proxy(const std::string &method, const std::string &url,
                                 std::optional<std::string> body = std::nullopt,
                                 std::optional<json::Value> json = std::nullopt,
                                 std::chrono::milliseconds timeout = kHttpTimeout);

  // Writes the best chain's checkpoints as JSON (indent 4).
  void export_checkpoints(const std::filesystem::path &path) const;

  // InterfaceHost.
  ChainRegistry &registry() override { return registry_; }
  ServerCertificates &certificates() override { return *certificates_; }
  std::optional<SocksProxy> proxy() const override;
  AsyncMutex &header_lock() override { return bhi_lock_; }
  bool is_main_server(const Interface &iface) const override;
  bool accepts_bucket(const Interface &iface) override;
  std::chrono::milliseconds generic_timeout() const override;
  std::chrono::milliseconds urgent_timeout() const override;
  void on_tip_processed(Interface &iface) override;
  void on_fee_estimates(Interface &iface) override;
  void on_connection_down(Interface &iface) override;

 private:
  template <typename T>
  using Request = std::function<boost::asio::awaitable<T>(Interface &)>;
  // Start and stop on the loop.
  boost::asio::awaitable<void> start_on_loop(std::vector<Job> jobs);
  boost::asio::awaitable<void> stop_on_loop(bool full_shutdown);
  // The caller holds restart_lock_.
  void do_start();
  boost::asio::awaitable<void> do_stop(bool full_shutdown);
  void refuse_on_loop(const char *what) const;

  // Sessions.
  void spawn(boost::asio::awaitable<void> task);
  // Opens a session to `server` unless one exists or is being set up.
  void launch(const ServerAddr &server);
  boost::asio::awaitable<void> run_interface(std::shared_ptr<Interface> iface);
  boost::asio::awaitable<void> wait_new_interface(std::shared_ptr<Interface> iface);
  boost::asio::awaitable<void> maintain_sessions();
  void maintenance_round();
  std::optional<ServerAddr> next_server_to_try();
  void close_interface(const std::shared_ptr<Interface> &iface);
  void switch_to_interface(const ServerAddr &server);
  void switch_to_random_of(std::vector<std::shared_ptr<Interface>> candidates);
  void switch_lagging_interface();
  void switch_unwanted_fork_interface();
  std::shared_ptr<Interface> interface_for(const ServerAddr &server) const;
  std::vector<std::shared_ptr<Interface>> established() const;
  void set_status(const std::string &status);
  void add_recent_server(const ServerAddr &server);
  void set_proxy(std::optional<ProxySettings> proxy);
  void set_preferred_chain(const std::shared_ptr<Blockchain> &chain);

  // Information from a new main server.
  // Asks the new main server for the banner, donation address, relay fee, fee histogram
  // and its peers, each in a task of its own.
  void request_server_info(const std::shared_ptr<Interface> &iface);
  boost::asio::awaitable<void> request_banner(std::shared_ptr<Interface> iface);
  boost::asio::awaitable<void> request_donation_address(std::shared_ptr<Interface> iface);
  boost::asio::awaitable<void> request_relay_fee(std::shared_ptr<Interface> iface);
  boost::asio::awaitable<void> request_fee_histogram(std::shared_ptr<Interface> iface);
  boost::asio::awaitable<void> request_server_peers(std::shared_ptr<Interface> iface);

  // The best-effort wrapper: `request` runs on the main interface's session.
  template <typename T>
  boost::asio::awaitable<T> best_effort(Request<T> request, bool untrusted_errors = true);

  void trigger(const std::string &event, std::vector<std::any> args = {});
  TimeoutColumn timeout_column() const;

  NetworkConfig &config_;
  ChainRegistry &registry_;
  boost::asio::any_io_executor executor_;
  NetworkEventSink events_;
  const NetworkParams &net_;
  ServerMap default_servers_;
  NetworkTimers timers_;
  Logger logger_;
  std::unique_ptr<ServerCertificates> certificates_;
  NetworkRetryManager<ServerAddr> retry_;
  std::mt19937_64 random_;
  PeerNetworkCompanion *peers_;
  std::filesystem::path recent_servers_path_;

  // Guards the session map, the main interface, the connecting set, the status and the
  // settings read by other threads. Never held across a suspension point.
  mutable std::recursive_mutex interfaces_lock_;
  std::map<ServerAddr, std::shared_ptr<Interface>> interfaces_;
  std::shared_ptr<Interface> interface_;  // the main one
  std::set<ServerAddr> connecting_;
  ServerAddr default_server_;
  std::string status_ = "disconnected";
  std::optional<ProxySettings> proxy_;
  bool auto_connect_ = true;
  bool oneserver_ = false;
  size_t num_server_ = 0;
  std::string banner_, donation_address_;
  std::optional<int64_t> relay_fee_;
  bool has_internet_ = false;
  mutable std::shared_ptr<Blockchain> followed_chain_;

  // Guards the recent servers and the learned server map.
  mutable std::recursive_mutex recent_servers_lock_;
  std::vector<ServerAddr> recent_servers_;
  ServerMap server_peers_;

  AsyncMutex bhi_lock_;
  AsyncMutex restart_lock_;
  AsyncSignal default_server_changed_;
  std::shared_ptr<TaskGroup> taskgroup_;
  std::vector<Job> jobs_;
};

}  // namespace halvoren
