// The long-running daemon: the network, the loaded wallets and the JSON-RPC server
// through which the command line and other programs drive it. One per data directory,
// made sure of by the lock file.
//
// Created on the main thread while the event loop runs; run_daemon() then occupies the
// main thread until stop() (the "stop" command) or an interrupt.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/foundations/errors.h"
#include "core/foundations/json.h"
#include "core/foundations/logging.h"
#include "core/shell/command.h"
#include "core/shell/daemon_lock.h"

namespace halvoren {

class Abstract_Wallet;
class ChainRegistry;
class CommandsServer;
class MNList;
class Network;
class ZunoNet;
class FiatService;
class NetworkConfigAdapter;
class Notifier;
class PayServer;
struct EventCallback;
class SimpleConfig;

// "failed to lock daemon; already running?"
class DaemonAlreadyRunning : public HalvorenError {
 public:
  DaemonAlreadyRunning() : HalvorenError("failed to lock daemon; already running?") {}
};

class Daemon {
 public:
  // Without `lock`, takes the lock file itself (DaemonAlreadyRunning when another process
  // holds it). Creates the network unless `offline` is set, then, with `listen_jsonrpc`,
  // the JSON-RPC server on `rpchost`:`rpcport`, whose address goes into the lock file.
  // Throws when the event loop does not run within 30 s or the server cannot listen.
  Daemon(SimpleConfig &config, std::optional<DaemonLock> lock = std::nullopt, bool listen_jsonrpc = true);
  ~Daemon();
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;

  SimpleConfig &config() { return config_; }
  Network *network() { return network_.get(); }
  // The peer network; null without a network.
  ZunoNet *zuno_net() { return zuno_net_.get(); }
  // The masternode list and quorums; null without a network.
  MNList *mn_list() { return mn_list_.get(); }
  // The exchange-rate service, made with the network (or without one, then it does not
  // run); null when the program has none.
  FiatService *fx() { return fx_.get(); }
  // The watcher of the "notify" command, started on first use; null when offline.
  Notifier *notifier();
  // Where the JSON-RPC server listens; no value without one.
  std::optional<boost::asio::ip::tcp::endpoint> rpc_endpoint() const { return rpc_endpoint_; }

  // The wallet of the file at `path`, loaded now or before (the same file named
  // differently is the same wallet). No wallet for a missing file, an encrypted one
  // without a password, or one that needs the user first (a split, a manual upgrade, an
  // unfinished setup). A wrong password throws the storage's InvalidPassword.
  std::shared_ptr<Abstract_Wallet> load_wallet(const std::filesystem::path &path,
                                               const std::optional<std::string> &password,
                                               bool manual_upgrades = true);
  void add_wallet(const std::filesystem::path &path, std::shared_ptr<Abstract_Wallet> wallet);
  std::shared_ptr<Abstract_Wallet> get_wallet(const std::filesystem::path &path);
  // Standardised path -> wallet.
  std::map<std::string, std::shared_ptr<Abstract_Wallet>> get_wallets();
  // The wallet loaded first of those still loaded, or none.
  std::shared_ptr<Abstract_Wallet> first_wallet();
  std::optional<boost::asio::ip::tcp::endpoint> pay_server_endpoint() const { return pay_endpoint_; }
  // Stops and forgets the wallet; false when none was loaded from that path.
  bool stop_wallet(const std::filesystem::path &path);
  // Stops the wallet, then deletes its file; true when a file was deleted.
  bool delete_wallet(const std::filesystem::path &path);

  // The "run_cmdline" call: the command named by the record's "cmd", with the record's
  // values as its arguments. A failing command gives {"error": its text}.
  boost::asio::awaitable<json::Value> run_cmdline(json::Object record);

  // Main thread: returns after stop() or an interrupt (SIGINT, SIGTERM), then on_stop().
  void run_daemon();
  bool is_running() const { return running_.load(); }
  void stop() { running_ = false; }
  // Stops the wallets (saving them), the network and the server, deletes the lock file.
  // Idempotent.
  void on_stop();

 private:
  void register_methods();
  // When `payserver_address` names an address.
  void start_pay_server();
  // The exchange-rate service, following the network's proxy.
  void start_fx();
  // The masternode list, asking through the peer network or the index server.
  void make_mn_list();
  boost::asio::awaitable<json::Value> run_cmdline_call(json::Value params);
  boost::asio::awaitable<json::Value> command_call(const Command &cmd, json::Value params);
  // A command that needs a wallet gets the loaded one of its `wallet` or `wallet_path`
  // (none: the default wallet), or none (the command then says "wallet not loaded").
  void attach_wallet(const Command &cmd, CommandArgs &args);

  SimpleConfig &config_;
  Logger logger_;
  std::optional<DaemonLock> lock_;
  std::unique_ptr<NetworkConfigAdapter> network_config_;
  ChainRegistry *registry_ = nullptr;
  std::unique_ptr<Network> network_;
  // Made after the network, before the peer network which uses it; its tasks end before
  // the network stops.
  std::unique_ptr<MNList> mn_list_;
  std::shared_ptr<EventCallback> mn_list_callback_;
  // Made after the network and gone before it.
  std::unique_ptr<ZunoNet> zuno_net_;
  // Its job runs in the network's task group, so it has ended once the network stopped.
  std::unique_ptr<FiatService> fx_;
  std::shared_ptr<EventCallback> proxy_set_callback_;
  std::mutex notifier_lock_;
  std::shared_ptr<Notifier> notifier_;
  std::unique_ptr<CommandsServer> server_;
  std::unique_ptr<PayServer> pay_server_;
  std::shared_ptr<EventCallback> request_status_callback_;
  std::optional<boost::asio::ip::tcp::endpoint> rpc_endpoint_;
  std::optional<boost::asio::ip::tcp::endpoint> pay_endpoint_;
  std::mutex wallets_lock_;
  std::map<std::string, std::shared_ptr<Abstract_Wallet>> wallets_;
  std::vector<std::string> load_order_;  // keys of wallets_, first loaded first
  std::atomic<bool> running_{false};
  bool stopped_ = false;
};

}  // namespace halvoren
