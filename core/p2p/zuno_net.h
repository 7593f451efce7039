// The wallet's own small set of connections (two to eight) to Zuno full nodes, beside
// the index-server sessions. Finds peers (DNS seeds over DNS-over-HTTPS, the peers'
// "addr" messages, or a static list), keeps the target number connected, gathers signed
// sporks, keeps the instant locks peers announce (with the quorum that must have signed
// them) until the wallet asks, keeps mixing queue announcements, bans misbehaving peers,
// asks peers for masternode-list diffs and opens the connections mixing sessions use.
//
// Created beside the network manager, which starts, stops and re-configures it; one per
// process. Everything runs on the network's event loop. Any thread: stop(),
// run_from_another_thread() (neither on the loop), and the accessors marked "any thread".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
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
#include "core/network/network_config.h"
#include "core/network/network_errors.h"
#include "core/network/socks.h"
#include "core/network/task_group.h"
#include "core/p2p/p2p_mixing.h"
#include "core/p2p/recent_dsq.h"
#include "core/p2p/recent_islocks.h"
#include "core/p2p/zuno_banlist.h"
#include "core/p2p/zuno_net_masternodes.h"
#include "core/p2p/zuno_net_params.h"
#include "core/p2p/zuno_peer.h"
#include "core/p2p/zuno_sporks.h"

namespace halvoren {

class Network;

inline constexpr int MIN_PEERS_LIMIT = 2;
inline constexpr int MAX_PEERS_LIMIT = 8;
inline constexpr int MAX_PEERS_DEFAULT = 2;
inline constexpr uint8_t IS_LLMQ_TYPE = 1;  // LLMQ_50_60: the quorums that sign instant locks

// The network's periods and limits; tests shorten them.
struct ZunoNetTimers {
  std::chrono::milliseconds maintenance = std::chrono::milliseconds(100);
  std::chrono::milliseconds queue_pause = std::chrono::milliseconds(100);
  std::chrono::milliseconds take_down_pause = std::chrono::milliseconds(100);
  std::chrono::milliseconds spork_round = std::chrono::seconds(1);
  std::chrono::milliseconds activity = std::chrono::seconds(2);
  std::chrono::milliseconds getaddr_idle = std::chrono::seconds(1);
  std::chrono::milliseconds static_retry = std::chrono::seconds(10);
  std::chrono::milliseconds stop_wait = std::chrono::seconds(2);
  std::chrono::milliseconds get_hash_step = std::chrono::milliseconds(100);
  // DNS seeds are asked again after this at the soonest; while they give nothing the
  // pause doubles, up to the maximum.
  std::chrono::milliseconds doh_backoff = std::chrono::seconds(5);
  std::chrono::milliseconds doh_backoff_max = std::chrono::minutes(5);
  // The timing fields of every peer connection (start string, port, proxy, height and
  // timeout are filled in here).
  ZunoPeerOptions peer{};
};

struct ZunoNetSetup {
  Network *network = nullptr;  // required; outlives the peer network
  NetworkEventSink events{};
  ZunoNetMasternodes *masternodes = nullptr;  // optional; outlives the peer network
  // None: the selected chain's values with the settings' replacements.
  std::optional<ZunoNetParams> params{};
  ZunoNetTimers timers{};
  // The static peers were given on the command line: always used, never changed.
  bool cmd_zuno_peers = false;
  std::optional<uint64_t> seed{};  // random choices; none: from the system
  // Where spork signatures are checked; none: on the loop.
  std::optional<boost::asio::any_io_executor> worker{};
};

// What the "mnlistdiff" event carries.
struct MnListDiffEvent {
  std::optional<ZunoMNListDiffMsg> result;
  std::pair<int, int> params;  // base height, height
  std::optional<std::string> error;
};

// A connected peer as windows and commands show it.
struct ZunoPeerInfo {
  std::string peer;
  std::string user_agent;
  std::optional<int64_t> ping_ms;
  uint64_t read_bytes = 0;
  uint64_t write_bytes = 0;
  int32_t version = 0;
  int32_t start_height = 0;
};

class ZunoNet final : public PeerNetworkCompanion, public ZunoPeerOwner {
 public:
  // Reads the settings and the ban list. Throws std::logic_error when another peer
  // network exists or `network` is missing.
  explicit ZunoNet(ZunoNetSetup setup);
  ~ZunoNet() override;
  ZunoNet(const ZunoNet &) = delete;
  ZunoNet &operator=(const ZunoNet &) = delete;

  // The peer network of the process, or null.
  static ZunoNet *get_instance();

  // PeerNetworkCompanion. start(): any thread, schedules the start on the loop (nothing
  // runs while "run_zuno_net" is off). stop(): not on the loop (std::logic_error "must
  // not be called from network thread"); the final stop, waiting at most stop_wait.
  void start() override;
  void stop() override;
  void parameters_changed() override;
  // Re-reads the settings and restarts when the proxy, the enabled flag, the static
  // flag or the static peers changed.
  boost::asio::awaitable<void> set_parameters();

  // Any thread.
  bool enabled() const { return run_zuno_net_; }
  bool running() const { return running_; }
  int max_peers() const { return max_peers_; }
  // Clamps to MIN_PEERS_LIMIT..MAX_PEERS_LIMIT and stores it in "zuno_max_peers".
  void set_max_peers(int count);
  bool use_static_peers() const { return use_static_peers_; }
  bool is_cmd_zuno_peers() const { return cmd_zuno_peers_; }
  std::vector<std::string> static_peers() const;
  // The static peer list as given, joined with ", ".
  std::string zuno_peers_as_str() const;
  // Connected and connecting peers.
  size_t peers_total() const;
  std::vector<ZunoPeerInfo> peers_info() const;
  std::vector<std::string> found_peers() const;
  std::string status_icon() const;
  const ZunoSporks &sporks() const { return sporks_; }
  const ZunoBanList &banlist() const { return banlist_; }
  const ZunoNetParams &params() const { return params_; }
  uint64_t read_bytes() const { return read_bytes_; }
  uint64_t write_bytes() const { return write_bytes_; }
  size_t recent_islocks_count() const { return recent_islocks_.size(); }
  size_t recent_dsq_count() const { return recent_dsq_.size(); }

  // On the loop: ends the connection to `peer`; with `ban_msg`, bans it for ever first.
  // False when it is not connected.
  bool disconnect_peer(const std::string &peer, const std::optional<std::string> &ban_msg = std::nullopt);
  // Any thread: lifts a ban. False when the peer was not banned.
  bool remove_banned_peer(const std::string &peer);

  // Instant locks. append: on the loop, keeps the lock with its quorum (dropped when the
  // masternode list knows none). verify: any thread, slow (BLS); true when a kept lock
  // for the transaction (display hex) verifies.
  void append_to_recent_islocks(const ZunoISLockMsg &islock);
  bool verify_on_recent_islocks(const std::string &txid) const;

  // Mixing queue announcements.
  bool add_recent_dsq(const ZunoDsqMsg &dsq);
  std::optional<ZunoDsqMsg> get_recent_dsq(const std::set<std::string> &recent_mns);

  // A mixing connection to a masternode ("ip:port") whose messages go to `session`; none
  // when it did not become ready within the network's timeout. Not counted among peers.
  boost::asio::awaitable<std::shared_ptr<ZunoPeer>> run_mixing_peer(std::string peer, ZunoPeerOwner &session);
  // Asks a random peer for the masternode-list diff the list needs next and triggers
  // "mnlistdiff" with the outcome; nothing when no diff is due.
  boost::asio::awaitable<void> getmnlistd(bool get_mns = false);
  // The diff between the blocks at the two heights from a random connected peer; throws
  // NetworkException("no connected peers"), RequestTimedOut, or the peer's failure.
  boost::asio::awaitable<ZunoMNListDiffMsg> request_mnlistdiff(int base, int height);
  // The block hash at `height` of the followed chain (internal order), asking the
  // network for missing headers every get_hash_step. RequestTimedOut after the
  // network's timeout.
  boost::asio::awaitable<Bytes> get_hash(int height);
  boost::asio::awaitable<std::vector<std::string>> resolve_dns_over_https(std::string hostname,
                                                                          std::string record_type = "A");
  // Verifies one fixed BLS test vector (windows time it).
  static bool test_bls_speed();

  // Any thread but the loop: runs `task` on the loop and waits for its result.
  template <typename T>
  T run_from_another_thread(boost::asio::awaitable<T> task,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    refuse_on_loop();
    std::future<T> f = boost::asio::co_spawn(executor_, std::move(task), boost::asio::use_future);
    if (f.wait_for(timeout) != std::future_status::ready) throw RequestTimedOut();
    return f.get();
  }

  // ZunoPeerOwner.
  void peer_ready(ZunoPeer &peer) override;
  void connection_down(ZunoPeer &peer, const std::string &reason) override;
  void add_traffic(uint64_t read_bytes, uint64_t write_bytes) override;
  void found_peers(const std::vector<std::string> &peers) override;
  bool note_islock_inv(const Bytes &hash) override;
  void on_islock(ZunoPeer &peer, const ZunoISLockMsg &islock) override;
  SporkCheckContext spork_context() override;
  void on_spork(ZunoPeer &peer, const ZunoSporkMsg &spork) override;
  void on_dsq(ZunoPeer &peer, const ZunoDsqMsg &dsq) override;
  void on_mixing_msg(ZunoPeer &peer, const ZunoCmd &msg) override;

  // Addresses kept from "addr" messages, and islock announcements remembered.
  static constexpr size_t MAX_FOUND_PEERS = 1000;
  static constexpr size_t RECENT_ISLOCK_INVS = 200;

 private:
  struct Settings {
    bool run_zuno_net = true;
    bool use_static_peers = false;
    std::vector<std::string> zuno_peers;
    bool operator==(const Settings &) const = default;
  };
  Settings read_settings() const;
  void apply_settings(const Settings &settings);
  bool on_loop_thread() const;
  void refuse_on_loop() const;
  void trigger(const std::string &event, std::vector<std::any> args = {});

  boost::asio::awaitable<void> start_on_loop();
  boost::asio::awaitable<void> stop_on_loop(bool full_shutdown);
  void do_start();
  boost::asio::awaitable<void> do_stop(bool full_shutdown);

  boost::asio::awaitable<void> maintain_peers();
  boost::asio::awaitable<void> maintenance_round();
  boost::asio::awaitable<void> find_peers();
  boost::asio::awaitable<void> resolve_seeds();
  boost::asio::awaitable<void> queue_peers();
  void start_peer(const std::string &peer);
  boost::asio::awaitable<void> run_new_peer(std::string peer);
  boost::asio::awaitable<void> take_down_excess();
  boost::asio::awaitable<void> gather_sporks();
  boost::asio::awaitable<void> monitor_activity();
  boost::asio::awaitable<void> send_to(std::shared_ptr<ZunoPeer> peer, std::string cmd);
  boost::asio::awaitable<void> ask_diff(bool get_mns, int base, int height);

  std::shared_ptr<ZunoPeer> random_connected_peer();
  ZunoPeerOptions peer_options(bool mixing) const;
  bool is_banned(const std::string &peer) const { return banlist_.contains(peer); }
  int64_t now_seconds() const;

  Network &network_;
  NetworkConfig &config_;
  boost::asio::any_io_executor executor_;
  NetworkEventSink events_;
  ZunoNetMasternodes *masternodes_;
  ZunoNetParams params_;
  ZunoNetTimers timers_;
  std::optional<boost::asio::any_io_executor> worker_;
  Logger logger_;
  std::mt19937_64 random_;

  // Settings (read from any thread).
  std::atomic<bool> run_zuno_net_{true};
  std::atomic<bool> use_static_peers_{false};
  std::atomic<int> max_peers_{MAX_PEERS_DEFAULT};
  const bool cmd_zuno_peers_;
  mutable std::mutex settings_lock_;
  std::vector<std::string> zuno_peers_;  // as given
  std::optional<SocksProxy> proxy_;

  // The peer map and the connecting set; read by windows. Never held across a suspension.
  mutable std::mutex peers_lock_;
  std::map<std::string, std::shared_ptr<ZunoPeer>> peers_;
  std::set<std::string> connecting_;
  // On the loop only.
  std::deque<std::string> queue_;
  std::set<std::string> found_peers_;
  mutable std::mutex found_lock_;
  std::map<std::string, std::chrono::steady_clock::time_point> disconnected_static_;
  std::deque<Bytes> recent_islock_invs_;
  std::chrono::steady_clock::time_point next_seed_round_{};
  std::chrono::milliseconds seed_backoff_{0};

  ZunoSporks sporks_;
  ZunoBanList banlist_;
  RecentISLocks recent_islocks_;
  RecentDsq recent_dsq_;

  std::atomic<uint64_t> read_bytes_{0};
  std::atomic<uint64_t> write_bytes_{0};
  std::atomic<int64_t> read_time_{0};
  std::atomic<int64_t> write_time_{0};
  std::atomic<int64_t> set_spork_time_{0};

  std::shared_ptr<TaskGroup> group_;
  std::atomic<bool> running_{false};
  AsyncMutex restart_lock_;
};

}  // namespace halvoren
