/*
 * Runs the peer network as a single process-wide instance. It finds peers through DNS-over-HTTPS
 * seeds and getaddr, keeps up to max_peers_ connections, gathers sporks, stores instant locks and
 * mixing queue announcements, and requests masternode-list diffs. start, stop and parameter
 * changes run on the network loop under restart_lock_, which creates or cancels the TaskGroup
 * holding the maintenance, spork and activity tasks. A peer moves from connecting_ to peers_ under
 * peers_lock_, while found_peers_ is guarded by found_lock_ and the static peer list by
 * settings_lock_. Peers report back through callbacks such as connection_down, found_peers and
 * on_islock.
 */
#include "core/p2p/zuno_net.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/foundations/coroutine_frames.h"
#include "core/foundations/hash.h"
#include "core/foundations/secure_random.h"
#include "core/network/async_sleep.h"
#include "core/network/await_outcome.h"
#include "core/network/network.h"
#include "core/p2p/dns_over_https.h"
#include "core/p2p/zuno_peer_text.h"
#include "platform/bls/bls12381.h"

namespace halvoren {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// g_instance records the one live ZunoNet. The constructor refuses a second one, and the
// destructor clears the slot only if it still points at this object.
std::mutex g_instance_mutex;
ZunoNet *g_instance = nullptr;

// A monotonic tick count, used only to notice that something changed, never as a duration.
int64_t steady_ticks() { return Clock::now().time_since_epoch().count(); }

std::string bool_text(bool b) { return b ? "true" : "false"; }

template <class Container>
auto random_element(const Container &items, std::mt19937_64 &random) {
  // The container must not be empty: size() - 1 would wrap around. Both callers check this first.
  std::uniform_int_distribution<size_t> pick(0, items.size() - 1);
  return *std::next(items.begin(), static_cast<std::ptrdiff_t>(pick(random)));
}

}  // namespace

// A missing network throws inside the initializer list, before any member that reads network_ is
// built. Missing params fall back to those derived from the network and config.
ZunoNet::ZunoNet(ZunoNetSetup setup)
    : network_(setup.network ? *setup.network : throw std::logic_error("the peer network needs the network")),
      config_(network_.config()),
      executor_(network_.executor()),
      events_(std::move(setup.events)),
      masternodes_(setup.masternodes),
      params_(setup.params ? *setup.params : zuno_net_params(halvoren::net(), network_.config())),
      timers_(std::move(setup.timers)),
      worker_(std::move(setup.worker)),
      logger_(get_logger("zuno_net", 'Z')),
      random_(seed_or_random(setup.seed)),
      cmd_zuno_peers_(setup.cmd_zuno_peers),
      banlist_(network_.config().data_dir() / "zuno_net" / "banlist.gz"),
      restart_lock_(network_.executor()) {
  {
    std::lock_guard guard(g_instance_mutex);
    if (g_instance) throw std::logic_error("a peer network exists already");
    g_instance = this;
  }
  const json::Value max = config_.get("zuno_max_peers");
  // A stored zuno_max_peers is clamped to -1000..1000, a wider range than set_max_peers allows.
  // Wherever max_peers_ is used as a target, a negative value acts as zero.
  if (max.is_int()) max_peers_ = static_cast<int>(std::clamp<int64_t>(max.as_int(), -1000, 1000));
  apply_settings(read_settings());
}

ZunoNet::~ZunoNet() {
  std::lock_guard guard(g_instance_mutex);
  if (g_instance == this) g_instance = nullptr;
}

ZunoNet *ZunoNet::get_instance() {
  std::lock_guard guard(g_instance_mutex);
  return g_instance;
}

bool ZunoNet::on_loop_thread() const {
  // Only an io_context executor can be recognized; any other kind of executor counts as off the
  // loop.
  const auto *loop = executor_.target<asio::io_context::executor_type>();
  return loop && loop->running_in_this_thread();
}

void ZunoNet::refuse_on_loop() const {
  if (on_loop_thread()) throw std::logic_error("must not be called from network thread");
}

void ZunoNet::trigger(const std::string &event, std::vector<std::any> args) {
  if (events_) events_(event, std::move(args));
}

int64_t ZunoNet::now_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- settings ----

ZunoNet::Settings ZunoNet::read_settings() const {
  Settings s;
  s.run_zuno_net = config_flag(config_, "run_zuno_net", true);
  // Peers given on the command line force static-peer mode whatever the config flag says.
  s.use_static_peers = cmd_zuno_peers_ || config_flag(config_, "zuno_use_static_peers", false);
  const json::Value peers = config_.get("zuno_peers");
  // Entries that are not strings, or are empty, are skipped.
  if (peers.is_array())
    for (const json::Value &p : peers.as_array())
      if (p.is_string() && !p.as_string().empty()) s.zuno_peers.push_back(p.as_string());
  return s;
}

void ZunoNet::apply_settings(const Settings &settings) {
  run_zuno_net_ = settings.run_zuno_net;
  use_static_peers_ = settings.use_static_peers;
  // Only the peer list is written under settings_lock_; the two flags are set before the lock is
  // taken.
  std::lock_guard guard(settings_lock_);
  zuno_peers_ = settings.zuno_peers;
}

void ZunoNet::set_max_peers(int count) {
  // The value is clamped to MIN_PEERS_LIMIT..MAX_PEERS_LIMIT and written back to the config.
  const int clamped = std::clamp(count, MIN_PEERS_LIMIT, MAX_PEERS_LIMIT);
  max_peers_ = clamped;
  config_.set_key("zuno_max_peers", json::Value(static_cast<int64_t>(clamped)), true);
}

std::vector<std::string> ZunoNet::static_peers() const {
  std::lock_guard guard(settings_lock_);
  std::vector<std::string> out;
  // Entries pass through with_default_port, and queue_peers and connection_down compare these
  // forms with peer texts.
  for (const std::string &p : zuno_peers_) out.push_back(with_default_port(p, params_.default_port));
  return out;
}

std::string ZunoNet::zuno_peers_as_str() const {
  std::lock_guard guard(settings_lock_);
  std::string out;
  for (const std::string &p : zuno_peers_) out += (out.empty() ? "" : ", ") + p;
  return out;
}

size_t ZunoNet::peers_total() const {
  std::lock_guard guard(peers_lock_);
  // Ready and still-connecting peers both count, so targets also limit connections still in
  // flight.
  return peers_.size() + connecting_.size();
}

std::vector<ZunoPeerInfo> ZunoNet::peers_info() const {
  std::vector<std::shared_ptr<ZunoPeer>> peers;
  {
    std::lock_guard guard(peers_lock_);
    // Shared pointers are copied under the lock and queried after it is released, so the per-peer
    // accessors never run under peers_lock_.
    for (const auto &[text, peer] : peers_) peers.push_back(peer);
  }
  std::vector<ZunoPeerInfo> out;
  for (const std::shared_ptr<ZunoPeer> &peer : peers) {
    ZunoPeerInfo info;
    info.peer = peer->peer();
    // The version message is set once, before the peer is registered.
    if (const std::optional<ZunoVersionMsg> &v = peer->version()) {
      info.user_agent = v->user_agent;
      info.version = v->version;
      info.start_height = v->start_height;
    }
    info.ping_ms = peer->ping_time();
    info.read_bytes = peer->read_bytes();
    info.write_bytes = peer->write_bytes();
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<std::string> ZunoNet::found_peers() const {
  std::lock_guard guard(found_lock_);
  return {found_peers_.begin(), found_peers_.end()};
}

std::string ZunoNet::status_icon() const {
  if (!run_zuno_net_) return "zuno_net_off.png";
  size_t connected = 0;
  {
    std::lock_guard guard(peers_lock_);
    connected = peers_.size();
  }
  // The level is measured against MAX_PEERS_LIMIT, not max_peers_. With a limit of 8, three peers
  // give 0.375 and "zuno_net_2.png".
  const double share = static_cast<double>(connected) / MAX_PEERS_LIMIT;
  if (connected == 0) return "zuno_net_0.png";
  if (share <= 0.25) return "zuno_net_1.png";
  if (share <= 0.5) return "zuno_net_2.png";
  if (share <= 0.75) return "zuno_net_3.png";
  return "zuno_net_4.png";
}

// ---- start, stop, re-configuration ----

void ZunoNet::start() { asio::co_spawn(executor_, start_on_loop(), asio::detached); }

// start only posts this to the loop and returns at once; restart_lock_ orders it against stop and
// set_parameters.
asio::awaitable<void> ZunoNet::start_on_loop() {
  auto guard = co_await restart_lock_.lock();
  do_start();
}

void ZunoNet::do_start() {
  apply_settings(read_settings());
  // Nothing happens when the network is disabled, or when a group already runs, so a second start
  // has no effect.
  if (!run_zuno_net_ || group_) return;
  group_ = TaskGroup::create(executor_, [this](std::exception_ptr error) {
    logger_.error("zuno net task died: " + error_text(error));
  });
  // Leftovers from a previous run are cleared. The proxy is recorded here so that set_parameters
  // can later tell whether it changed.
  queue_.clear();
  proxy_ = network_.proxy();
  logger_.info("starting Zuno network");
  disconnected_static_.clear();
  group_->spawn(maintain_peers());
  group_->spawn(gather_sporks());
  group_->spawn(monitor_activity());
  // running_ is set only after the three tasks are spawned.
  running_ = true;
  trigger("zuno-net-updated", {std::string("enabled")});
}

void ZunoNet::stop() {
  refuse_on_loop();
  try {
    // Blocks the calling thread until the loop has stopped, allowing one second beyond the join
    // wait; this is why stop refuses to run on the loop it waits for.
    run_from_another_thread(stop_on_loop(true), timers_.stop_wait + std::chrono::seconds(1));
  } catch (const RequestTimedOut &) {
    logger_.warning("stopping the Zuno network timed out");
  }
}

asio::awaitable<void> ZunoNet::stop_on_loop(bool full_shutdown) {
  auto guard = co_await restart_lock_.lock();
  co_await do_stop(full_shutdown);
}

asio::awaitable<void> ZunoNet::do_stop(bool full_shutdown) {
  // group_ is moved out first. A second stop then finds nothing to do, and maintain_peers sees
  // group_ empty and ends.
  std::shared_ptr<TaskGroup> group = std::move(group_);
  if (!group) co_return;
  logger_.info("stopping Zuno network");
  running_ = false;
  group->cancel();
  // Peers are dropped after the wait even if some tasks did not finish in time.
  if (!co_await group->join(timers_.stop_wait)) logger_.warning("stopping the Zuno network: tasks did not end in time");
  {
    std::lock_guard guard(peers_lock_);
    peers_.clear();
    connecting_.clear();
  }
  queue_.clear();
  // A full shutdown emits no "disabled" event.
  if (!full_shutdown) trigger("zuno-net-updated", {std::string("disabled")});
}

void ZunoNet::parameters_changed() { asio::co_spawn(executor_, set_parameters(), asio::detached); }

asio::awaitable<void> ZunoNet::set_parameters() {
  auto guard = co_await restart_lock_.lock();
  Settings wanted = read_settings();
  Settings current;
  current.run_zuno_net = run_zuno_net_;
  current.use_static_peers = use_static_peers_;
  {
    std::lock_guard lock(settings_lock_);
    current.zuno_peers = zuno_peers_;
  }
  // When peers come from the command line, config edits to zuno_peers are ignored.
  if (cmd_zuno_peers_) wanted.zuno_peers = current.zuno_peers;
  const std::optional<SocksProxy> proxy = network_.proxy();
  // Every proxy field is compared, so a changed password also counts as a change.
  const bool proxy_changed = proxy.has_value() != proxy_.has_value() ||
                             (proxy && (proxy->mode != proxy_->mode || proxy->host != proxy_->host || proxy->port != proxy_->port ||
                                        proxy->user != proxy_->user || proxy->password != proxy_->password));
  // Any difference restarts the network. do_stop and do_start are called directly because
  // restart_lock_ is already held.
  if (!(wanted == current) || proxy_changed) {
    co_await do_stop(false);
    apply_settings(wanted);
    do_start();
  }
}

// ---- peer maintenance ----

asio::awaitable<void> ZunoNet::maintain_peers() {
  // The group is captured so that a task from an old run can see that a newer group replaced it,
  // and stop.
  const std::shared_ptr<TaskGroup> group = group_;
  while (true) {
    std::exception_ptr error = co_await outcome(maintenance_round());
    if (error) {
      // A cancellation ends the loop only when this group is no longer current or was cancelled.
      // Otherwise it just moves on to the next round, and other errors are logged before the loop
      // continues.
      if (is_cancellation(error) && (!group_ || group_ != group || group->cancelled())) co_return;
      if (!is_cancellation(error)) logger_.info("peer maintenance: " + error_text(error));
    }
    std::exception_ptr slept = co_await outcome(sleep_for(timers_.maintenance));
    if (slept && (!group_ || group_ != group || group->cancelled())) co_return;
  }
}

asio::awaitable<void> ZunoNet::maintenance_round() {
  // Discovery is skipped in static mode, because only the configured peers are used then.
  if (!use_static_peers_) co_await find_peers();
  co_await queue_peers();
  while (!queue_.empty()) {
    const std::string peer = queue_.front();
    queue_.pop_front();
    // Each queued peer gets its own connection task, so one slow connection does not hold up the
    // round.
    if (group_) group_->spawn(run_new_peer(peer));
  }
  co_await take_down_excess();
}

asio::awaitable<void> ZunoNet::find_peers() {
  std::set<std::string> candidates;
  {
    std::lock_guard guard(peers_lock_);
    for (const auto &[text, peer] : peers_) candidates.insert(text);
    candidates.insert(connecting_.begin(), connecting_.end());
  }
  {
    std::lock_guard guard(found_lock_);
    candidates.insert(found_peers_.begin(), found_peers_.end());
  }
  // Banned peers do not count as candidates, so they cannot suppress discovery.
  std::erase_if(candidates, [this](const std::string &p) { return is_banned(p); });
  // The seeds are asked again only after a pause, also when they answered: meanwhile
  // the peers we have are asked for more.
  if (candidates.size() < MIN_PEERS_LIMIT && Clock::now() >= next_seed_round_) {
    co_await resolve_seeds();
    co_return;
  }
  // Enough peers are already known, so no getaddr is needed this round.
  if (candidates.size() >= static_cast<size_t>(std::max(max_peers_.load(), 0))) co_return;
  // Never wait here for a connected peer: this round is what would connect one.
  const std::shared_ptr<ZunoPeer> peer = random_connected_peer();
  // A peer already asked, or one still active within getaddr_idle, is skipped; the flag is set
  // before sending so it is asked at most once.
  if (!peer || peer->getaddr_done || peer->is_active(timers_.getaddr_idle)) co_return;
  peer->getaddr_done = true;
  co_await send_to(peer, "getaddr");
}

asio::awaitable<void> ZunoNet::resolve_seeds() {
  // Seeds are tried in order, and the first that returns any address ends the round.
  for (const std::string &seed : params_.dns_seeds) {
    const std::vector<std::string> addresses = co_await resolve_dns_over_https(seed);
    if (addresses.empty()) continue;
    {
      std::lock_guard guard(found_lock_);
      for (const std::string &address : addresses) {
        if (found_peers_.size() >= MAX_FOUND_PEERS) break;
        // An address containing ':' is IPv6 and is bracketed before the port is added: a:b gives
        // [a:b]:port.
        const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
        found_peers_.insert(host + ":" + std::to_string(params_.default_port));
      }
    }
    seed_backoff_ = std::chrono::milliseconds(0);
    next_seed_round_ = Clock::now() + timers_.doh_backoff;
    co_return;
  }
  // When every seed fails, the wait doubles from doh_backoff up to doh_backoff_max. A base of 30 s
  // with a 120 s cap gives 30, 60, 120, 120.
  seed_backoff_ = seed_backoff_.count() == 0 ? timers_.doh_backoff : std::min(seed_backoff_ * 2, timers_.doh_backoff_max);
  next_seed_round_ = Clock::now() + seed_backoff_;
}

asio::awaitable<void> ZunoNet::queue_peers() {
  // A negative max_peers_ gives a target of zero.
  const auto target = static_cast<size_t>(std::max(max_peers_.load(), 0));
  if (use_static_peers_) {
    const auto now = Clock::now();
    for (const std::string &peer : static_peers()) {
      if (peers_total() >= target) break;
      {
        std::lock_guard guard(peers_lock_);
        if (peers_.count(peer) || connecting_.count(peer)) continue;
      }
      // A static peer that went down is retried only once static_retry has passed since it
      // disconnected.
      if (auto it = disconnected_static_.find(peer); it != disconnected_static_.end()) {
        if (now - it->second < timers_.static_retry) continue;
        disconnected_static_.erase(it);
      }
      start_peer(peer);
    }
    co_return;
  }
  while (peers_total() < target) {
    std::vector<std::string> eligible;
    {
      // scoped_lock takes both locks together without risk of deadlock.
      std::scoped_lock guard(peers_lock_, found_lock_);
      for (const std::string &p : found_peers_)
        if (!peers_.count(p) && !connecting_.count(p)) eligible.push_back(p);
    }
    std::erase_if(eligible, [this](const std::string &p) { return is_banned(p); });
    // Fewer candidates than wanted: the round ends, so that discovery runs again.
    if (eligible.empty()) co_return;
    // start_peer adds to connecting_, which raises peers_total, so this loop ends at the target
    // before any connection completes. The lists are reread after each pause because they change
    // meanwhile.
    start_peer(random_element(eligible, random_));
    co_await sleep_for(timers_.queue_pause);
  }
}

void ZunoNet::start_peer(const std::string &peer) {
  {
    std::lock_guard guard(peers_lock_);
    // The peer is marked as connecting at once so later picks skip it; run_new_peer removes the
    // mark on success or on failure.
    connecting_.insert(peer);
  }
  queue_.push_back(peer);
}

ZunoPeerOptions ZunoNet::peer_options(bool mixing) const {
  ZunoPeerOptions options = timers_.peer;
  options.start = params_.start;
  options.default_port = params_.default_port;
  // Each connection is given the local height at the moment it is created.
  options.start_height = network_.get_local_height();
  options.proxy = proxy_;
  options.mixing = mixing;
  options.worker = worker_;
  options.timeout = network_.generic_timeout();
  return options;
}

asio::awaitable<void> ZunoNet::run_new_peer(std::string peer) {
  std::shared_ptr<ZunoPeer> conn;
  bool ready = false;
  try {
    // The connection task runs in the group, so stopping cancels it, and wait_ready bounds how
    // long it may take to become ready.
    conn = ZunoPeer::create(executor_, peer, *this, peer_options(false));
    if (group_) group_->spawn(conn->run());
    ready = co_await conn->wait_ready(network_.generic_timeout());
  } catch (const std::exception &e) {
    logger_.info("peer " + peer + ": " + e.what());
  }
  // On any failure the connecting_ entry is removed, so the peer can be picked again later.
  if (!ready || !conn || !conn->is_open()) {
    logger_.info("could not connect peer " + peer);
    if (conn) conn->close();
    std::lock_guard guard(peers_lock_);
    connecting_.erase(peer);
    co_return;
  }
  {
    std::lock_guard guard(peers_lock_);
    connecting_.erase(peer);
    // A peer is registered only once it is ready, after its version message is set, which
    // peers_info relies on.
    peers_[peer] = conn;
  }
  trigger("zuno-peers-updated", {std::string("added"), peer});
}

asio::awaitable<void> ZunoNet::take_down_excess() {
  const auto target = static_cast<size_t>(std::max(max_peers_.load(), 0));
  while (peers_total() > target) {
    const std::shared_ptr<ZunoPeer> peer = random_connected_peer();
    if (!peer) co_return;
    peer->close();
    {
      // Gone from the count at once; its connection_down follows.
      std::lock_guard guard(peers_lock_);
      // The entry is removed only if it still holds this connection and not a newer one with the
      // same text.
      if (auto it = peers_.find(peer->peer()); it != peers_.end() && it->second == peer) peers_.erase(it);
    }
    trigger("zuno-peers-updated", {std::string("removed"), peer->peer()});
    co_await sleep_for(timers_.take_down_pause);
  }
}

std::shared_ptr<ZunoPeer> ZunoNet::random_connected_peer() {
  std::lock_guard guard(peers_lock_);
  if (peers_.empty()) return nullptr;
  return random_element(peers_, random_).second;
}

asio::awaitable<void> ZunoNet::send_to(std::shared_ptr<ZunoPeer> peer, std::string cmd) {
  try {
    // Only network errors are logged and swallowed; any other exception reaches the caller.
    co_await peer->send_msg(cmd);
  } catch (const NetworkException &e) {
    logger_.info("could not send " + cmd + " to " + peer->peer() + ": " + e.what());
  }
}

bool ZunoNet::disconnect_peer(const std::string &peer, const std::optional<std::string> &ban_msg) {
  std::shared_ptr<ZunoPeer> conn;
  {
    std::lock_guard guard(peers_lock_);
    if (auto it = peers_.find(peer); it != peers_.end()) conn = it->second;
  }
  if (!conn) return false;
  // The ban message is set before closing, so connection_down can read it and record the ban.
  if (ban_msg) conn->ban(*ban_msg, std::nullopt);
  conn->close();
  return true;
}

bool ZunoNet::remove_banned_peer(const std::string &peer) {
  // The event fires only when an entry was actually removed.
  if (!banlist_.remove(peer)) return false;
  trigger("zuno-banlist-updated", {std::string("removed"), peer});
  return true;
}

// ---- sporks and activity ----

asio::awaitable<void> ZunoNet::gather_sporks() {
  while (true) {
    co_await sleep_for(timers_.spork_round);
    size_t connected = 0;
    {
      std::lock_guard guard(peers_lock_);
      connected = peers_.size();
    }
    if (connected == 0) continue;
    // Sporks are wanted from a majority of peers: all of them for one or two peers, otherwise 51%
    // rounded. Five peers give lround(2.55) = 3.
    const size_t wanted =
        connected <= 2 ? connected : static_cast<size_t>(std::lround(static_cast<double>(connected) * 0.51));
    if (sporks_.sources() >= wanted) continue;
    const std::shared_ptr<ZunoPeer> peer = random_connected_peer();
    // Each peer is asked for sporks at most once.
    if (!peer || peer->sporks_done) continue;
    peer->sporks_done = true;
    co_await send_to(peer, "getsporks");
  }
}

asio::awaitable<void> ZunoNet::monitor_activity() {
  int64_t read_time = read_time_, write_time = write_time_, spork_time = set_spork_time_;
  while (true) {
    co_await sleep_for(timers_.activity);
    // At most one event fires per activity period, however much traffic arrived during it.
    if (read_time_ != read_time || write_time_ != write_time) {
      read_time = read_time_;
      write_time = write_time_;
      trigger("zuno-net-activity");
    }
    if (set_spork_time_ != spork_time) {
      spork_time = set_spork_time_;
      trigger("sporks-activity");
    }
  }
}

// ---- what peers hand upwards ----

void ZunoNet::peer_ready(ZunoPeer &) {}

void ZunoNet::connection_down(ZunoPeer &peer, const std::string &) {
  const std::string text = peer.peer();
  bool removed = false;
  {
    std::lock_guard guard(peers_lock_);
    // Only an entry that is this exact object is removed, so a stale connection going down cannot
    // remove a newer one with the same text.
    if (auto it = peers_.find(text); it != peers_.end() && it->second.get() == &peer) {
      peers_.erase(it);
      removed = true;
    }
  }
  if (removed) trigger("zuno-peers-updated", {std::string("removed"), text});
  peer.close();
  // Mixing connections and static peers never reach the ban list from here; a static peer gets a
  // retry time instead.
  if (peer.is_mixing()) return;
  const std::vector<std::string> statics = static_peers();
  if (use_static_peers_ && std::find(statics.begin(), statics.end(), text) != statics.end()) {
    disconnected_static_[text] = Clock::now();
    return;
  }
  if (const std::optional<std::string> &msg = peer.ban_msg()) {
    BanRecord record;
    record.at = now_seconds();
    record.msg = *msg;
    if (const auto till = peer.ban_till())
      record.till = std::chrono::duration_cast<std::chrono::seconds>(till->time_since_epoch()).count();
    if (peer.version()) record.ua = peer.version()->user_agent;
    banlist_.add(text, std::move(record));
    trigger("zuno-banlist-updated", {std::string("added"), text});
  }
}

void ZunoNet::add_traffic(uint64_t read_bytes, uint64_t write_bytes) {
  // A zero count leaves the time untouched, so only real traffic counts as activity.
  if (read_bytes) {
    read_bytes_ += read_bytes;
    read_time_ = steady_ticks();
  }
  if (write_bytes) {
    write_bytes_ += write_bytes;
    write_time_ = steady_ticks();
  }
}

void ZunoNet::found_peers(const std::vector<std::string> &peers) {
  std::lock_guard guard(found_lock_);
  for (const std::string &p : peers) {
    if (found_peers_.size() >= MAX_FOUND_PEERS) break;
    try {
      // The text is parsed only to reject malformed entries; the original string is what gets
      // stored.
      deserialize_peer(p);
    } catch (const PeerTextError &) {
      continue;  // port 0 and the like
    }
    found_peers_.insert(p);
  }
}

bool ZunoNet::note_islock_inv(const Bytes &hash) {
  // A linear search over a window capped at RECENT_ISLOCK_INVS hashes, dropping the oldest first.
  // It returns true only for an inv not yet seen.
  if (std::find(recent_islock_invs_.begin(), recent_islock_invs_.end(), hash) != recent_islock_invs_.end()) return false;
  recent_islock_invs_.push_back(hash);
  while (recent_islock_invs_.size() > RECENT_ISLOCK_INVS) recent_islock_invs_.pop_front();
  return true;
}

void ZunoNet::on_islock(ZunoPeer &, const ZunoISLockMsg &islock) { append_to_recent_islocks(islock); }

SporkCheckContext ZunoNet::spork_context() {
  return {params_.spork_address, sporks_.is_active(SporkID::SPORK_6_NEW_SIGS, now_seconds())};
}

void ZunoNet::on_spork(ZunoPeer &peer, const ZunoSporkMsg &spork) {
  // Values are recorded per peer, and gather_sporks compares sources() against its majority.
  sporks_.set(peer.peer(), spork.nSporkID, spork.nValue);
  set_spork_time_ = steady_ticks();
}

void ZunoNet::on_dsq(ZunoPeer &, const ZunoDsqMsg &dsq) { add_recent_dsq(dsq); }

void ZunoNet::on_mixing_msg(ZunoPeer &peer, const ZunoCmd &msg) {
  // Mixing messages belong to a mixing session's own connection, never to ours.
  logger_.info("unexpected mixing message " + msg.cmd + " from " + peer.peer());
}

// ---- instant locks ----

void ZunoNet::append_to_recent_islocks(const ZunoISLockMsg &islock) {
  // The quorum is chosen by the lock's request id. Without masternode data or a matching quorum
  // the lock is dropped.
  const Bytes request_id = islock.calc_request_id();
  std::optional<ZunoQFCommitMsg> quorum;
  if (masternodes_) quorum = masternodes_->quorum_for(IS_LLMQ_TYPE, request_id);
  if (!quorum) {
    logger_.info("no forum found to verify islock");
    return;
  }
  const std::string txid = hash_encode(islock.txid);
  RecentISLock entry{txid, now_seconds(), islock, std::move(*quorum), request_id};
  // The event fires only for a lock that was newly kept.
  if (!recent_islocks_.append(std::move(entry), now_seconds())) return;
  trigger("zuno-islock", {txid});
}

// Verification happens only here, on demand, and any one stored lock that verifies is enough.
bool ZunoNet::verify_on_recent_islocks(const std::string &txid) const {
  const std::vector<RecentISLock> found = recent_islocks_.for_txid(txid);
  logger_.info("found " + std::to_string(found.size()) + " islocks in recent for " + txid);
  for (const RecentISLock &entry : found) {
    if (verify_islock(entry.islock, entry.quorum, entry.request_id)) {
      logger_.info("verify islock ok: " + txid);
      return true;
    }
    logger_.info("verify islock failed: " + txid);
  }
  return false;
}

bool ZunoNet::test_bls_speed() {
  struct Vector {
    unsigned char pk[48], sig[96], msg[32];
  };
  // The key, message and signature are made once, on the first call; every call then performs
  // exactly one verification, which a caller can time.
  static const Vector v = [] {
    Vector out{};
    const Bytes ikm = sha256(std::string_view("Zuno Halvoren BLS speed test key"));
    unsigned char sk[32];
    bls12381_keygen(ikm.data(), ikm.size(), sk);
    bls12381_public_key(sk, out.pk);
    const Bytes msg = sha256(std::string_view("Zuno Halvoren BLS speed test message"));
    std::copy(msg.begin(), msg.end(), out.msg);
    bls12381_sign(sk, out.msg, out.sig);
    return out;
  }();
  return bls12381_verify(v.pk, v.sig, v.msg) == 1;
}

// ---- mixing queues and connections ----

bool ZunoNet::add_recent_dsq(const ZunoDsqMsg &dsq) { return recent_dsq_.add(dsq); }

std::optional<ZunoDsqMsg> ZunoNet::get_recent_dsq(const std::set<std::string> &recent_mns) {
  RecentDsq::MasternodeLookup lookup;
  // Without masternode data the lookup stays empty, and take_suitable then drops every
  // announcement.
  if (masternodes_) lookup = [this](const TxOutPoint &o) { return masternodes_->masternode_address(o); };
  return recent_dsq_.take_suitable(now_seconds(), lookup, recent_mns);
}

asio::awaitable<std::shared_ptr<ZunoPeer>> ZunoNet::run_mixing_peer(std::string peer, ZunoPeerOwner &session) {
  std::shared_ptr<ZunoPeer> conn;
  bool ready = false;
  try {
    conn = ZunoPeer::create(executor_, peer, session, peer_options(true));
    // Without a running group the mixing connection runs detached, so it does not depend on the
    // network being started.
    if (group_) group_->spawn(conn->run());
    else asio::co_spawn(executor_, conn->run(), asio::detached);
    ready = co_await conn->wait_ready(network_.generic_timeout());
  } catch (const std::exception &e) {
    logger_.info("peer " + peer + ": " + e.what());
  }
  if (!ready) {
    logger_.info("could not connect peer " + peer);
    if (conn) conn->close();
    co_return nullptr;
  }
  // Unlike run_new_peer, the ready connection goes to the session and is never added to peers_.
  co_return conn;
}

// ---- masternode-list diffs ----

asio::awaitable<void> ZunoNet::getmnlistd(bool get_mns) {
  if (!masternodes_) co_return;
  // base is the height the local list covers, or 0 when there is none. get_mns selects the
  // masternode list; otherwise the quorum list is used, and it needs the tip more than LLMQ_OFFSET
  // past base.
  const int base = (get_mns ? masternodes_->protx_height() : masternodes_->llmq_height()).value_or(0);
  const int local = network_.get_local_height();
  constexpr int offset = ZunoNetMasternodes::LLMQ_OFFSET;
  if (local <= 0) co_return;
  if (get_mns ? local <= base : local <= base + offset) co_return;
  const int activation = halvoren::net().ZEP3_ACTIVATION_HEIGHT;
  int height = 0;
  // With no list and the chain past activation, the request starts just after activation. A gap of
  // more than 2016 goes to calc_max_height, and otherwise local - offset is asked. With offset 8,
  // base 100 and local 200, 200 - 108 = 92 and 100 > 8 give height 192.
  if (base <= 1 && local > activation) {
    height = activation + 1;
  } else if (local - (base + offset) > 2016) {
    height = masternodes_->calc_max_height(base, local);
  } else if (local - base > offset) {
    height = local - offset;
  } else {
    co_return;
  }
  // A request refused by note_diff_request is dropped without an event.
  if (!masternodes_->note_diff_request(base, height)) {
    logger_.info("ignore excess getmnlistd request");
    co_return;
  }
  co_await ask_diff(get_mns, base, height);
}

asio::awaitable<void> ZunoNet::ask_diff(bool get_mns, int base, int height) {
  MnListDiffEvent event;
  event.params = {base, height};
  const std::string what = "getmnlistd(get_mns=" + bool_text(get_mns) + " params=(" + std::to_string(base) + ", " +
                           std::to_string(height) + ")";
  std::exception_ptr error;
  try {
    event.result = co_await request_mnlistdiff(base, height);
  } catch (...) {
    error = std::current_exception();
  }
  // Every failure becomes event text and the event is always triggered. Only a cancellation is
  // rethrown afterwards, so the calling task still ends.
  if (error) {
    std::string text;
    try {
      std::rethrow_exception(error);
    } catch (const RequestTimedOut &) {
      text = "timeout";
    } catch (const boost::system::system_error &e) {
      text = e.code() == asio::error::operation_aborted ? "cancelled" : e.what();
    } catch (const std::exception &e) {
      text = e.what();
    }
    event.error = what + ": " + text;
  }
  trigger("mnlistdiff", {event});
  if (error && is_cancellation(error)) std::rethrow_exception(error);
}

asio::awaitable<ZunoMNListDiffMsg> ZunoNet::request_mnlistdiff(int base, int height) {
  // A peer must be connected before any hash lookup starts.
  const std::shared_ptr<ZunoPeer> peer = random_connected_peer();
  if (!peer) throw NetworkException("no connected peers");
  const Bytes base_hash = co_await get_hash(base);
  const Bytes hash = co_await get_hash(height);
  co_return co_await peer->getmnlistd(base_hash, hash);
}

asio::awaitable<Bytes> ZunoNet::get_hash(int height) {
  // Retries until generic_timeout. When the header is missing, a chunk holding the height is
  // requested and the lookup is tried again after get_hash_step. Errors other than cancellation
  // are ignored, because the next lookup decides.
  const auto deadline = Clock::now() + network_.generic_timeout();
  while (true) {
    std::string error;
    try {
      co_return hash_decode(network_.blockchain()->get_hash(height));
    } catch (const HalvorenError &e) {
      error = e.what();
    }
    logger_.info("get_hash: " + error);
    if (Clock::now() >= deadline) throw RequestTimedOut();
    asio::awaitable<std::optional<std::pair<bool, int>>> chunk = network_.request_chunk(height, std::nullopt);
    auto [asked, failed] = co_await outcome(std::move(chunk));
    if (failed && is_cancellation(failed)) std::rethrow_exception(failed);
    co_await sleep_for(timers_.get_hash_step);
  }
}

asio::awaitable<std::vector<std::string>> ZunoNet::resolve_dns_over_https(std::string hostname,
                                                                         std::string record_type) {
  // Queries go out through network_.http, the same transport used for the network's other
  // requests.
  HttpFetch fetch = [this](HttpRequest request) { return network_.http(std::move(request)); };
  co_return co_await halvoren::resolve_dns_over_https(fetch, params_.doh_endpoints, std::move(hostname),
                                                      std::move(record_type));
}

}  // namespace halvoren
