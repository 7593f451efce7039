/*
 * Verifies by merkle proof, against locally held headers, the wallet transactions the server
 * reports as mined. main_task loops on the wallet-change signal. Each pass first handles a switch
 * of chain by undoing verifications above the fork, then request_proofs starts one verify_proof
 * per transaction whose header is held, and times those still waiting for a header.
 * requested_merkle_, merkle_roots_ and awaiting_header_ are shared by these tasks.
 * remove_spv_proof_for_tx posts its change to the network executor rather than touching them
 * directly.
 */
#include "core/network/spv.h"

#include "core/foundations/coroutine_frames.h"
#include "core/network/merkle_verify.h"
#include "core/network/network_errors.h"

namespace halvoren {

namespace asio = boost::asio;

namespace {

constexpr auto kMainPeriod = std::chrono::milliseconds(100);

// A chain's headers as the wallet checks its stored verifications against them.
class ChainHeaders final : public ChainHeaderView {
 public:
  explicit ChainHeaders(const Blockchain &chain) : chain_(chain) {}
  // Gives undo_verifications the current chain's header hash at a height, or nothing where this
  // chain holds no header.
  std::optional<std::string> header_hash_at(int height) const override {
    const std::optional<BlockHeader> header = chain_.read_header(height);
    if (!header) return std::nullopt;
    return hash_header(header);
  }

 private:
  const Blockchain &chain_;
};

asio::awaitable<void> fetch_chunk(Network &network, int height) {
  co_await network.request_chunk(height, std::nullopt, true);
}

}  // namespace

SPV::SPV(Network &network, std::shared_ptr<LeasedWallet> wallet, std::shared_ptr<AsyncSignal> wallet_changed,
         std::chrono::milliseconds header_wait)
    : NetworkJobOnDefaultServer(network, get_logger("verifier")),
      wallet_(std::move(wallet)),
      wallet_changed_(std::move(wallet_changed)),
      header_wait_(header_wait) {}

SPV::~SPV() = default;

// Only outstanding proof requests count; transactions still waiting for a header do not.
bool SPV::is_up_to_date() const { return requested_merkle_.empty(); }

void SPV::remove_spv_proof_for_tx(const std::string &txid) {
  // The job may be gone by the time the posted task runs; the weak pointer then makes the task do
  // nothing.
  std::weak_ptr<NetworkJobOnDefaultServer> weak = weak_from_this();
  asio::post(network().executor(), [weak, txid]() {
    if (auto self = weak.lock()) {
      auto spv = std::static_pointer_cast<SPV>(self);
      spv->merkle_roots_.erase(txid);
      spv->requested_merkle_.erase(txid);
    }
  });
}

void SPV::reset() {
  merkle_roots_.clear();
  requested_merkle_.clear();
  awaiting_header_.clear();
}

void SPV::start_tasks() { spawn(main_task()); }

asio::awaitable<void> SPV::main_task() {
  blockchain_ = network().blockchain();
  while (true) {
    // The pulse count is taken before the pass, and that count is what wait_after gets.
    const uint64_t seen = wallet_changed_->pulses();
    maybe_undo_verifications();
    request_proofs();
    co_await wallet_changed_->wait_after(seen, kMainPeriod);
  }
}

void SPV::maybe_undo_verifications() {
  const std::shared_ptr<Blockchain> current = network().blockchain();
  // No chain, or the same one as before: nothing to undo. The first chain seen has no predecessor,
  // so nothing is undone then either.
  if (!current || current == blockchain_) return;
  const std::shared_ptr<Blockchain> old = blockchain_;
  blockchain_ = current;
  if (!old) return;
  // Verifications above the last block both chains share are undone; the transactions returned
  // lose their cached state and are verified again.
  const int above_height = current->get_height_of_last_common_block_with_chain(*old);
  logger_.info("undoing verifications above height " + std::to_string(above_height));
  const ChainHeaders headers(*current);
  for (const std::string &txid : wallet_->lease()->undo_verifications(headers, above_height)) {
    logger_.info("redoing " + txid);
    merkle_roots_.erase(txid);
    requested_merkle_.erase(txid);
  }
}

void SPV::request_proofs() {
  if (!blockchain_) return;
  const int local_height = blockchain_->height();
  const int max_checkpoint = network().registry().context().max_checkpoint();
  const auto now = std::chrono::steady_clock::now();
  std::map<std::string, std::chrono::steady_clock::time_point> still_awaiting;
  for (const auto &[txid, height] : wallet_->lease()->get_unverified_txs()) {
    if (requested_merkle_.contains(txid) || merkle_roots_.contains(txid)) continue;
    // Heights 0 and -1 mark mempool entries, which have no block to prove against.
    if (height <= 0) continue;
    const bool header_missing = height > local_height || !blockchain_->read_header(height);
    if (header_missing) {
      // The server said the transaction is in a block: it owes us that block's header.
      const auto since = awaiting_header_.find(txid);
      const auto first = since == awaiting_header_.end() ? now : since->second;
      // The wait is timed from the first pass that found the header missing, and is carried over
      // in still_awaiting.
      if (now - first > header_wait_)
        throw GracefulDisconnect("server did not deliver the header at height " + std::to_string(height) +
                                     " of transaction " + txid,
                                 LogLevel::Warning);
      still_awaiting[txid] = first;
      // Only heights inside the local chain and below the last checkpoint are fetched here, as a
      // chunk.
      if (height <= local_height && height < max_checkpoint) spawn(fetch_chunk(network(), height));
      continue;
    }
    logger_.info("requested merkle " + txid);
    requested_merkle_.insert(txid);
    spawn(verify_proof(txid, height));
  }
  // Replacing the map drops every transaction no longer waiting, so its wait starts afresh if it
  // returns.
  awaiting_header_ = std::move(still_awaiting);
}

asio::awaitable<void> SPV::verify_proof(std::string txid, int height) {
  MerkleProof proof;
  try {
    proof = co_await network().get_merkle_for_transaction(txid, height);
  } catch (const UntrustedServerReturnedError &) {
    logger_.info("tx " + txid + " not at height " + std::to_string(height));
    wallet_->lease()->remove_unverified_tx(txid, height);
    requested_merkle_.erase(txid);
    co_return;
  }
  if (proof.block_height != height) {
    logger_.info("requested tx_height " + std::to_string(height) + " differs from received tx_height " +
                 std::to_string(proof.block_height) + " for txid " + txid);
    // From here the header at the server's height is the one checked against.
    height = static_cast<int>(proof.block_height);
  }
  std::optional<BlockHeader> header;
  {
    // The header is read while holding the network's header lock, released before verification.
    AsyncMutex::Guard guard = co_await network().header_lock().lock();
    if (const std::shared_ptr<Blockchain> chain = network().blockchain()) header = chain->read_header(height);
  }
  try {
    verify_tx_is_in_block(txid, proof.merkle, proof.pos, header, height);
  } catch (const MerkleVerificationFailure &e) {
    const json::Value skip = network().config().get("skipmerklecheck");
    // Only a config value that is the boolean true skips the check; any other value disconnects.
    if (!(skip.is_bool() && skip.as_bool())) {
      logger_.info(e.what());
      throw GracefulDisconnect(e.what());
    }
    logger_.info("skipping merkle proof check " + txid);
  }
  requested_merkle_.erase(txid);
  // Without the header there is nothing to record: the transaction is tried again.
  if (!header) co_return;
  // The root is recorded so that later passes of request_proofs skip this transaction until it is
  // removed or undone.
  merkle_roots_[txid] = header->merkle_root;
  logger_.info("verified " + txid);
  TxMinedInfo info;
  info.height = height;
  info.timestamp = header->timestamp;
  info.txpos = proof.pos;
  info.header_hash = hash_header(header);
  wallet_->lease()->add_verified_tx(txid, info);
  wallet_changed_->pulse();
}

}  // namespace halvoren
