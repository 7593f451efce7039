// The SPV verifier: proves that each confirmed transaction of a wallet is in a block of
// the local header chain, with the main server's Merkle branch checked against the
// header's Merkle root, and undoes verifications when the followed chain changes.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/network/network_job.h"
#include "core/network/wallet_lease.h"

namespace halvoren {

class SPV final : public NetworkJobOnDefaultServer {
 public:
  // `wallet_changed` (shared with the wallet's synchronizer) wakes the verifier's round
  // at once and is pulsed when a verification reaches the wallet. `header_wait`: how
  // long a transaction may wait for the header of the height the server reported before
  // the server counts as withholding it.
  SPV(Network &network, std::shared_ptr<LeasedWallet> wallet, std::shared_ptr<AsyncSignal> wallet_changed,
      std::chrono::milliseconds header_wait = std::chrono::minutes(5));
  ~SPV() override;

  // On the loop: no proof pending.
  bool is_up_to_date() const;
  // Any thread: forgets the transaction's accepted or pending proof.
  void remove_spv_proof_for_tx(const std::string &txid);

 protected:
  void reset() override;
  void start_tasks() override;

 private:
  boost::asio::awaitable<void> main_task();
  void maybe_undo_verifications();
  void request_proofs();
  boost::asio::awaitable<void> verify_proof(std::string txid, int height);

  std::shared_ptr<LeasedWallet> wallet_;
  std::shared_ptr<AsyncSignal> wallet_changed_;
  std::chrono::milliseconds header_wait_;
  std::shared_ptr<Blockchain> blockchain_;
  std::map<std::string, std::string> merkle_roots_;  // txid -> verified root
  std::set<std::string> requested_merkle_;
  // Transactions waiting for a header the server has not delivered, since when.
  std::map<std::string, std::chrono::steady_clock::time_point> awaiting_header_;
};

}  // namespace halvoren
