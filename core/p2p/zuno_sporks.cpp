/*
 * Keeps the spork values received from peers beside built-in defaults, and the set of peers that
 * sent any. A lookup prefers a received value over the default. A time spork is active once its
 * value is earlier than the given time. One mutex guards the received values and the peer set; the
 * defaults table is built once and never changes.
 */
#include "core/p2p/zuno_sporks.h"

namespace halvoren {

const std::map<int32_t, int64_t> &sporks_defaults() {
  // A function-local static is initialised once, on first call, even when threads race to it.
  static const std::map<int32_t, int64_t> defaults = {
      {static_cast<int32_t>(SporkID::SPORK_2_BLINKLOCK_ENABLED), 0},
      {static_cast<int32_t>(SporkID::SPORK_3_BLINKLOCK_BLOCK_FILTERING), 0},
      {static_cast<int32_t>(SporkID::SPORK_5_BLINKLOCK_MAX_VALUE), 1000},
      {static_cast<int32_t>(SporkID::SPORK_6_NEW_SIGS), Y2099},
      {static_cast<int32_t>(SporkID::SPORK_9_SUPERBLOCKS_ENABLED), Y2099},
      {static_cast<int32_t>(SporkID::SPORK_12_RECONSIDER_BLOCKS), 0},
      {static_cast<int32_t>(SporkID::SPORK_15_DETERMINISTIC_MNS_ENABLED), Y2099},
      {static_cast<int32_t>(SporkID::SPORK_16_BLINKLOCK_AUTOLOCKS), Y2099},
      {static_cast<int32_t>(SporkID::SPORK_17_QUORUM_DKG_ENABLED), Y2099},
      {static_cast<int32_t>(SporkID::SPORK_19_BLOCKPINS_ENABLED), Y2099},
      {static_cast<int32_t>(SporkID::SPORK_20_BLINKLOCK_LLMQ_BASED), Y2099},
  };
  return defaults;
}

void ZunoSporks::set(const std::string &peer, int32_t id, int64_t value) {
  std::lock_guard guard(mutex_);
  gathered_[id] = value;
  from_peers_.insert(peer);
}

std::optional<int64_t> ZunoSporks::value(int32_t id) const {
  std::lock_guard guard(mutex_);
  if (auto it = gathered_.find(id); it != gathered_.end()) return it->second;
  // An id is only reported missing when neither a received value nor a default exists.
  if (auto it = sporks_defaults().find(id); it != sporks_defaults().end()) return it->second;
  return std::nullopt;
}

bool ZunoSporks::is_active(SporkID id, int64_t now) const {
  const std::optional<int64_t> v = value(static_cast<int32_t>(id));
  // For example, a received value of 0 is active at any positive `now`, while the far-future
  // default stays inactive.
  return v && *v < now;
}

size_t ZunoSporks::sources() const {
  std::lock_guard guard(mutex_);
  return from_peers_.size();
}

bool ZunoSporks::from_peer(const std::string &peer) const {
  std::lock_guard guard(mutex_);
  return from_peers_.count(peer) != 0;
}

void ZunoSporks::clear_sources() {
  std::lock_guard guard(mutex_);
  from_peers_.clear();
}

json::Value ZunoSporks::as_dict(int64_t now) const {
  // Defaults go in first so that a received value for the same id overwrites its row and flips
  // "default" to false. Received ids without a default still get a row.
  std::map<int32_t, std::pair<int64_t, bool>> rows;  // id -> (value, is default)
  {
    // Only the copy into `rows` happens under the lock; the JSON is built after it is released.
    std::lock_guard guard(mutex_);
    for (const auto &[id, v] : sporks_defaults()) rows[id] = {v, true};
    for (const auto &[id, v] : gathered_) rows[id] = {v, false};
  }
  json::Object out;
  for (const auto &[id, row] : rows) {
    json::Object entry;
    entry.set("name", enum_text<SporkID>(id));
    entry.set("active", row.first < now);
    entry.set("value", row.first);
    entry.set("default", row.second);
    out.set(std::to_string(id), std::move(entry));
  }
  return out;
}

}  // namespace halvoren
