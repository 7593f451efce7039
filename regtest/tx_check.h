// What a node checks before it relays a transaction, for the script kinds of this coin's
// wallets: pay-to-public-key-hash, pay-to-public-key and pay-to-script-hash multisig.
// Refusals carry the node's own reject texts, so that clients meet the messages a real
// node would send.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/foundations/chain_params.h"  // COINBASE_MATURITY
#include "core/foundations/errors.h"
#include "core/transactions/transaction.h"
#include "regtest/coins.h"

namespace halvoren::regtest {

// JSON-RPC codes a node gives for refused transactions.
inline constexpr int RPC_DESERIALIZATION_ERROR = -22;
inline constexpr int RPC_TRANSACTION_ERROR = -25;     // missing or spent inputs
inline constexpr int RPC_TRANSACTION_REJECTED = -26;  // against the rules
inline constexpr int RPC_TRANSACTION_ALREADY_IN_CHAIN = -27;

// A transaction the node refuses. what() is the node's reject text, for example
// "bad-txns-inputs-missingorspent", "txn-mempool-conflict", "min relay fee not met, 100 < 226"
// or "mandatory-script-verify-flag-failed (Signature must be zero for failed CHECK(MULTI)SIG operation)".
class TxRejected : public HalvorenError {
 public:
  TxRejected(int code, const std::string &reason) : HalvorenError(reason), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// What acceptance found out about a transaction.
struct MempoolAcceptance {
  int64_t fee = 0;                  // inputs minus outputs, mivs
  int64_t size = 0;                 // serialized bytes
  std::vector<TxOutpoint> spends;   // the coins it spends, in input order
  bool spends_unconfirmed = false;  // some input is a mempool output
};

// Context-free rules (also applied to every transaction of a block): inputs and outputs
// present, output values in range and their sum too, no input twice, size within the
// block limit, and a coinbase only as a block's first transaction (`allow_coinbase`).
// A coinbase is a transaction whose one input spends the null outpoint: 32 zero bytes
// and index 0xFFFFFFFF.
void check_transaction_structure(const Transaction &tx, bool allow_coinbase = false);
// The outpoint the node's own masternode transactions name as their one input. It
// belongs to no coin: the simulated masternodes have no funds.
TxOutpoint node_funds_outpoint();
// A masternode registration or update the node itself puts in its blocks: a special
// transaction (ProRegTx, ProUpServTx, ProUpRegTx, ProUpRevTx) with a payload, the one
// input node_funds_outpoint() and one empty OP_RETURN output of no value. Valid only
// inside a block the node built; the mempool refuses it as spending a missing coin.
bool is_node_masternode_tx(const Transaction &tx);

// The script of input `index` against the output script of the coin it spends; throws
// TxRejected (RPC_TRANSACTION_REJECTED) with "mandatory-script-verify-flag-failed (...)".
// Spends of P2PKH, P2PK, bare multisig and P2SH over those are checked; any other kind
// is refused with the false-stack text. NULLFAIL applies, so a wrong signature gives
// "Signature must be zero for failed CHECK(MULTI)SIG operation".
void verify_input_script(const Transaction &tx, size_t index, const Bytes &spent_script);

// Whether the lock time lets the transaction into the block at `next_height` (time
// locks against `now`): a lock time below it, or every input's sequence final.
bool final_in_next_block(const Transaction &tx, int next_height, int64_t now);

// Every rule for entering the mempool, in the node's order: the structure; standardness
// ("version", "tx-size", "non-final", "scriptsig-size", "scriptsig-not-pushonly", "scriptpubkey",
// "dust" below dust_threshold(relay_fee_per_kb), "multi-op-return"); every input unspent
// (a coin spent by the mempool is "txn-mempool-conflict", an unknown or chain-spent one
// "bad-txns-inputs-missingorspent"); coinbase outputs mature at `next_height` (the height
// of the next block); inputs covering outputs ("bad-txns-in-belowout"); a fee of at least
// `relay_fee_per_kb` per 1000 bytes, truncated but at least 1 ("min relay fee not met,
// <fee> < <required>"); and the scripts last.
MempoolAcceptance check_for_mempool(const Transaction &tx, const CoinView &view, int next_height,
                                    int64_t relay_fee_per_kb);

}  // namespace halvoren::regtest
