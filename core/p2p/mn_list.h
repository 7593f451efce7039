// The process's verified copy of the network's simplified masternode list and of the
// active quorum commitments, each as of a recent block. Diffs come from a full node
// (getmnlistd) or, with the peer network off, from the index server (protx.diff); each
// is checked off the loop (accept_mn_list_diff) and published as a new immutable
// snapshot. Per-masternode details (protx.info) map collateral outpoints to entries.
// Both are kept on disk between runs (mn_list_files.h).
//
// Threads: requests, event handlers and the details loop run on the event loop; diff
// checks and file writes on the worker; snapshot(), the properties and the look-ups from
// any thread. The owner wires the request paths (MNListRequests) and routes the event
// bus's events to on_event() between start() and stop().
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/foundations/json.h"
#include "core/foundations/logging.h"
#include "core/network/header.h"
#include "core/network/network_config.h"
#include "core/p2p/mn_list_diff.h"
#include "core/p2p/mn_list_state.h"
#include "core/p2p/zuno_net_masternodes.h"

namespace halvoren {

class TaskGroup;

struct MNListTimers {
  std::chrono::milliseconds error_retry = std::chrono::seconds(2);
  std::chrono::milliseconds info_write_throttle = std::chrono::seconds(10);
  std::chrono::milliseconds info_step = std::chrono::milliseconds(100);
  std::chrono::milliseconds info_round = std::chrono::seconds(60);
  std::chrono::milliseconds loading_poll = std::chrono::seconds(1);
};

// The ways the list asks the network; each throws on failure (RequestTimedOut for a
// timeout). An empty function: that path is not available.
struct MNListRequests {
  // getmnlistd to a peer, for the blocks at the two heights.
  std::function<boost::asio::awaitable<ZunoMNListDiffMsg>(int base, int height)> peer_diff;
  // protx.diff [base, height] to the index server.
  std::function<boost::asio::awaitable<json::Value>(int base, int height)> server_diff;
  // protx.info [registration hash] to the index server.
  std::function<boost::asio::awaitable<json::Value>(std::string protx_hash)> server_info;
};

struct MNListSetup {
  boost::asio::any_io_executor executor;  // the event loop; required
  std::optional<boost::asio::any_io_executor> worker{};  // diff checks; none: on the loop
  NetworkEventSink events{};
  MNListRequests requests{};
  std::function<int()> local_height{};  // local header height; required
  // The index server's height; none while there is no network.
  std::function<std::optional<int>()> server_height{};
  std::function<bool()> server_connected{};
  // The local chain's header at a height; required.
  std::function<std::optional<BlockHeader>(int height)> read_header{};
  std::filesystem::path data_dir{};  // empty: no files
  bool load_mns = true;              // "protx_load_mns"
  bool zuno_net_enabled = true;      // "run_zuno_net"
  std::optional<int> activation_height{};  // none: the selected chain's
  std::optional<uint64_t> seed{};          // random choices; none: from the system
  MNListTimers timers{};
  // Consecutive answers whose base block is not the list's block (a reorganisation
  // below the list) after which the list is asked for from the start.
  int full_diff_after_mismatches = 2;
};

class MNList final : public ZunoNetMasternodes {
 public:
  static constexpr int PROTX_READY_LAG = 24;
  static constexpr int LLMQ_READY_LAG = 24 + LLMQ_OFFSET;

  // Reads the files. Throws std::logic_error when another list exists or a required
  // setup field is missing.
  explicit MNList(MNListSetup setup);
  ~MNList() override;
  MNList(const MNList &) = delete;
  MNList &operator=(const MNList &) = delete;

  static MNList *get_instance();

  // Any thread: the current tables.
  std::shared_ptr<const MNListState> snapshot() const;

  // ZunoNetMasternodes. The heights have no value while 0.
  std::optional<int> protx_height() const override;
  std::optional<int> llmq_height() const override;
  int calc_max_height(int base, int height) const override;
  // The peer path's one-slot queue; false while a request is outstanding.
  bool note_diff_request(int base, int height) override;
  std::optional<ZunoQFCommitMsg> quorum_for(uint8_t llmq_type, const Bytes &request_id) const override;
  std::optional<std::string> masternode_address(const TxOutPoint &outpoint) const override;
  // The index-server path's one-slot queue.
  bool note_protx_diff_request(int base, int height);

  // Readiness (any thread).
  int local_height() const { return local_height_(); }
  int llmq_tip() const;
  bool protx_loading() const;
  bool llmq_loading() const;
  bool protx_ready() const;
  bool llmq_ready() const;
  double protx_info_completeness() const;
  int llmq_human_height() const;
  ProTxState protx_state() const;
  bool zuno_net_enabled() const { return zuno_net_enabled_; }
  bool load_mns() const { return load_mns_; }
  // After repeated base-block mismatches the next request starts from scratch.
  bool needs_full_diff() const;

  // Look-ups (any thread).
  std::optional<ZunoSMLEntry> get_random_mn();
  std::optional<ZunoSMLEntry> get_mn_by_outpoint(const std::string &outpoint) const;
  std::optional<ZunoQFCommitMsg> calc_responsible_quorum(uint8_t llmq_type, const Bytes &request_id) const;
  std::map<std::string, std::string> mns_outpoints() const;
  json::Value protx_info() const;
  // Rebuilds the outpoint map, then the registration hashes without detail. Any thread.
  std::set<std::string> process_info();

  // Any thread: start reacting to events; stop (cancels the running requests).
  void start();
  void stop();
  // On the loop: stop and wait for the list's tasks to end.
  boost::asio::awaitable<void> shutdown();
  // On the loop: the event bus's events "wallet_updated", "network_updated",
  // "zuno-net-updated" ("enabled"/"disabled"), "status", "network-error".
  void on_event(const std::string &event, const std::vector<std::any> &args);

  // On the loop: the next diff request by the rules (peer path: quorums first, then the
  // list; index server: the list). Nothing until the wallet was updated, unless
  // `after_error`.
  boost::asio::awaitable<void> request_next(bool after_error = false);
  boost::asio::awaitable<void> request_peer_diff(bool get_mns);
  boost::asio::awaitable<void> request_server_diff();
  // Answers, also when the request went out some other way (the "mnlistdiff" and
  // "protx-diff" events). Dropped unless they match the outstanding request.
  boost::asio::awaitable<void> on_mnlistdiff(std::pair<int, int> params, std::optional<ZunoMNListDiffMsg> result,
                                             std::optional<std::string> error);
  boost::asio::awaitable<void> on_protx_diff(std::pair<int, int> params, json::Value result,
                                             std::optional<std::string> error);
  // A protx.info answer (either may be null).
  void on_protx_info(const json::Value &error, const json::Value &result);
  // The details loop: asks protx.info for every entry without detail, for ever.
  boost::asio::awaitable<void> gather_info();

  // Forgets everything (heights 1), writes both files, and asks again. On the loop.
  void reset();

 private:
  struct Commit {
    DiffOutcome outcome;
  };
  boost::asio::awaitable<bool> take_diff(MNListDiff diff, std::pair<int, int> params);
  // Empties the one-slot queue `slot`; true when `params` answer the request it held and
  // no error came (an error is logged and "network-error" triggered). `what` names the
  // answer in the log lines.
  bool answer_expected(std::optional<std::pair<int, int>> &slot, std::pair<int, int> params,
                       const std::optional<std::string> &error, const std::string &what, const std::string &handler);
  void clear_slot(std::optional<std::pair<int, int>> &slot);
  boost::asio::awaitable<void> retry_after_error();
  Commit commit_diff(const MNListDiff &diff, const DiffContext &context);
  void publish(std::shared_ptr<const MNListState> state);
  void save_list(const MNListState &state);
  void save_info(bool force);
  void trigger(const std::string &event, std::vector<std::any> args = {});
  void spawn(boost::asio::awaitable<void> task);
  static boost::asio::awaitable<Commit> commit_on_worker(MNList *self, MNListDiff diff, DiffContext context);

  boost::asio::any_io_executor executor_;
  std::optional<boost::asio::any_io_executor> worker_;
  NetworkEventSink events_;
  MNListRequests requests_;
  std::function<int()> local_height_;
  std::function<std::optional<int>()> server_height_;
  std::function<bool()> server_connected_;
  std::function<std::optional<BlockHeader>(int)> read_header_;
  std::filesystem::path data_dir_;
  int activation_height_;
  MNListTimers timers_;
  int full_diff_after_;
  Logger logger_;

  std::atomic<bool> load_mns_;
  std::atomic<bool> zuno_net_enabled_;
  std::atomic<bool> wallet_updated_{false};
  std::atomic<bool> started_{false};
  std::atomic<int> base_mismatches_{0};

  mutable std::mutex snapshot_lock_;  // guards only the pointer swap
  std::shared_ptr<const MNListState> snapshot_;
  std::mutex commit_lock_;       // one check-and-publish at a time
  std::mutex recent_list_lock_;  // the list file

  mutable std::mutex slots_lock_;
  std::optional<std::pair<int, int>> sent_getmnlistd_;
  std::optional<std::pair<int, int>> sent_protx_diff_;

  mutable std::mutex info_lock_;  // protx_info_, mns_outpoints_, the details file
  json::Value protx_info_;        // object
  std::map<std::string, std::string> mns_outpoints_;
  std::chrono::steady_clock::time_point last_info_write_{};

  std::mutex random_lock_;
  std::mt19937_64 random_;

  std::shared_ptr<TaskGroup> group_;  // on the loop only
};

}  // namespace halvoren
