/*
 * Verifies an instant lock's BLS signature against its quorum, and holds unverified locks in a
 * capped, time-pruned deque for lookup by transaction id. append enforces the per-transaction and
 * total caps and then calls prune. prune takes mutex_ itself, so append releases the lock before
 * calling it.
 */
#include "core/p2p/recent_islocks.h"

#include <algorithm>

#include "platform/bls/bls12381.h"

namespace halvoren {

bool verify_islock(const ZunoISLockMsg &islock, const ZunoQFCommitMsg &quorum, const Bytes &request_id) {
  // The BLS call receives bare pointers without lengths, so the key, signature and hash sizes are
  // checked first.
  if (quorum.quorumPublicKey.size() != 48 || islock.sig.size() != 96) return false;
  const Bytes hash = islock.msg_hash(quorum, request_id);
  if (hash.size() != 32) return false;
  return bls12381_verify(quorum.quorumPublicKey.data(), islock.sig.data(), hash.data()) == 1;
}

bool RecentISLocks::append(RecentISLock entry, int64_t now) {
  {
    std::lock_guard guard(mutex_);
    size_t for_tx = 0;
    for (const RecentISLock &e : entries_) {
      if (e.txid != entry.txid) continue;
      // The same lock under the same quorum is a duplicate. The same lock under another quorum is
      // a distinct entry and counts toward MAX_PER_TX.
      if (e.islock == entry.islock && e.quorum.quorumHash == entry.quorum.quorumHash) return false;
      ++for_tx;
    }
    if (for_tx >= MAX_PER_TX) return false;
    entries_.push_back(std::move(entry));
    while (entries_.size() > MAX_TOTAL) entries_.pop_front();
  }
  prune(now);
  return true;
}

void RecentISLocks::prune(int64_t now) {
  std::lock_guard guard(mutex_);
  // With PRUNE_EVERY at 900 / 15 = 60, a full scan happens at most once a minute.
  if (now - last_prune_ < PRUNE_EVERY) return;
  last_prune_ = now;
  std::erase_if(entries_, [now](const RecentISLock &e) { return now - e.received > KEEP_SECONDS; });
}

std::vector<RecentISLock> RecentISLocks::for_txid(const std::string &txid) const {
  std::lock_guard guard(mutex_);
  std::vector<RecentISLock> out;
  for (const RecentISLock &e : entries_)
    if (e.txid == txid) out.push_back(e);
  return out;
}

size_t RecentISLocks::size() const {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

}  // namespace halvoren
