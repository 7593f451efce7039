// Instant locks received from peers, each kept with the quorum that must have signed it,
// until the wallet asks whether its transaction is locked. Nothing is verified on the
// way in: a BLS check is slow and most locks are for other people's transactions. What
// a peer can make us keep is capped, per transaction and in total. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/foundations/bytes.h"
#include "core/p2p/p2p_locks.h"
#include "core/p2p/p2p_mnlist.h"

namespace halvoren {

struct RecentISLock {
  std::string txid;  // display hex
  int64_t received = 0;
  ZunoISLockMsg islock;
  ZunoQFCommitMsg quorum;
  Bytes request_id;
};

// The BLS check of an instant lock: the quorum's public key and the lock's signature
// over msg_hash(quorum, request_id). Pure; any thread.
bool verify_islock(const ZunoISLockMsg &islock, const ZunoQFCommitMsg &quorum, const Bytes &request_id);

class RecentISLocks {
 public:
  static constexpr int64_t KEEP_SECONDS = 900;
  static constexpr int64_t PRUNE_EVERY = KEEP_SECONDS / 15;
  // Distinct unverified locks kept for one transaction, and in all.
  static constexpr size_t MAX_PER_TX = 4;
  static constexpr size_t MAX_TOTAL = 4000;

  // Keeps the lock unless the same one is kept already or its transaction has
  // MAX_PER_TX (false then); beyond MAX_TOTAL the oldest goes. Then prunes.
  bool append(RecentISLock entry, int64_t now);
  // Drops entries older than KEEP_SECONDS, at most once every PRUNE_EVERY seconds.
  void prune(int64_t now);
  // Copies of the entries for `txid`.
  std::vector<RecentISLock> for_txid(const std::string &txid) const;
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<RecentISLock> entries_;  // oldest first
  int64_t last_prune_ = 0;
};

}  // namespace halvoren
