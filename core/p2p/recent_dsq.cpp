/*
 * Keeps mixing queue announcements heard from peers and hands them out to mixing sessions. add
 * filters by denomination and by a text key, and puts new messages at the front. take_suitable
 * pops from the front, dropping stale ones, ones from unknown masternodes and ones from recently
 * used masternodes, until one fits. Both share msgs_ and keys_ under mutex_.
 */
#include "core/p2p/recent_dsq.h"

#include <algorithm>

namespace halvoren {

bool is_fuzo_denom_bit(int64_t bit) { return bit == 1 || bit == 2 || bit == 4 || bit == 8 || bit == 16; }

bool RecentDsq::add(const ZunoDsqMsg &dsq) {
  if (!is_fuzo_denom_bit(dsq.nDenom)) return false;
  // The key joins denomination, outpoint text and time with ':'. A repeated announcement is
  // caught, but a new time from the same masternode counts as new.
  const std::string key =
      std::to_string(dsq.nDenom) + ":" + dsq.masternodeOutPoint.to_str() + ":" + std::to_string(dsq.nTime);
  size_t length = 0;
  {
    std::lock_guard guard(mutex_);
    if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return false;
    keys_.push_back(key);
    while (keys_.size() > MAX_KEYS) keys_.pop_front();
    msgs_.push_front(dsq);
    while (msgs_.size() > MAX_MSGS) msgs_.pop_back();
    length = msgs_.size();
  }
  logger_.info("added recent dsq, queue length: " + std::to_string(length));
  return true;
}

std::optional<ZunoDsqMsg> RecentDsq::take_suitable(int64_t now, const MasternodeLookup &lookup,
                                                   const std::set<std::string> &recent_mns) {
  while (true) {
    std::optional<ZunoDsqMsg> dsq;
    {
      std::lock_guard guard(mutex_);
      if (msgs_.empty()) return std::nullopt;
      dsq = std::move(msgs_.front());
      msgs_.pop_front();
    }
    const std::string outpoint = dsq->masternodeOutPoint.to_str();
    if (now - dsq->nTime > FUZO_QUEUE_TIMEOUT) {
      logger_.info("is_suitable_dsq: to late to use " + outpoint);
      continue;
    }
    // With no lookup, every announcement counts as unknown and is dropped, which empties the
    // queue.
    const std::optional<std::string> address = lookup ? lookup(dsq->masternodeOutPoint) : std::nullopt;
    if (!address) {
      logger_.info("is_suitable_dsq: dsq with unknown outpoint " + outpoint);
      continue;
    }
    if (recent_mns.count(*address)) {
      logger_.info("is_suitable_dsq: recently used for mixing " + *address);
      continue;
    }
    return dsq;
  }
}

size_t RecentDsq::size() const {
  std::lock_guard guard(mutex_);
  return msgs_.size();
}

}  // namespace halvoren
