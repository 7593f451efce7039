// Mixing queue announcements ("dsq") heard from peers, newest first, for the mixing
// sessions to pick a masternode that is forming a queue. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/foundations/logging.h"
#include "core/p2p/p2p_mixing.h"

namespace halvoren {

// Whether `bit` is the nDenom of one of the mixing denominations (1, 2, 4, 8, 16).
bool is_fuzo_denom_bit(int64_t bit);

class RecentDsq {
 public:
  static constexpr size_t MAX_MSGS = 100;
  static constexpr size_t MAX_KEYS = 50;
  static constexpr int64_t FUZO_QUEUE_TIMEOUT = 30;  // seconds a queue stays usable

  // "masternode address:port" of the masternode owning an outpoint; none when unknown.
  using MasternodeLookup = std::function<std::optional<std::string>(const TxOutPoint &)>;

  // Keeps the announcement at the front unless its denomination is unknown or its key
  // (denomination, outpoint and time) is among the last MAX_KEYS seen; false then.
  bool add(const ZunoDsqMsg &dsq);
  // Takes announcements from the front until one is suitable (at most
  // FUZO_QUEUE_TIMEOUT old, from a known masternode not in `recent_mns`) and returns it;
  // the unsuitable ones are dropped.
  std::optional<ZunoDsqMsg> take_suitable(int64_t now, const MasternodeLookup &lookup,
                                          const std::set<std::string> &recent_mns);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<ZunoDsqMsg> msgs_;   // newest first
  std::deque<std::string> keys_;  // oldest first
  Logger logger_ = get_logger("zuno_net", 'Z');
};

}  // namespace halvoren
