/*
 * MNList keeps the masternode list and quorums as an immutable MNListState snapshot that readers
 * copy under a short lock and only commit_diff and reset replace. Diffs are requested from peers
 * while the zuno network is enabled and from the index server otherwise; one slot per request kind
 * records the outstanding params, so duplicate requests and unsolicited or mismatched answers are
 * dropped. An accepted diff is committed under commit_lock_, on the worker when one is given, then
 * saved, announced and followed by the next request. Per-masternode info from the server fills
 * protx_info_ and the outpoint index under info_lock_.
 */
#include "core/p2p/mn_list.h"

#include "core/foundations/coroutine_frames.h"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/foundations/chain_params.h"
#include "core/network/async_sleep.h"
#include "core/network/await_outcome.h"
#include "core/network/network_errors.h"
#include "core/network/task_group.h"
#include "core/p2p/mn_list_files.h"
#include "core/p2p/mn_list_info.h"
#include "core/p2p/mn_list_requests.h"

namespace halvoren {

namespace asio = boost::asio;

namespace {

// Holds the single live MNList; the constructor claims it with a compare-exchange and the
// destructor clears it only if it still names that object.
std::atomic<MNList *> g_instance{nullptr};

// Rethrows the stored exception to turn it into log text; asio cancellation reads "cancelled", a
// request timeout "timeout".
std::string request_failure_text(const std::exception_ptr &error) {
  try {
    std::rethrow_exception(error);
  } catch (const RequestTimedOut &) {
    return "timeout";
  } catch (const boost::system::system_error &e) {
    return e.code() == asio::error::operation_aborted ? "cancelled" : e.what();
  } catch (const std::exception &e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string params_text(std::pair<int, int> params) {
  return "(" + std::to_string(params.first) + ", " + std::to_string(params.second) + ")";
}

json::Value string_list(const std::vector<std::string> &items) {
  json::Array out;
  out.reserve(items.size());
  for (const std::string &s : items) out.emplace_back(s);
  return out;
}

}  // namespace

// The activation height defaults to the network's ZEP3 height; a given seed makes the picks of
// get_random_mn() repeatable.
MNList::MNList(MNListSetup setup)
    : executor_(std::move(setup.executor)),
      worker_(std::move(setup.worker)),
      events_(std::move(setup.events)),
      requests_(std::move(setup.requests)),
      local_height_(std::move(setup.local_height)),
      server_height_(std::move(setup.server_height)),
      server_connected_(std::move(setup.server_connected)),
      read_header_(std::move(setup.read_header)),
      data_dir_(std::move(setup.data_dir)),
      activation_height_(setup.activation_height.value_or(net().ZEP3_ACTIVATION_HEIGHT)),
      timers_(setup.timers),
      full_diff_after_(setup.full_diff_after_mismatches),
      logger_(get_logger("mn_list")),
      load_mns_(setup.load_mns),
      zuno_net_enabled_(setup.zuno_net_enabled),
      protx_info_(json::Object{}),
      random_(setup.seed ? *setup.seed : std::random_device{}()) {
  if (!executor_ || !local_height_ || !read_header_)
    throw std::logic_error("MNList needs an executor, the local height and the headers");
  MNList *expected = nullptr;
  // A second instance throws here, before reading files; its destructor never runs, so the first
  // instance keeps the global.
  if (!g_instance.compare_exchange_strong(expected, this)) throw std::logic_error("MNList already exists");

  auto state = std::make_shared<MNListState>();
  if (!data_dir_.empty()) {
    // A missing or unreadable file is logged and replaced by an empty state, and the info file
    // below is handled the same way.
    try {
      *state = read_mn_list_file(data_dir_ / RECENT_PROTX_LIST_FILE);
    } catch (const std::exception &e) {
      logger_.info(std::string("_read_recent_list: ") + e.what());
      *state = MNListState{};
    }
    try {
      protx_info_ = read_protx_info_file(data_dir_ / PROTX_INFO_FILE);
    } catch (const std::exception &e) {
      logger_.info(std::string("_read_protx_info: ") + e.what());
      protx_info_ = json::Object{};
    }
  }
  // protx_state is set by initial_state() from what was loaded, before the first snapshot is
  // published.
  state->protx_state = state->initial_state();
  snapshot_ = std::move(state);
  mns_outpoints_ = build_mns_outpoints(protx_info_);
}

MNList::~MNList() {
  if (group_) group_->cancel();
  MNList *self = this;
  g_instance.compare_exchange_strong(self, nullptr);
}

MNList *MNList::get_instance() { return g_instance.load(); }

// Readers hold a shared pointer to an immutable state, so their view stays consistent after the
// lock is released even if a newer state is published.
std::shared_ptr<const MNListState> MNList::snapshot() const {
  std::lock_guard guard(snapshot_lock_);
  return snapshot_;
}

void MNList::publish(std::shared_ptr<const MNListState> state) {
  std::lock_guard guard(snapshot_lock_);
  snapshot_ = std::move(state);
}

// ---- ZunoNetMasternodes ----

std::optional<int> MNList::protx_height() const {
  const int h = snapshot()->protx_height;
  return h > 0 ? std::optional<int>(h) : std::nullopt;
}

std::optional<int> MNList::llmq_height() const {
  const int h = snapshot()->llmq_height;
  return h > 0 ? std::optional<int>(h) : std::nullopt;
}

int MNList::calc_max_height(int base, int height) const { return halvoren::calc_max_height(base, height); }

// Allows one outstanding getmnlistd request: false while the slot holds params, which
// answer_expected() or a cancellation clears.
bool MNList::note_diff_request(int base, int height) {
  std::lock_guard guard(slots_lock_);
  if (sent_getmnlistd_) return false;
  sent_getmnlistd_ = std::pair{base, height};
  return true;
}

bool MNList::note_protx_diff_request(int base, int height) {
  std::lock_guard guard(slots_lock_);
  if (sent_protx_diff_) return false;
  sent_protx_diff_ = std::pair{base, height};
  return true;
}

std::optional<ZunoQFCommitMsg> MNList::quorum_for(uint8_t llmq_type, const Bytes &request_id) const {
  return calc_responsible_quorum(llmq_type, request_id);
}

std::optional<std::string> MNList::masternode_address(const TxOutPoint &outpoint) const {
  const std::optional<ZunoSMLEntry> mn = get_mn_by_outpoint(outpoint_text(outpoint));
  if (!mn) return std::nullopt;
  return mn->service();
}

// ---- readiness ----

int MNList::llmq_tip() const { return local_height_() - LLMQ_OFFSET; }

// Loading means the local chain is ahead of the stored list; with masternode loading off it never
// is.
bool MNList::protx_loading() const { return load_mns_ && local_height_() > snapshot()->protx_height; }

// Quorums trail the tip by LLMQ_OFFSET blocks: at local height 1000 they are loading while
// llmq_height is below 1000 minus LLMQ_OFFSET.
bool MNList::llmq_loading() const { return zuno_net_enabled_ && llmq_tip() > snapshot()->llmq_height; }

// Needs a server height past activation, the list within PROTX_READY_LAG blocks of it and at least
// one masternode; without the server height callback it is false.
bool MNList::protx_ready() const {
  if (!load_mns_ || !server_height_) return false;
  const std::optional<int> server = server_height_();
  const auto s = snapshot();
  return server && *server > activation_height_ && *server - s->protx_height <= PROTX_READY_LAG &&
         !s->protx_mns.empty();
}

bool MNList::llmq_ready() const {
  if (!zuno_net_enabled_ || !server_height_) return false;
  const std::optional<int> server = server_height_();
  const auto s = snapshot();
  return server && *server > activation_height_ && *server - s->llmq_height <= LLMQ_READY_LAG && !s->quorums.empty();
}

// Info entries per list entry, capped at 1 because protx_info_ can hold more entries than the
// list; 150 of 200 gives 0.75.
double MNList::protx_info_completeness() const {
  const size_t entries = snapshot()->protx_mns.size();
  if (entries == 0) return 0.0;
  std::lock_guard guard(info_lock_);
  return std::min(1.0, static_cast<double>(protx_info_.size()) / static_cast<double>(entries));
}

int MNList::llmq_human_height() const { return snapshot()->llmq_human_height(); }

ProTxState MNList::protx_state() const { return snapshot()->protx_state; }

// Once base mismatches reach the threshold, requests start from base 0; a committed diff resets
// the count.
bool MNList::needs_full_diff() const { return base_mismatches_ >= full_diff_after_; }

// ---- look-ups ----

std::optional<ZunoSMLEntry> MNList::get_random_mn() {
  // Only entries marked valid are picked; the shared engine is drawn from under random_lock_.
  const auto s = snapshot();
  std::vector<const ZunoSMLEntry *> valid;
  valid.reserve(s->protx_mns.size());
  for (const auto &[_, e] : s->protx_mns)
    if (e.entry.isValid) valid.push_back(&e.entry);
  if (valid.empty()) return std::nullopt;
  std::lock_guard guard(random_lock_);
  std::uniform_int_distribution<size_t> pick(0, valid.size() - 1);
  return *valid[pick(random_)];
}

std::optional<ZunoSMLEntry> MNList::get_mn_by_outpoint(const std::string &outpoint) const {
  std::string protx_hash;
  {
    std::lock_guard guard(info_lock_);
    const auto it = mns_outpoints_.find(outpoint);
    if (it == mns_outpoints_.end()) return std::nullopt;
    protx_hash = it->second;
  }
  if (!is_hash256_str(protx_hash)) return std::nullopt;
  const auto s = snapshot();
  const ZunoSMLEntry *e = s->find(hash_decode(protx_hash));
  if (!e) return std::nullopt;
  return *e;
}

std::optional<ZunoQFCommitMsg> MNList::calc_responsible_quorum(uint8_t llmq_type, const Bytes &request_id) const {
  return snapshot()->calc_responsible_quorum(llmq_type, request_id);
}

std::map<std::string, std::string> MNList::mns_outpoints() const {
  std::lock_guard guard(info_lock_);
  return mns_outpoints_;
}

json::Value MNList::protx_info() const {
  std::lock_guard guard(info_lock_);
  return protx_info_;
}

// Rebuilds the outpoint index and returns the listed protx hashes that have no info, the ones
// gather_info() fetches next.
std::set<std::string> MNList::process_info() {
  const auto s = snapshot();
  std::lock_guard guard(info_lock_);
  mns_outpoints_ = build_mns_outpoints(protx_info_);
  std::set<std::string> missing;
  for (const std::string &hash : s->protx_hashes_hex())
    if (!protx_info_.contains(hash)) missing.insert(hash);
  return missing;
}

// ---- lifecycle and events ----

void MNList::trigger(const std::string &event, std::vector<std::any> args) {
  if (events_) events_(event, std::move(args));
}

// Dropped while stopped; a cancelled or absent group is replaced by a new one, so spawning works
// again after stop() and start(). Task failures are only logged.
void MNList::spawn(asio::awaitable<void> task) {
  if (!started_) return;
  if (!group_ || group_->cancelled()) {
    group_ = TaskGroup::create(executor_, [this](std::exception_ptr error) {
      logger_.info("mn_list task failed: " + error_text(error));
    });
  }
  group_->spawn(std::move(task));
}

void MNList::start() { started_ = true; }

void MNList::stop() {
  started_ = false;
  // started_ is cleared at once so nothing new is spawned, while the cancel itself runs later on
  // the executor.
  asio::post(executor_, [this] {
    if (group_) group_->cancel();
  });
}

asio::awaitable<void> MNList::shutdown() {
  started_ = false;
  // group_ is emptied so the destructor has nothing left to cancel; join is given five seconds.
  std::shared_ptr<TaskGroup> group = std::move(group_);
  if (!group) co_return;
  group->cancel();
  co_await group->join(std::chrono::seconds(5));
}

void MNList::on_event(const std::string &event, const std::vector<std::any> &args) {
  if (!started_) return;
  // request_next() does nothing until this flag is set, unless it is called after an error.
  if (event == "wallet_updated") {
    wallet_updated_ = true;
    spawn(request_next());
  } else if (event == "network_updated") {
    spawn(request_next());
  } else if (event == "zuno-net-updated") {
    if (!args.empty()) {
      // A string first argument switches the zuno network: "enabled" turns it on, any other string
      // off.
      if (const auto *status = std::any_cast<std::string>(&args[0])) zuno_net_enabled_ = *status == "enabled";
    }
    spawn(request_next());
  } else if (event == "status") {
    // Status updates drive server diffs only while the zuno network is off, the server is
    // connected and the list is behind.
    if (!zuno_net_enabled_ && server_connected_ && server_connected_() && protx_loading()) spawn(request_server_diff());
  } else if (event == "network-error") {
    spawn(retry_after_error());
  }
}

asio::awaitable<void> MNList::retry_after_error() {
  co_await sleep_for(timers_.error_retry);
  co_await request_next(true);
}

// ---- requests ----

asio::awaitable<void> MNList::request_next(bool after_error) {
  // With the zuno network on, quorums are caught up first and the masternode list after.
  if (!after_error && !wallet_updated_) co_return;
  if (zuno_net_enabled_) {
    if (llmq_loading()) {
      co_await request_peer_diff(false);
    } else if (protx_loading()) {
      co_await request_peer_diff(true);
    }
  } else if (protx_loading()) {
    co_await request_server_diff();
  }
}

asio::awaitable<void> MNList::request_peer_diff(bool get_mns) {
  const auto s = snapshot();
  // Starts from the stored height of the part asked for, or from 0 after repeated base mismatches.
  const int base = needs_full_diff() ? 0 : (get_mns ? s->protx_height : s->llmq_height);
  const std::optional<std::pair<int, int>> params = peer_diff_params(get_mns, base, local_height_(), activation_height_);
  if (!params) co_return;
  if (!note_diff_request(params->first, params->second)) {
    logger_.info("ignore excess getmnlistd request");
    co_return;
  }
  std::optional<ZunoMNListDiffMsg> result;
  std::optional<std::string> error;
  std::exception_ptr failure;
  try {
    if (!requests_.peer_diff) throw std::runtime_error("no peer network");
    result = co_await requests_.peer_diff(params->first, params->second);
  } catch (...) {
    failure = std::current_exception();
  }
  // On cancellation the slot is freed, since no answer will come to clear it, and the cancellation
  // propagates.
  if (failure && is_cancellation(failure)) {
    clear_slot(sent_getmnlistd_);
    std::rethrow_exception(failure);
  }
  // Other failures become error text for on_mnlistdiff, which clears the slot, logs the text and
  // triggers network-error.
  if (failure) {
    error = std::string("getmnlistd(get_mns=") + (get_mns ? "True" : "False") + " params=" + params_text(*params) +
            "): " + request_failure_text(failure);
  }
  co_await on_mnlistdiff(*params, std::move(result), std::move(error));
}

asio::awaitable<void> MNList::request_server_diff() {
  const int base = needs_full_diff() ? 0 : snapshot()->protx_height;
  const std::optional<std::pair<int, int>> params = server_diff_params(base, local_height_(), activation_height_);
  if (!params) co_return;
  if (!note_protx_diff_request(params->first, params->second)) {
    logger_.info("ignore excess protx diff request");
    co_return;
  }
  json::Value result;
  std::optional<std::string> error;
  std::exception_ptr failure;
  try {
    if (!requests_.server_diff) throw std::runtime_error("no index server");
    result = co_await requests_.server_diff(params->first, params->second);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && is_cancellation(failure)) {
    clear_slot(sent_protx_diff_);
    std::rethrow_exception(failure);
  }
  if (failure) {
    error = "request_protx_diff(), params=" + params_text(*params) + ": " + request_failure_text(failure);
  }
  co_await on_protx_diff(*params, std::move(result), std::move(error));
}

void MNList::clear_slot(std::optional<std::pair<int, int>> &slot) {
  std::lock_guard guard(slots_lock_);
  slot.reset();
}

bool MNList::answer_expected(std::optional<std::pair<int, int>> &slot, std::pair<int, int> params,
                             const std::optional<std::string> &error, const std::string &what,
                             const std::string &handler) {
  std::optional<std::pair<int, int>> sent;
  {
    std::lock_guard guard(slots_lock_);
    // The slot is emptied whatever happens next, so another request can be sent.
    sent = std::exchange(slot, std::nullopt);
  }
  if (!sent) {
    logger_.info("ignore unsolicited " + what + " repsonse");
    return false;
  }
  // Params other than the sent ones mean the answer belongs to another request, and it is dropped.
  if (*sent != params) {
    logger_.info(handler + ": queue params differs");
    return false;
  }
  if (error) {
    logger_.info(*error);
    trigger("network-error");
    return false;
  }
  return true;
}

asio::awaitable<void> MNList::on_mnlistdiff(std::pair<int, int> params, std::optional<ZunoMNListDiffMsg> result,
                                            std::optional<std::string> error) {
  if (!answer_expected(sent_getmnlistd_, params, error, "mnlistdiff", "on_mnlistdiff") || !result) co_return;
  MNListDiff diff = MNListDiff::from_msg(*result);
  co_await take_diff(std::move(diff), params);
}

asio::awaitable<void> MNList::on_protx_diff(std::pair<int, int> params, json::Value result,
                                            std::optional<std::string> error) {
  if (!answer_expected(sent_protx_diff_, params, error, "protx diff", "on_protx_diff")) co_return;
  std::optional<MNListDiff> diff;
  try {
    // A reply that fails to parse is logged and dropped without triggering network-error.
    diff = MNListDiff::from_json(result);
  } catch (const std::exception &e) {
    logger_.info(std::string("on_protx_diff: ") + e.what());
  }
  if (!diff) co_return;
  co_await take_diff(std::move(*diff), params);
}

// Static and taking the diff by value, so the task sent to the worker owns what it uses.
asio::awaitable<MNList::Commit> MNList::commit_on_worker(MNList *self, MNListDiff diff, DiffContext context) {
  co_return self->commit_diff(diff, context);
}

// commit_lock_ makes reading, accepting and publishing one step, so two diffs cannot build on the
// same snapshot; a rejected diff throws before anything is published or saved.
MNList::Commit MNList::commit_diff(const MNListDiff &diff, const DiffContext &context) {
  std::lock_guard guard(commit_lock_);
  const std::shared_ptr<const MNListState> current = snapshot();
  Commit commit{accept_mn_list_diff(*current, diff, context)};
  publish(commit.outcome.state);
  base_mismatches_ = 0;
  if (commit.outcome.list_part) {
    // Deleted and changed masternodes are asked for again.
    std::lock_guard info_guard(info_lock_);
    for (const auto *list : {&commit.outcome.deleted_mns, &commit.outcome.diff_hashes})
      for (const std::string &hash : *list) protx_info_.as_object().erase(hash);
  }
  // Saved while commit_lock_ is held, so the file follows commits in order.
  save_list(*commit.outcome.state);
  return commit;
}

asio::awaitable<bool> MNList::take_diff(MNListDiff diff, std::pair<int, int> params) {
  DiffContext context;
  context.base = params.first;
  context.height = params.second;
  context.header = read_header_(params.second);
  context.local_height = local_height_();
  context.activation_height = activation_height_;
  context.load_mns = load_mns_;
  std::optional<Commit> commit;
  std::optional<std::string> failure;
  bool base_mismatch = false;
  try {
    // With a worker the commit runs there and this coroutine resumes with its result; otherwise it
    // runs inline.
    if (worker_) {
      asio::awaitable<Commit> task = commit_on_worker(this, std::move(diff), context);
      commit = co_await asio::co_spawn(*worker_, std::move(task), asio::use_awaitable);
    } else {
      commit = commit_diff(diff, context);
    }
  } catch (const DiffRejected &e) {
    failure = e.what();
    // Only a base mismatch counts toward a full diff; other rejections are just logged.
    base_mismatch = e.reason() == DiffRejection::BaseMismatch;
  } catch (const std::exception &e) {
    if (is_cancellation(std::current_exception())) throw;
    failure = e.what();
  }
  if (failure) {
    logger_.info(*failure);
    if (base_mismatch) ++base_mismatches_;
    co_return false;
  }
  const DiffOutcome &out = commit->outcome;
  logger_.info("diff " + params_text(params) + " taken: list at " + std::to_string(out.state->protx_height) + " with " +
               std::to_string(out.state->protx_mns.size()) + " masternodes, quorums at " +
               std::to_string(out.state->llmq_height) + " with " + std::to_string(out.state->quorums.size()));
  json::Object event;
  event.set("state", static_cast<int>(out.state->protx_state));
  event.set("deleted_mns", string_list(out.deleted_mns));
  event.set("diff_hashes", string_list(out.diff_hashes));
  trigger("mn-list-diff-updated", {json::Value(std::move(event))});
  // Each taken diff schedules the next request, so loading goes on diff by diff until both heights
  // catch up.
  spawn(request_next(true));
  co_return true;
}

// ---- details ----

void MNList::on_protx_info(const json::Value &error, const json::Value &result) {
  // Dropped results leave the hash without info, so the next round asks for it again.
  if (!error.is_null()) {
    logger_.info("on_protx_info: error: " + (error.is_string() ? error.as_string() : json::dump(error)));
    return;
  }
  if (!result.is_object() || !result.contains("proTxHash")) {
    logger_.info("on_protx_info: empty result");
    return;
  }
  if (const std::optional<std::string> problem = protx_info_problem(result)) {
    logger_.info("on_protx_info: " + *problem);
    return;
  }
  const std::string hash = result.at("proTxHash").as_string();
  {
    std::lock_guard guard(info_lock_);
    protx_info_.as_object().set(hash, result);
    // The outpoint index is updated in place so the new masternode can be found before the next
    // rebuild.
    mns_outpoints_[outpoint_text(result.at("collateralHash").as_string(), result.at("collateralIndex").as_int())] = hash;
  }
  save_info(false);
  trigger("mn-list-info-updated", {hash});
}

asio::awaitable<void> MNList::gather_info() {
  for (;;) {
    while (protx_loading()) co_await sleep_for(timers_.loading_poll);
    const std::set<std::string> hashes = process_info();
    // With nothing missing or no server function, a whole round passes before checking again.
    if (hashes.empty() || !requests_.server_info) {
      co_await sleep_for(timers_.info_round);
      continue;
    }
    const auto started = std::chrono::steady_clock::now();
    for (const std::string &hash : hashes) {
      json::Value result;
      json::Value error;
      std::exception_ptr failure;
      try {
        result = co_await requests_.server_info(hash);
      } catch (...) {
        failure = std::current_exception();
      }
      // Cancellation ends the loop; other failures reach on_protx_info as error text and are
      // logged there.
      if (failure && is_cancellation(failure)) std::rethrow_exception(failure);
      if (failure) error = error_text(failure);
      on_protx_info(error, result);
      co_await sleep_for(timers_.info_step);
      // A round lasts at most info_round; hashes not reached are found missing again by the next
      // process_info().
      if (std::chrono::steady_clock::now() - started > timers_.info_round) break;
    }
  }
}

// ---- files ----

void MNList::save_list(const MNListState &state) {
  if (data_dir_.empty()) return;
  std::lock_guard guard(recent_list_lock_);
  try {
    write_mn_list_file(data_dir_ / RECENT_PROTX_LIST_FILE, state);
  } catch (const std::exception &e) {
    logger_.info(std::string("_save_recent_list: ") + e.what());
  }
}

void MNList::save_info(bool force) {
  if (data_dir_.empty()) return;
  // Read before info_lock_ is taken, as protx_info_completeness() locks it itself.
  const double completeness = protx_info_completeness();
  std::lock_guard guard(info_lock_);
  const auto now = std::chrono::steady_clock::now();
  // Skipped when unforced, incomplete and within the throttle interval of an earlier write; the
  // first write and a complete set always go through.
  if (!force && completeness < 1.0 && last_info_write_ != std::chrono::steady_clock::time_point{} &&
      now - last_info_write_ < timers_.info_write_throttle)
    return;
  try {
    write_protx_info_file(data_dir_ / PROTX_INFO_FILE, protx_info_);
    last_info_write_ = now;
  } catch (const std::exception &e) {
    logger_.info(std::string("_save_protx_info: ") + e.what());
  }
}

// ---- reset ----

void MNList::reset() {
  {
    std::lock_guard guard(commit_lock_);
    auto state = std::make_shared<MNListState>();
    // Heights restart at 1 with the state unknown, and the empty list is saved over the old one.
    state->protx_height = 1;
    state->llmq_height = 1;
    state->protx_state = ZEP3_UNKNOWN;
    publish(state);
    save_list(*state);
  }
  {
    std::lock_guard guard(info_lock_);
    protx_info_ = json::Object{};
    mns_outpoints_.clear();
  }
  // Forced, so the emptied info is written even within the throttle interval.
  save_info(true);
  base_mismatches_ = 0;
  // Posted, so the first request starts after reset() returns; spawn() ignores it while stopped,
  // and a request of that kind already outstanding makes it log and return.
  asio::post(executor_, [this] {
    if (zuno_net_enabled_) spawn(request_peer_diff(false));
    else spawn(request_server_diff());
  });
}

}  // namespace halvoren
