// Details of one transaction for the user: its status text, amount, fee and what can be
// done with it (broadcast, save as local, remove).
#include <mutex>

#include "core/wallet/wallet.h"

namespace halvoren {

namespace {

constexpr int kLockedUntilConfirmations = 6;
const char *const kLockPrefix = "Blinklock, ";

// A locked transaction below six confirmations gets the prefix: 3 confirmations gives "Blinklock,
// 3 confirmations", while 6 gives "6 confirmations".
std::string confirmations_text(int conf, bool locked) {
  std::string text = std::to_string(conf) + " confirmations";
  return locked && conf < kLockedUntilConfirmations ? kLockPrefix + text : text;
}

// "Unsigned" or "Partially signed (k/m)" for a transaction that is not complete.
std::string incomplete_status(const Transaction &tx) {
  const auto *partial = dynamic_cast<const PartialTransaction *>(&tx);
  // A transaction that is not a PartialTransaction counts as 0 of 0 and reads "Unsigned".
  const auto [present, required] = partial ? partial->signature_count() : std::pair<int, int>{0, 0};
  if (present == 0) return "Unsigned";
  return "Partially signed (" + std::to_string(present) + "/" + std::to_string(required) + ")";
}

}  // namespace

TxWalletDetails Abstract_Wallet::get_tx_info(const Transaction &tx) const {
  // scoped_lock takes both mutexes together without deadlocking against another order.
  std::scoped_lock guard(lock, transaction_lock);
  TxWalletDetails d;
  const TxWalletDelta delta = get_wallet_delta(tx);
  d.txid = tx.txid();
  d.fee = delta.fee;
  const bool stored = d.txid && db().get_transaction(*d.txid) != nullptr;
  // Saving is offered for a relevant transaction with a txid that is either not stored yet or
  // stored but still incomplete.
  d.can_save_as_local = delta.is_relevant && d.txid && (!stored || !tx.is_complete());

  if (!tx.is_complete()) {
    d.status = incomplete_status(tx);
  } else if (!stored) {
    d.status = "Signed";
    d.can_broadcast = network() != nullptr;
  } else {
    const std::string &txid = *d.txid;
    d.label = get_label_for_txid(txid);
    d.tx_mined_status = get_tx_height(txid);
    d.islock = db().get_islock(txid);
    const TxMinedInfo &info = d.tx_mined_status;
    if (info.height > 0) {
      d.status = info.conf > 0 ? confirmations_text(info.conf, d.islock.has_value()) : "Not verified";
    } else if (info.height == TX_HEIGHT_UNCONF_PARENT || info.height == TX_HEIGHT_UNCONFIRMED) {
      d.status = d.islock ? confirmations_text(info.conf, true) : "Unconfirmed";
      if (!d.fee) d.fee = get_tx_fee(txid);
      const int64_t size = tx.estimated_size();
      // The mempool depth is asked for only with a positive fee, a positive size and a network, so
      // the fee rate in the call is finite and positive.
      if (d.fee && *d.fee > 0 && size > 0 && network())
        d.mempool_depth_bytes = network()->fee_to_depth(static_cast<double>(*d.fee) / static_cast<double>(size));
    } else {
      d.status = "Local";
      d.can_broadcast = network() != nullptr;
      d.can_remove = delta.is_relevant;
    }
  }

  // When all inputs are the wallet's, delta includes the fee, so the fee is added back: a delta of
  // −1200 with a fee of 200 shows −1000.
  if (delta.is_relevant) d.amount = delta.is_all_input_ismine && d.fee ? delta.delta + *d.fee : delta.delta;
  return d;
}

}  // namespace halvoren
