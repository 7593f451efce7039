#include "core/shell/daemon.h"

#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "core/foundations/paths.h"
#include "core/foundations/program_dir.h"
#include "core/network/blockchain.h"
#include "core/network/network.h"
#include "core/network/notifier.h"
#include "core/p2p/mn_list.h"
#include "core/p2p/zuno_net.h"
#include "core/shell/command.h"
#include "core/shell/commands.h"
#include "core/shell/commands_server.h"
#include "core/shell/daemon_client.h"
#include "core/shell/event_bus.h"
#include "core/shell/event_loop.h"
#include "core/shell/shell_services.h"
#include "core/shell/network_config_adapter.h"
#include "core/shell/pay_server.h"
#include "core/shell/simple_config.h"
#include "core/shell/wallet_config_adapter.h"
#include "core/shell/wallet_events.h"
#include "core/shell/wallet_network_view.h"
#include "core/shell/worker_pool.h"
#include "core/wallet/wallet.h"
#include "core/wallet/wallet_db.h"
#include "core/wallet/wallet_storage.h"
#include "core/foundations/coroutine_frames.h"

namespace halvoren {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_interrupted{false};

void on_interrupt(int) { g_interrupted = true; }

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string wallet_key(const fs::path &path) { return standardize_path(path).string(); }

asio::awaitable<json::Value> answer_ping(json::Value) { co_return json::Value(true); }

asio::awaitable<json::Value> answer_gui(json::Value) {
  co_return json::Value("Error: Zuno Halvoren is running in daemon mode. Please stop the daemon first.");
}

// A command called by its own name: positional parameters fill the command's parameters
// and then its options in order; named ones go by name.
CommandArgs rpc_command_args(const Command &cmd, const json::Value &params) {
  CommandArgs args;
  std::vector<std::string> names = cmd.params;
  names.insert(names.end(), cmd.options.begin(), cmd.options.end());
  if (params.is_array()) {
    const json::Array &list = params.as_array();
    if (list.size() > names.size()) throw CommandError(cmd.name + " takes at most " + std::to_string(names.size()) + " arguments");
    for (size_t i = 0; i < list.size(); ++i) args.values.set(names[i], list[i]);
  } else if (params.is_object()) {
    for (const auto &[name, value] : params.as_object()) {
      if (std::find(names.begin(), names.end(), name) == names.end())
        throw CommandError(cmd.name + " has no argument " + name);
      args.values.set(name, value);
    }
  }
  return args;
}

}  // namespace

Daemon::Daemon(SimpleConfig &config, std::optional<DaemonLock> lock, bool listen_jsonrpc)
    : config_(config), logger_(get_logger("daemon", 'd')), lock_(std::move(lock)) {
  if (!lock_ && listen_jsonrpc) {
    lock_ = DaemonLock::acquire(get_lockfile(config_));
    if (!lock_) throw DaemonAlreadyRunning();
  }
  install_wallet_events();
  if (config_.get("wallet_path").is_string())
    logger_.warning("Ignoring parameter 'wallet_path' for daemon. Use the load_wallet command instead.");
  for (int poll = 0; !event_loop().running(); ++poll) {
    if (poll >= 300) throw HalvorenError("event loop not running for 30 seconds");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  network_config_ = std::make_unique<NetworkConfigAdapter>(config_);
  const json::Value offline = config_.get("offline");
  if (!(offline.is_bool() && offline.as_bool())) {
    registry_ = &read_blockchains(config_.path());
    NetworkSetup setup;
    setup.config = network_config_.get();
    setup.registry = registry_;
    setup.executor = event_loop().context().get_executor();
    setup.events = network_event_sink();
    network_ = std::make_unique<Network>(std::move(setup));
    make_mn_list();
    ZunoNetSetup peers;
    peers.network = network_.get();
    peers.events = network_event_sink();
    peers.cmd_zuno_peers = !config_.is_modifiable("zuno_peers");
    peers.worker = worker_pool();
    peers.masternodes = mn_list_.get();
    zuno_net_ = std::make_unique<ZunoNet>(std::move(peers));
    network_->set_peer_network(zuno_net_.get());
  }
  if (const ShellServices services = shell_services(); services.network_changed && network_)
    services.network_changed(network_.get());
  start_fx();
  if (listen_jsonrpc) {
    // Made and saved before clients can learn the address, so that they read the same.
    get_rpc_credentials(config_);
    CommandsServerOptions options;
    const json::Value host = config_.get("rpchost");
    if (host.is_string() && !host.as_string().empty()) options.host = host.as_string();
    const json::Value port = config_.get("rpcport");
    if (port.is_int() && port.as_int() >= 0 && port.as_int() <= 65535) options.port = static_cast<uint16_t>(port.as_int());
    server_ = std::make_unique<CommandsServer>(event_loop().context().get_executor(), options,
                                               [this]() { return get_rpc_credentials(config_); });
    register_methods();
    rpc_endpoint_ = server_->listen();
    lock_->write_address({rpc_endpoint_->address().to_string(), rpc_endpoint_->port(), now_seconds()});
    asio::co_spawn(event_loop().context(), server_->run(), asio::detached);
    logger_.info("JSON-RPC server listening on " + rpc_endpoint_->address().to_string() + ":" +
                 std::to_string(rpc_endpoint_->port()));
  }
  if (listen_jsonrpc && network_) start_pay_server();
  if (!network_) return;
  std::vector<Network::Job> jobs;
  if (FiatService *fx = fx_.get()) jobs.push_back([fx] { return fx->run(); });
  MNList *list = mn_list_.get();
  jobs.push_back([list] { return list->gather_info(); });
  list->start();
  network_->start(std::move(jobs));
}

void Daemon::make_mn_list() {
  Network *network = network_.get();
  MNListSetup setup;
  setup.executor = event_loop().context().get_executor();
  setup.worker = worker_pool();
  setup.events = network_event_sink();
  // The peer network is made after the list; requests come only once both run.
  setup.requests.peer_diff = [this](int base, int height) { return zuno_net_->request_mnlistdiff(base, height); };
  setup.requests.server_diff = [network](int base, int height) { return network->protx_diff(base, height); };
  setup.requests.server_info = [network](std::string hash) { return network->protx_info(std::move(hash)); };
  setup.local_height = [network] { return network->get_local_height(); };
  setup.server_height = [network]() -> std::optional<int> {
    if (!network->is_connected()) return std::nullopt;
    return network->get_server_height();
  };
  setup.server_connected = [network] { return network->is_connected(); };
  setup.read_header = [network](int height) -> std::optional<BlockHeader> {
    const std::shared_ptr<Blockchain> chain = network->blockchain();
    return chain ? chain->read_header(height) : std::nullopt;
  };
  setup.data_dir = network_config_->data_dir();
  setup.load_mns = config_flag(*network_config_, "protx_load_mns", true);
  setup.zuno_net_enabled = config_flag(*network_config_, "run_zuno_net", true);
  mn_list_ = std::make_unique<MNList>(std::move(setup));
  MNList *list = mn_list_.get();
  mn_list_callback_ = make_callback([list](const std::string &event, const EventArgs &args) { list->on_event(event, args); });
  register_callback(mn_list_callback_,
                    {"wallet_updated", "network_updated", "zuno-net-updated", "status", "network-error"});
}

void Daemon::start_fx() {
  FiatServiceSetup setup;
  setup.config = network_config_.get();
  setup.network = network_.get();
  setup.events = network_event_sink();
  fx_ = make_fiat_service(std::move(setup));
  if (!fx_ || !network_) return;
  FiatService *fx = fx_.get();
  proxy_set_callback_ = make_callback([fx](const std::string &, const EventArgs &) { fx->on_proxy_set(); });
  register_callback(proxy_set_callback_, {"proxy_set"});
}

void Daemon::start_pay_server() {
  const std::optional<SimpleConfig::NetAddress> where = config_.get_netaddress("payserver_address");
  if (!where) return;
  PayServerOptions options;
  options.host = where->host;
  options.port = where->port;
  const json::Value key = config_.get("ssl_keyfile"), cert = config_.get("ssl_certfile");
  if (key.is_string() && cert.is_string() && !key.as_string().empty() && !cert.as_string().empty()) {
    options.private_key_file = key.as_string();
    options.certificate_chain_file = cert.as_string();
  }
  const json::Value root = config_.get("payserver_root");
  if (root.is_string() && !root.as_string().empty()) options.root = root.as_string();
  options.web_dir = program_dir() / "www";
  pay_server_ = std::make_unique<PayServer>(event_loop().context().get_executor(), options,
                                            [this]() { return first_wallet(); });
  pay_endpoint_ = pay_server_->listen();
  PayServer *server = pay_server_.get();
  request_status_callback_ = make_callback([server](const std::string &, const EventArgs &args) {
    if (args.size() == 3 && args[1].type() == typeid(std::string) && args[2].type() == typeid(int))
      server->on_request_status(std::any_cast<std::string>(args[1]), std::any_cast<int>(args[2]));
  });
  register_callback(request_status_callback_, {"request_status"});
  asio::co_spawn(event_loop().context(), pay_server_->run(), asio::detached);
  logger_.info("pay server listening on " + pay_endpoint_->address().to_string() + ":" +
               std::to_string(pay_endpoint_->port()));
}

Daemon::~Daemon() { on_stop(); }

void Daemon::register_methods() {
  server_->register_method("ping", answer_ping);
  server_->register_method("gui", answer_gui);
  server_->register_method("run_cmdline", [this](json::Value params) { return run_cmdline_call(std::move(params)); });
  for (const auto &[name, command] : known_commands()) {
    const Command *cmd = &command;
    server_->register_method(name, [this, cmd](json::Value params) { return command_call(*cmd, std::move(params)); });
  }
}

asio::awaitable<json::Value> Daemon::run_cmdline_call(json::Value params) {
  if (!params.is_array() || params.as_array().size() != 1 || !params.as_array()[0].is_object())
    throw CommandError("run_cmdline takes the option record");
  co_return co_await run_cmdline(params.as_array()[0].as_object());
}

asio::awaitable<json::Value> Daemon::command_call(const Command &cmd, json::Value params) {
  CommandArgs args = rpc_command_args(cmd, params);
  attach_wallet(cmd, args);
  Commands commands(config_, network_.get(), this);
  co_return co_await commands.call(cmd, std::move(args));
}

void Daemon::attach_wallet(const Command &cmd, CommandArgs &args) {
  if (!cmd.needs_wallet(args.values)) return;
  std::string path;
  for (const char *name : {"wallet", "wallet_path"})
    if (const json::Value *v = args.get(name); v && v->is_string()) path = v->as_string();
  args.wallet = get_wallet(path.empty() ? config_.get_wallet_path() : fs::path(path));
}

asio::awaitable<json::Value> Daemon::run_cmdline(json::Object record) {
  const json::Value *name = record.find("cmd");
  const auto &table = known_commands();
  const auto it = name && name->is_string() ? table.find(name->as_string()) : table.end();
  if (it == table.end()) co_return json::Value(json::Object{{"error", "unknown command"}});
  const Command &cmd = it->second;
  try {
    CommandArgs args = command_args(
        cmd,
        [&record](std::string_view key) {
          const json::Value *v = record.find(key);
          return v ? *v : json::Value();
        },
        record, [this]() { return config_.get_wallet_path().string(); });
    attach_wallet(cmd, args);
    Commands commands(config_, network_.get(), this);
    json::Value result = co_await commands.call(cmd, std::move(args));
    co_return result;
  } catch (const boost::system::system_error &e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return json::Value(json::Object{{"error", std::string(e.what())}});
  } catch (const std::exception &e) {
    co_return json::Value(json::Object{{"error", std::string(e.what())}});
  }
}

// ---- wallets ----

std::shared_ptr<Abstract_Wallet> Daemon::load_wallet(const fs::path &path, const std::optional<std::string> &password,
                                                     bool manual_upgrades) {
  const std::string key = wallet_key(path);
  {
    std::lock_guard guard(wallets_lock_);
    if (auto it = wallets_.find(key); it != wallets_.end()) return it->second;
  }
  if (!fs::exists(path)) return nullptr;
  auto storage = std::make_shared<WalletStorage>(path);
  if (storage->is_encrypted_with_hw_device()) return nullptr;
  if (storage->is_encrypted()) {
    if (!password) return nullptr;
    storage->decrypt(*password);
  }
  auto db = std::make_shared<WalletDB>(storage->read(), manual_upgrades);
  if (db->upgrade_done()) storage->backup_old_version();
  if (const std::string &message = storage->backup_message(); !message.empty()) {
    logger_.info(message);
    const json::Value detach = config_.get("detach");
    if (!(detach.is_bool() && detach.as_bool())) std::fprintf(stderr, "%s\n", message.c_str());
  }
  if (db->requires_split() || db->requires_upgrade() || db->get_action() || db->check_unfinished_multisig())
    return nullptr;
  std::shared_ptr<Abstract_Wallet> wallet = Wallet(db, storage, std::make_shared<WalletConfigAdapter>(config_));
  if (network_) wallet->start_network(std::make_shared<NetworkWalletView>(*network_, config_));
  add_wallet(path, wallet);
  return wallet;
}

Notifier *Daemon::notifier() {
  if (!network_) return nullptr;
  std::lock_guard guard(notifier_lock_);
  if (!notifier_) {
    notifier_ = std::make_shared<Notifier>(*network_);
    notifier_->start();
  }
  return notifier_.get();
}

void Daemon::add_wallet(const fs::path &path, std::shared_ptr<Abstract_Wallet> wallet) {
  // The crash reporter notes the kinds of wallet in use.
  if (const ShellServices services = shell_services(); services.wallet_opened && wallet)
    services.wallet_opened(config_, wallet->wallet_type());
  std::lock_guard guard(wallets_lock_);
  const std::string key = wallet_key(path);
  if (!wallets_.contains(key)) load_order_.push_back(key);
  wallets_[key] = std::move(wallet);
}

std::shared_ptr<Abstract_Wallet> Daemon::first_wallet() {
  std::lock_guard guard(wallets_lock_);
  return load_order_.empty() ? nullptr : wallets_.at(load_order_.front());
}

std::shared_ptr<Abstract_Wallet> Daemon::get_wallet(const fs::path &path) {
  std::lock_guard guard(wallets_lock_);
  const auto it = wallets_.find(wallet_key(path));
  return it == wallets_.end() ? nullptr : it->second;
}

std::map<std::string, std::shared_ptr<Abstract_Wallet>> Daemon::get_wallets() {
  std::lock_guard guard(wallets_lock_);
  return wallets_;
}

bool Daemon::stop_wallet(const fs::path &path) {
  std::shared_ptr<Abstract_Wallet> wallet;
  {
    std::lock_guard guard(wallets_lock_);
    const auto it = wallets_.find(wallet_key(path));
    if (it == wallets_.end()) return false;
    wallet = std::move(it->second);
    std::erase(load_order_, it->first);
    wallets_.erase(it);
  }
  wallet->stop();
  return true;
}

bool Daemon::delete_wallet(const fs::path &path) {
  stop_wallet(path);
  std::error_code ec;
  return fs::remove(path, ec);
}

// ---- running ----

void Daemon::run_daemon() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  running_ = true;
  while (running_ && !g_interrupted) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  running_ = false;
  on_stop();
}

void Daemon::on_stop() {
  if (stopped_) return;
  stopped_ = true;
  for (const auto &[key, wallet] : get_wallets()) {
    try {
      wallet->stop();
    } catch (const std::exception &e) {
      logger_.error("stopping wallet " + key + ": " + e.what());
    }
  }
  {
    std::lock_guard guard(wallets_lock_);
    wallets_.clear();
    load_order_.clear();
  }
  {
    std::lock_guard guard(notifier_lock_);
    if (notifier_) notifier_->stop();
  }
  if (proxy_set_callback_) unregister_callback(proxy_set_callback_);
  if (const ShellServices services = shell_services(); services.network_changed && network_)
    services.network_changed(nullptr);
  if (mn_list_callback_) unregister_callback(mn_list_callback_);
  if (mn_list_) {
    std::future<void> done = asio::co_spawn(event_loop().context(), mn_list_->shutdown(), asio::use_future);
    if (done.wait_for(std::chrono::seconds(6)) != std::future_status::ready)
      logger_.warning("stopping the masternode list timed out");
  }
  if (network_) {
    logger_.info("shutting down network");
    network_->stop();
  }
  if (request_status_callback_) unregister_callback(request_status_callback_);
  if (server_ || pay_server_) {
    logger_.info("stopping taskgroup");
    std::promise<void> closed;
    event_loop().post([&]() {
      if (server_) server_->stop();
      if (pay_server_) pay_server_->stop();
      closed.set_value();
    });
    closed.get_future().wait_for(std::chrono::seconds(2));
  }
  if (lock_) {
    logger_.info("removing lockfile");
    lock_->remove();
  }
  logger_.info("stopped");
}

}  // namespace halvoren
