/*
 * Manages the set of server connections, with at most one Network at a time, recorded in a
 * process-wide pointer. The constructor reads the settings: Tor detection, the preferred block,
 * the default server, certificates and recent servers. start() spawns a task group on the executor
 * that launches the default server, runs the maintenance loop and runs the jobs. stop() and
 * restart() cancel that group under restart_lock_. A server goes from launch() into connecting_,
 * then wait_new_interface() moves it into interfaces_, and on_connection_down() removes it.
 * interface_ is the main session, chosen by switch_to_interface() and re-checked for lag and forks
 * after every tip. interfaces_lock_ guards fields read from other threads.
 */
#include "core/network/network.h"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/foundations/secure_random.h"
#include "core/network/checkpoints.h"
#include "core/network/server_choice.h"
#include "core/network/async_sleep.h"
#include "core/foundations/coroutine_frames.h"

namespace halvoren {

namespace asio = boost::asio;

namespace {

// Guards g_instance. The constructor sets it, and the destructor clears it, as does a constructor
// that fails.
std::mutex g_instance_mutex;
Network *g_instance = nullptr;

// next_server_to_try picks only servers offering this protocol.
const std::set<std::string> kAllowedProtocols{"s"};

// Tor is looked for with a loop of its own: the network's loop may not run yet, and the
// probe takes at most a tenth of a second per candidate.
std::optional<std::string> detect_tor_now(std::optional<std::string> proxy_text, std::vector<uint16_t> ports) {
  // Uses a private io_context run to completion, so the calling thread blocks until the probe
  // ends.
  asio::io_context io;
  auto found = asio::co_spawn(io, detect_tor_proxy(std::move(proxy_text), std::move(ports)), asio::use_future);
  io.run();
  try {
    // Any failure of the probe counts as "no Tor found".
    return found.get();
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

// Equal only when both headers exist and serialise to the same bytes, so two missing headers do
// not match.
bool same_header(const std::optional<BlockHeader> &a, const std::optional<BlockHeader> &b) {
  return a && b && serialize_header(*a) == serialize_header(*b);
}

}  // namespace

Network::Network(NetworkSetup setup)
    : config_(*setup.config),
      registry_(*setup.registry),
      executor_(setup.executor),
      events_(std::move(setup.events)),
      net_(setup.net ? *setup.net : net()),
      default_servers_(setup.default_servers ? std::move(*setup.default_servers) : default_servers(net_)),
      timers_(setup.timers),
      logger_(get_logger("network")),
      retry_(setup.clock),
      random_(seed_or_random(setup.seed)),
      peers_(setup.peers),
      recent_servers_path_(config_.data_dir() / "recent_servers"),
      default_server_("localhost", 1, "s"),
      bhi_lock_(executor_),
      restart_lock_(executor_),
      default_server_changed_(executor_) {
  {
    // A second Network is refused before anything else is set up.
    std::lock_guard guard(g_instance_mutex);
    if (g_instance) throw std::logic_error("a network already exists");
    g_instance = this;
  }
  try {
    if (config_flag(config_, "tor_auto_on", true)) {
      if (auto tor = detect_tor_now(config_text(config_, "proxy"), setup.tor_ports)) {
        logger_.info("Tor proxy detected at " + *tor);
        config_.set_key("proxy", *tor, false);
      }
    }
    const json::Value preferred = config_.get("blockchain_preferred_block");
    const json::Value *height = preferred.is_object() ? preferred.find("height") : nullptr;
    const json::Value *hash = preferred.is_object() ? preferred.find("hash") : nullptr;
    // A missing or malformed preferred block is replaced with height 0 and the genesis hash.
    if (!height || !height->is_int() || !hash || !hash->is_string())
      config_.set_key("blockchain_preferred_block",
                      json::Object{{"height", 0}, {"hash", net_.GENESIS}}, true);
    if (auto text = config_text(config_, "server")) {
      try {
        // If the text does not parse, default_server_ keeps its initial value localhost:1:s.
        default_server_ = ServerAddr::from_str(*text);
      } catch (const ServerAddrError &) {
        logger_.warning("failed to parse server-string; falling back to localhost:1:s.");
      }
    } else {
      const std::vector<ServerAddr> tls = filter_protocol(default_servers_, "s");
      // With no server configured, a random TLS server from the defaults is picked. If there is
      // none, localhost stays.
      if (!tls.empty()) default_server_ = tls[std::uniform_int_distribution<size_t>(0, tls.size() - 1)(random_)];
    }
    ServerCertificatesOptions certs;
    certs.data_dir = config_.data_dir();
    certs.ca_file = setup.ca_file;
    certs.server_fingerprint = config_text(config_, "serverfingerprint");
    certs.retry_delay = timers_.certificate_retry;
    certs.timeout = generic_timeout();
    // Certificate events reach listeners through the same trigger callback as the network's own
    // events.
    certs.on_event = [this](const std::string &event) { trigger(event); };
    certificates_ = std::make_unique<ServerCertificates>(std::move(certs));
    recent_servers_ = read_recent_servers(recent_servers_path_);
    auto_connect_ = config_flag(config_, "auto_connect", true);
    oneserver_ = config_flag(config_, "oneserver", false);
  } catch (...) {
    std::lock_guard guard(g_instance_mutex);
    g_instance = nullptr;
    throw;
  }
}

Network::~Network() {
  std::lock_guard guard(g_instance_mutex);
  // Cleared only when it points at this object.
  if (g_instance == this) g_instance = nullptr;
}

Network *Network::get_instance() {
  std::lock_guard guard(g_instance_mutex);
  return g_instance;
}

bool Network::on_loop_thread() const {
  // False for any executor that is not an io_context executor, and for a thread that is not
  // running the loop.
  const auto *loop = executor_.target<asio::io_context::executor_type>();
  return loop && loop->running_in_this_thread();
}

void Network::refuse_on_loop(const char *what) const {
  // stop() waits for a task on the loop, which could not run while the loop's own thread is
  // blocked waiting for it.
  if (on_loop_thread())
    throw std::logic_error(std::string(what) + " must not be called from network thread");
}

void Network::trigger(const std::string &event, std::vector<std::any> args) {
  if (events_) events_(event, std::move(args));
}

// ---- start and stop ----

void Network::start(std::vector<Job> jobs) {
  // Returns at once; the actual start runs later on the executor.
  asio::co_spawn(executor_, start_on_loop(std::move(jobs)), asio::detached);
  if (peers_) peers_->start();
}

asio::awaitable<void> Network::start_on_loop(std::vector<Job> jobs) {
  // restart_lock_ serialises start, stop, restart and the changes made by set_parameters.
  auto guard = co_await restart_lock_.lock();
  jobs_ = std::move(jobs);
  do_start();
}

void Network::do_start() {
  // Starting while a task group exists does nothing.
  if (taskgroup_) return;
  taskgroup_ = TaskGroup::create(executor_, [this](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception &e) {
      logger_.error(std::string("taskgroup died. ") + e.what());
    }
  });
  // Retry delays from an earlier run are forgotten, so no server is held back.
  retry_.clear();
  set_proxy(deserialize_proxy(config_text(config_, "proxy")));
  {
    std::lock_guard guard(interfaces_lock_);
    oneserver_ = config_flag(config_, "oneserver", false);
    // With oneserver, no servers beyond the main one are wanted, so maintenance launches none.
    num_server_ = oneserver_ ? 0 : NUM_TARGET_CONNECTED_SERVERS;
  }
  launch(default_server());
  spawn(maintain_sessions());
  for (const Job &job : jobs_) spawn(job());
  trigger("network_updated");
}

void Network::stop() {
  refuse_on_loop("stop");
  try {
    // The wait allows one second more than do_stop's join limit. On timeout only a warning is
    // logged, and the peers are still stopped.
    run_from_another_thread(stop_on_loop(true), timers_.stop_wait + std::chrono::seconds(1));
  } catch (const RequestTimedOut &) {
    logger_.warning("stopping the network timed out");
  }
  if (peers_) peers_->stop();
}

asio::awaitable<void> Network::stop_on_loop(bool full_shutdown) {
  auto guard = co_await restart_lock_.lock();
  co_await do_stop(full_shutdown);
}

asio::awaitable<void> Network::do_stop(bool full_shutdown) {
  // Moving the group out first makes spawn() and a second do_stop see no task group.
  std::shared_ptr<TaskGroup> group = std::move(taskgroup_);
  if (!group) co_return;
  // The sessions are asked to close before the group is cancelled, so each one can end its run
  // gracefully.
  for (const auto &iface : established()) iface->close("network stopped");
  group->cancel();
  // The join is bounded by stop_wait; a group that is still running is left behind with a warning.
  if (!co_await group->join(timers_.stop_wait)) logger_.warning("taskgroup did not stop in time");
  logger_.info("taskgroup stopped.");
  {
    std::lock_guard guard(interfaces_lock_);
    interface_.reset();
    interfaces_.clear();
    connecting_.clear();
  }
  set_status("disconnected");
  // A full shutdown skips network_updated; a restart reports it.
  if (!full_shutdown) trigger("network_updated");
}

asio::awaitable<void> Network::restart() {
  auto guard = co_await restart_lock_.lock();
  co_await do_stop(false);
  do_start();
}

void Network::spawn(asio::awaitable<void> task) {
  // Tasks spawned while stopped are dropped.
  if (taskgroup_) taskgroup_->spawn(std::move(task));
}

// ---- settings ----

NetworkParameters Network::get_parameters() const {
  std::lock_guard guard(interfaces_lock_);
  return NetworkParameters{default_server_, proxy_, auto_connect_, oneserver_};
}

asio::awaitable<void> Network::set_parameters(NetworkParameters params) {
  // An invalid proxy discards the whole change, including the other fields.
  if (params.proxy && !is_valid_proxy(*params.proxy)) co_return;
  const std::string server_text = params.server.to_str();
  const json::Value proxy_text = params.proxy ? json::Value(serialize_proxy(*params.proxy)) : json::Value();
  config_.set_key("auto_connect", params.auto_connect, false);
  config_.set_key("oneserver", params.oneserver, false);
  config_.set_key("proxy", proxy_text, false);
  config_.set_key("server", server_text, true);
  // Keys fixed on the command line keep their values: then nothing changes here.
  if (config_text(config_, "server") != server_text || config_.get("proxy") != proxy_text ||
      config_flag(config_, "oneserver", false) != params.oneserver)
    co_return;
  {
    auto guard = co_await restart_lock_.lock();
    const NetworkParameters before = get_parameters();
    {
      std::lock_guard lock(interfaces_lock_);
      auto_connect_ = params.auto_connect;
    }
    // A changed proxy or oneserver setting needs a full restart with the new default server. A
    // changed server only needs a switch. Otherwise lag is re-checked, since auto_connect may just
    // have been turned on.
    if (before.proxy != params.proxy || before.oneserver != params.oneserver) {
      co_await do_stop(false);
      {
        std::lock_guard lock(interfaces_lock_);
        default_server_ = params.server;
      }
      do_start();
    } else if (before.server != params.server) {
      switch_to_interface(params.server);
    } else {
      switch_lagging_interface();
    }
  }
  if (peers_) peers_->parameters_changed();
}

void Network::set_proxy(std::optional<ProxySettings> proxy) {
  // An invalid proxy is replaced by none rather than rejected.
  if (proxy && !is_valid_proxy(*proxy)) {
    logger_.warning("ignoring an invalid proxy setting");
    proxy.reset();
  }
  {
    std::lock_guard guard(interfaces_lock_);
    proxy_ = proxy;
  }
  // Our SOCKS client hands host names to the proxy unresolved: nothing is looked up here
  // while a proxy is set.
  logger_.info("setting proxy " + (proxy ? proxy_log_text(*proxy) : std::string("none")));
  trigger("proxy_set", {proxy});
}

std::optional<ProxySettings> Network::proxy_settings() const {
  std::lock_guard guard(interfaces_lock_);
  return proxy_;
}

std::optional<SocksProxy> Network::proxy() const {
  std::lock_guard guard(interfaces_lock_);
  if (!proxy_) return std::nullopt;
  SocksProxy p;
  // Any mode other than "socks4" is treated as SOCKS5.
  p.mode = proxy_->mode == "socks4" ? SocksProxy::Mode::socks4 : SocksProxy::Mode::socks5;
  p.host = proxy_->host;
  p.port = static_cast<uint16_t>(std::stoi(proxy_->port));
  p.user = proxy_->user;
  p.password = proxy_->password;
  return p;
}

TimeoutColumn Network::timeout_column() const {
  std::lock_guard guard(interfaces_lock_);
  // Example: oneserver with auto_connect off gives the most relaxed column. Any proxy otherwise
  // gives the relaxed one.
  if (oneserver_ && !auto_connect_) return TimeoutColumn::MOST_RELAXED;
  if (proxy_) return TimeoutColumn::RELAXED;
  return TimeoutColumn::NORMAL;
}

int Network::get_network_timeout_seconds(NetworkTimeoutKind kind) const {
  return network_timeout_seconds(kind, timeout_column());
}

std::chrono::milliseconds Network::generic_timeout() const {
  // A value set in timers_ overrides the table lookup.
  if (timers_.generic_timeout) return *timers_.generic_timeout;
  return std::chrono::seconds(get_network_timeout_seconds(NetworkTimeoutKind::Generic));
}

std::chrono::milliseconds Network::urgent_timeout() const {
  if (timers_.urgent_timeout) return *timers_.urgent_timeout;
  return std::chrono::seconds(get_network_timeout_seconds(NetworkTimeoutKind::Urgent));
}

// ---- state read by others ----

bool Network::is_connected() const {
  std::lock_guard guard(interfaces_lock_);
  return interface_ && interface_->ready();
}

// Read from the status string, so only set_status decides it.
bool Network::is_connecting() const { return connection_status() == "connecting"; }

std::string Network::connection_status() const {
  std::lock_guard guard(interfaces_lock_);
  return status_;
}

void Network::set_status(const std::string &status) {
  {
    std::lock_guard guard(interfaces_lock_);
    status_ = status;
  }
  notify("status");
}

std::vector<ServerAddr> Network::get_interfaces() const {
  std::lock_guard guard(interfaces_lock_);
  std::vector<ServerAddr> out;
  for (const auto &[server, iface] : interfaces_) out.push_back(server);
  return out;
}

std::optional<ServerAddr> Network::main_server() const {
  std::lock_guard guard(interfaces_lock_);
  if (!interface_) return std::nullopt;
  return interface_->server();
}

ServerAddr Network::default_server() const {
  std::lock_guard guard(interfaces_lock_);
  return default_server_;
}

std::string Network::banner() const {
  std::lock_guard guard(interfaces_lock_);
  return banner_;
}

std::string Network::get_donation_address() const {
  std::lock_guard guard(interfaces_lock_);
  // Empty while there is no main session.
  return interface_ ? donation_address_ : std::string();
}

std::optional<int64_t> Network::relay_fee() const {
  std::lock_guard guard(interfaces_lock_);
  return relay_fee_;
}

bool Network::has_internet_connection() const {
  std::lock_guard guard(interfaces_lock_);
  return has_internet_;
}

std::vector<ServerAddr> Network::recent_servers() const {
  std::lock_guard guard(recent_servers_lock_);
  return recent_servers_;
}

ServerMap Network::get_servers() const {
  std::lock_guard guard(recent_servers_lock_);
  // The noonion flag is passed through to the merge.
  return merge_servers(server_peers_, default_servers_, recent_servers_, config_flag(config_, "noonion", false));
}

PreferredBlock Network::preferred_block() const {
  const json::Value v = config_.get("blockchain_preferred_block");
  PreferredBlock out{0, net_.GENESIS};
  if (v.is_object()) {
    const json::Value *h = v.find("height");
    const json::Value *hash = v.find("hash");
    if (h && h->is_int() && hash && hash->is_string()) {
      // The height is clamped to 0..INT_MAX before narrowing, so out-of-range numbers in the
      // config cannot wrap around.
      out.height = static_cast<int>(std::clamp<int64_t>(h->as_int(), 0, std::numeric_limits<int>::max()));
      out.hash = hash->as_string();
    }
  }
  return out;
}

std::shared_ptr<Blockchain> Network::blockchain() const {
  std::lock_guard guard(interfaces_lock_);
  // Remembers the main session's chain in the mutable followed_chain_ and keeps it after the main
  // session is gone. The best chain is used only before any chain was followed.
  if (interface_ && interface_->blockchain()) followed_chain_ = interface_->blockchain();
  return followed_chain_ ? followed_chain_ : registry_.get_best_chain();
}

std::map<std::string, std::vector<ServerAddr>> Network::get_blockchains() const {
  std::map<std::string, std::vector<ServerAddr>> out;
  for (const auto &iface : established())
    if (auto chain = iface->blockchain()) out[chain->get_id()].push_back(iface->server());
  return out;
}

int Network::get_local_height() const { return blockchain()->height(); }

int Network::get_server_height() const {
  std::lock_guard guard(interfaces_lock_);
  return interface_ ? interface_->tip() : 0;
}

std::shared_ptr<Interface> Network::interface_for(const ServerAddr &server) const {
  std::lock_guard guard(interfaces_lock_);
  auto it = interfaces_.find(server);
  return it == interfaces_.end() ? nullptr : it->second;
}

// Returns a copy, so callers can use the sessions without holding the lock.
std::vector<std::shared_ptr<Interface>> Network::established() const {
  std::lock_guard guard(interfaces_lock_);
  std::vector<std::shared_ptr<Interface>> out;
  for (const auto &[server, iface] : interfaces_) out.push_back(iface);
  return out;
}

// ---- events ----

std::any Network::get_status_value(const std::string &key) {
  if (key == "banner") return banner();
  if (key == "fee") return config_.fee_estimates_json();
  if (key == "fee_histogram") return config_.mempool_fees_json();
  if (key == "servers") return get_servers();
  // An unknown key is a programming error.
  throw std::logic_error("unexpected trigger key " + key);
}

void Network::notify(const std::string &key) {
  // "status" carries no value. Every other key sends the value from get_status_value.
  if (key == "status") trigger("status");
  else trigger(key, {get_status_value(key)});
}

// ---- sessions ----

void Network::launch(const ServerAddr &server) {
  {
    std::lock_guard guard(interfaces_lock_);
    // Ignored while stopped and for a server that is already connected or connecting. The check
    // and the insert are done under one lock.
    if (!taskgroup_ || interfaces_.contains(server) || connecting_.contains(server)) return;
    connecting_.insert(server);
  }
  // Only the default server sets the status to "connecting".
  if (server == default_server()) {
    logger_.info("connecting to " + server.to_str() + " as new interface");
    set_status("connecting");
  }
  // Records the attempt, so can_retry delays the next try at this server.
  retry_.attempt(server);
  auto iface = std::make_shared<Interface>(*this, server, timers_.interface);
  // Two tasks per server: run_interface runs the connection, and wait_new_interface admits it once
  // ready.
  spawn(run_interface(iface));
  spawn(wait_new_interface(iface));
}

asio::awaitable<void> Network::run_interface(std::shared_ptr<Interface> iface) { co_await iface->run(); }

asio::awaitable<void> Network::wait_new_interface(std::shared_ptr<Interface> iface) {
  const ServerAddr server = iface->server();
  bool ready = false;
  try {
    ready = co_await iface->wait_ready(generic_timeout());
  } catch (...) {
    std::lock_guard guard(interfaces_lock_);
    connecting_.erase(server);
    throw;
  }
  if (!ready) {
    logger_.info("couldn't launch iface " + server.to_str() + " -- " +
                 (iface->disconnected() ? "the connection ended" : "timed out"));
    {
      std::lock_guard guard(interfaces_lock_);
      connecting_.erase(server);
    }
    // A session that missed its timeout is closed here; its run() then reports it down.
    iface->close("couldn't launch");
    co_return;
  }
  {
    std::lock_guard guard(interfaces_lock_);
    connecting_.erase(server);
    interfaces_[server] = iface;
    has_internet_ = true;
  }
  // The default server becomes the main one as soon as it is ready.
  if (server == default_server()) switch_to_interface(server);
  add_recent_server(server);
  // Its first tip was processed before it joined the sessions: look at it now.
  switch_lagging_interface();
  switch_unwanted_fork_interface();
  trigger("network_updated");
}

void Network::on_connection_down(Interface &iface) {
  bool down = false;
  {
    std::lock_guard guard(interfaces_lock_);
    // Only the main session or a default server that never came up changes the status.
    const bool was_main = interface_.get() == &iface;
    if (was_main) interface_.reset();
    // A default server that never came up must not leave the status at "connecting":
    // the maintenance would wait for it for ever.
    down = was_main || (!interface_ && iface.server() == default_server_ && status_ != "connected");
    auto it = interfaces_.find(iface.server());
    // Erased only when the map still holds this very object, because switch_to_interface may
    // already have launched a new Interface under the same address.
    if (it != interfaces_.end() && it->second.get() == &iface) interfaces_.erase(it);
  }
  if (down) set_status("disconnected");
  trigger("network_updated");
}

void Network::close_interface(const std::shared_ptr<Interface> &iface) {
  {
    std::lock_guard guard(interfaces_lock_);
    auto it = interfaces_.find(iface->server());
    // Removed from interfaces_ at once, but interface_ is left for on_connection_down to clear.
    if (it != interfaces_.end() && it->second == iface) interfaces_.erase(it);
  }
  // A main interface stays the main one until its session is gone (on_connection_down).
  iface->close("closed by the network");
}

bool Network::is_main_server(const Interface &iface) const {
  std::lock_guard guard(interfaces_lock_);
  // Before any main session exists, the default server's session counts as main.
  return interface_.get() == &iface || (!interface_ && iface.server() == default_server_);
}

bool Network::accepts_bucket(const Interface &iface) {
  std::vector<std::string> others;
  bool is_main;
  {
    std::lock_guard guard(interfaces_lock_);
    is_main = interface_.get() == &iface;
    for (const auto &[server, other] : interfaces_)
      if (other.get() != &iface) others.push_back(other->bucket_based_on_ipaddress());
  }
  return passes_bucket_rule(iface.bucket_based_on_ipaddress(), is_main, others);
}

std::optional<ServerAddr> Network::next_server_to_try() {
  std::set<ServerAddr> connected;
  {
    std::lock_guard guard(interfaces_lock_);
    for (const auto &[server, iface] : interfaces_) connected.insert(server);
    // Servers still connecting count as taken, so none is launched twice.
    connected.insert(connecting_.begin(), connecting_.end());
  }
  const auto can_retry = [this](const ServerAddr &s) {
    return retry_.can_retry(s, timers_.retry_initial, timers_.retry_max);
  };
  return halvoren::next_server_to_try(recent_servers(), get_servers(), connected, kAllowedProtocols, can_retry, random_);
}

asio::awaitable<void> Network::maintain_sessions() {
  for (;;) {
    maintenance_round();
    co_await sleep_for(timers_.maintenance);
  }
}

// Each round fills up the wanted number of sessions, drops sessions that break the bucket rule,
// recovers a main session and asks for a fee histogram when one is due.
void Network::maintenance_round() {
  size_t have, wanted;
  {
    std::lock_guard guard(interfaces_lock_);
    have = interfaces_.size() + connecting_.size();
    wanted = num_server_;
  }
  // Example: with 10 wanted, 7 established and 1 connecting, up to 2 servers are launched; the
  // loop stops early when no candidate is left.
  for (; have < wanted; ++have) {
    std::optional<ServerAddr> server = next_server_to_try();
    if (!server) break;
    launch(*server);
  }

  std::vector<std::shared_ptr<Interface>> sessions = established();
  // Shuffled so the session dropped from a crowded bucket is a random one, not always the same.
  std::shuffle(sessions.begin(), sessions.end(), random_);
  for (const auto &iface : sessions)
    if (!accepts_bucket(*iface)) {
      logger_.info("disconnecting from " + iface->server().to_str() +
                   ". too many connected servers already in bucket " + iface->bucket_based_on_ipaddress());
      close_interface(iface);
    }

  if (!is_connected()) {
    bool auto_connect;
    {
      std::lock_guard guard(interfaces_lock_);
      auto_connect = auto_connect_;
    }
    // Without a main session, an established server other than the default is preferred, because
    // it is already up.
    if (auto_connect && !is_connecting()) {
      std::vector<ServerAddr> others;
      for (const auto &iface : established())
        if (iface->server() != default_server()) others.push_back(iface->server());
      if (!others.empty()) switch_to_interface(others[std::uniform_int_distribution<size_t>(0, others.size() - 1)(random_)]);
    }
    // Otherwise the default server is tried again, on the urgent retry schedule.
    if (!is_connected() && !is_connecting() &&
        retry_.can_retry(default_server(), timers_.urgent_retry_initial, timers_.urgent_retry_max))
      switch_to_interface(default_server());
  }

  if (is_connected() && config_.is_fee_estimates_update_required()) {
    std::shared_ptr<Interface> main;
    {
      std::lock_guard guard(interfaces_lock_);
      main = interface_;
    }
    // Marked as requested before spawning, so the next round does not ask again.
    config_.requested_fee_estimates();
    spawn(request_fee_histogram(main));
  }
}

void Network::add_recent_server(const ServerAddr &server) {
  std::vector<ServerAddr> copy;
  {
    std::lock_guard guard(recent_servers_lock_);
    // The server moves to the front, with no duplicate, and the list is cut to NUM_RECENT_SERVERS.
    // The file is written outside the lock from a copy.
    std::erase(recent_servers_, server);
    recent_servers_.insert(recent_servers_.begin(), server);
    if (recent_servers_.size() > NUM_RECENT_SERVERS)
      recent_servers_.erase(recent_servers_.begin() + NUM_RECENT_SERVERS, recent_servers_.end());
    copy = recent_servers_;
  }
  save_recent_servers(recent_servers_path_, copy);
  retry_.success(server);
}

// ---- the main server ----

void Network::switch_to_interface(const ServerAddr &server) {
  std::shared_ptr<Interface> old;
  {
    std::lock_guard guard(interfaces_lock_);
    // default_server_ changes even when no session exists yet, so wait_new_interface promotes the
    // server once it is ready.
    default_server_ = server;
    old = interface_;
  }
  if (old && old->server() != server) {
    close_interface(old);
    size_t count;
    {
      std::lock_guard guard(interfaces_lock_);
      count = interfaces_.size();
    }
    // The old main session is launched again as an ordinary session while there is room, so its
    // server is not lost.
    if (count <= num_server_) launch(old->server());
  }
  std::shared_ptr<Interface> iface = interface_for(server);
  // With no session for the server, the main slot is emptied and a connection is launched; its
  // readiness then completes the switch.
  if (!iface) {
    {
      std::lock_guard guard(interfaces_lock_);
      interface_.reset();
    }
    launch(server);
    return;
  }
  const std::shared_ptr<Blockchain> before = blockchain();
  {
    std::lock_guard guard(interfaces_lock_);
    // Switching to the session that is already main does nothing more.
    if (interface_ == iface) return;
    interface_ = iface;
  }
  logger_.info("switching to " + server.to_str());
  request_server_info(iface);
  trigger("default_server_changed");
  default_server_changed_.pulse();
  set_status("connected");
  trigger("network_updated");
  // Compared with the chain from before the switch, to tell listeners when the followed chain
  // changed.
  if (blockchain() != before) trigger("blockchain_updated");
}

std::shared_ptr<Interface> Network::main_interface() const {
  std::lock_guard guard(interfaces_lock_);
  return interface_;
}

asio::awaitable<bool> Network::wait_default_server_changed(std::chrono::steady_clock::duration timeout) {
  co_return co_await default_server_changed_.wait(timeout);
}

void Network::switch_to_random_of(std::vector<std::shared_ptr<Interface>> candidates) {
  if (candidates.empty()) return;
  const auto &choice = candidates[std::uniform_int_distribution<size_t>(0, candidates.size() - 1)(random_)];
  switch_to_interface(choice->server());
}

void Network::on_tip_processed(Interface &) {
  switch_lagging_interface();
  switch_unwanted_fork_interface();
  trigger("network_updated");
}

void Network::switch_lagging_interface() {
  std::shared_ptr<Interface> main;
  {
    std::lock_guard guard(interfaces_lock_);
    if (!auto_connect_ || !interface_) return;
    main = interface_;
  }
  const std::shared_ptr<Blockchain> chain = blockchain();
  const int local = chain->height();
  if (!main->tip_header()) {
    logger_.info("no height for main interface");
  } else if (local > main->tip() + 1) {
    logger_.info(default_server().to_str() + " is lagging (" + std::to_string(main->tip()) + " vs " +
                 std::to_string(local) + ")");
  } else {
    return;
  }
  const std::optional<BlockHeader> tip = chain->header_at_tip();
  std::vector<std::shared_ptr<Interface>> candidates;
  for (const auto &iface : established())
    if (iface != main && same_header(iface->tip_header(), tip)) candidates.push_back(iface);
  switch_to_random_of(std::move(candidates));
}

void Network::switch_unwanted_fork_interface() {
  std::shared_ptr<Interface> main;
  {
    std::lock_guard guard(interfaces_lock_);
    if (!auto_connect_ || !interface_) return;
    main = interface_;
  }
  const PreferredBlock preferred = preferred_block();
  // Height 0 means no fork is preferred.
  if (preferred.height == 0) return;
  // Ranks: first the chains containing the preferred block, then the best chain. The main session
  // stays if it is on the first rank that has any session; otherwise a random session from that
  // rank becomes main.
  std::vector<std::shared_ptr<Blockchain>> ranks = registry_.get_chains_that_contain_header(preferred.height, preferred.hash);
  ranks.push_back(registry_.get_best_chain());
  const std::vector<std::shared_ptr<Interface>> sessions = established();
  for (size_t rank = 0; rank < ranks.size(); ++rank) {
    if (main->blockchain() == ranks[rank]) return;
    std::vector<std::shared_ptr<Interface>> on_chain;
    for (const auto &iface : sessions)
      if (iface->blockchain() == ranks[rank]) on_chain.push_back(iface);
    if (!on_chain.empty()) {
      logger_.info("switching to (more) preferred fork (rank " + std::to_string(rank) + ")");
      switch_to_random_of(std::move(on_chain));
      return;
    }
  }
  logger_.info("tried to switch to (more) preferred fork but no interfaces are on any");
}

void Network::set_preferred_chain(const std::shared_ptr<Blockchain> &chain) {
  json::Object preferred;
  if (chain) {
    // Pins the chain's highest forkpoint and its hash. A null chain resets the preference to
    // genesis.
    const int height = chain->get_max_forkpoint();
    preferred = json::Object{{"height", height}, {"hash", chain->get_hash(height)}};
  } else {
    preferred = json::Object{{"height", 0}, {"hash", net_.GENESIS}};
  }
  config_.set_key("blockchain_preferred_block", std::move(preferred), true);
}

asio::awaitable<void> Network::follow_chain_given_id(std::string chain_id) {
  std::shared_ptr<Blockchain> chain = registry_.get(chain_id);
  if (!chain) throw HalvorenError("blockchain " + chain_id + " not found");
  set_preferred_chain(chain);
  std::vector<ServerAddr> on_chain;
  for (const auto &iface : established())
    if (iface->blockchain() == chain) on_chain.push_back(iface->server());
  // With no session on the chain, only the preference is saved.
  if (on_chain.empty()) co_return;
  NetworkParameters params = get_parameters();
  params.server = on_chain[std::uniform_int_distribution<size_t>(0, on_chain.size() - 1)(random_)];
  co_await set_parameters(std::move(params));
}

asio::awaitable<void> Network::follow_chain_given_server(ServerAddr server) {
  std::shared_ptr<Interface> iface = interface_for(server);
  if (!iface) co_return;
  set_preferred_chain(iface->blockchain());
  NetworkParameters params = get_parameters();
  params.server = server;
  co_await set_parameters(std::move(params));
}

// ---- fee estimates ----

FeeEstimates Network::get_fee_estimates() const {
  std::vector<FeeEstimates> all;
  FeeEstimates main;
  bool auto_connect;
  {
    std::lock_guard guard(interfaces_lock_);
    auto_connect = auto_connect_;
    if (interface_) main = FeeEstimates(interface_->fee_estimates_eta().begin(), interface_->fee_estimates_eta().end());
  }
  for (const auto &iface : established())
    all.emplace_back(iface->fee_estimates_eta().begin(), iface->fee_estimates_eta().end());
  // Estimates from every session are combined; the main session's are passed separately, along
  // with auto_connect.
  return combine_fee_estimates(all, auto_connect, main);
}

void Network::update_fee_estimates() {
  const FeeEstimates estimates = get_fee_estimates();
  // Each target's combined value is written into the config, and then listeners are told.
  for (const auto &[target, fee] : estimates) config_.update_fee_estimates(target, fee);
  logger_.info("fee_estimates " + json::dump(config_.fee_estimates_json(), {.compact = true}));
  notify("fee");
}

void Network::on_fee_estimates(Interface &) { update_fee_estimates(); }

void Network::export_checkpoints(const std::filesystem::path &path) const {
  halvoren::export_checkpoints(*registry_.get_best_chain(), path);
}

}  // namespace halvoren
