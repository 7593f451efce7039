// What the peer network needs from the masternode list: the heights its diff requests
// start from, the quorum that must have signed an instant lock, and the masternode
// behind a mixing queue. The masternode list implements it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/foundations/bytes.h"
#include "core/p2p/p2p_mnlist.h"
#include "core/transactions/tx_payloads.h"

namespace halvoren {

class ZunoNetMasternodes {
 public:
  // A diff for the quorums is asked only once the chain is this far past them.
  static constexpr int LLMQ_OFFSET = 8;

  virtual ~ZunoNetMasternodes() = default;
  // Height of the masternode list; of the quorum list. No value before the first diff.
  virtual std::optional<int> protx_height() const = 0;
  virtual std::optional<int> llmq_height() const = 0;
  // Where a diff from `base` towards `height` should stop.
  virtual int calc_max_height(int base, int height) const = 0;
  // Records a diff request about to be sent; false when too many are waiting already.
  virtual bool note_diff_request(int base, int height) = 0;
  // The quorum of `llmq_type` responsible for `request_id`; none when none is known.
  virtual std::optional<ZunoQFCommitMsg> quorum_for(uint8_t llmq_type, const Bytes &request_id) const = 0;
  // "ip:port" of the masternode whose collateral is `outpoint`; none when unknown.
  virtual std::optional<std::string> masternode_address(const TxOutPoint &outpoint) const = 0;
};

}  // namespace halvoren
