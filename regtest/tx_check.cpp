// Relay checks of the regression-test node. Scripts are not run by a general interpreter:
// the spent output must be one of the kinds the wallets make (P2PKH, P2PK, bare multisig,
// P2SH over those), and its opcodes are then executed with the node's standard flags
// (P2SH, strict DER, low S, strict encoding, NULLDUMMY, NULLFAIL, clean stack, push-only
// and minimal pushes), so that faults surface in the order and with the texts of a node.
#include "regtest/tx_check.h"

#include <algorithm>
#include <ctime>
#include <array>
#include <optional>
#include <set>
#include <stdexcept>

#include "core/foundations/address.h"
#include "core/foundations/ecc.h"
#include "core/foundations/hash.h"
#include "core/foundations/script.h"

namespace halvoren::regtest {
namespace {

constexpr size_t MAX_TX_SIZE = 1000000;           // a block's size limit
constexpr size_t MAX_STANDARD_TX_SIZE = 100000;
constexpr size_t MAX_STANDARD_SCRIPTSIG_SIZE = 1650;
constexpr size_t MAX_OP_RETURN_RELAY = 83;         // 80 bytes of data and their push
constexpr size_t MAX_SCRIPT_SIZE = 10000;
constexpr size_t MAX_SCRIPT_ELEMENT_SIZE = 520;
constexpr size_t MAX_STACK_SIZE = 1000;
constexpr int MAX_STANDARD_BARE_MULTISIG_KEYS = 3;

constexpr uint8_t op_of(opcodes o) { return static_cast<uint8_t>(o); }

[[noreturn]] void reject(const std::string &reason, int code = RPC_TRANSACTION_REJECTED) {
  throw TxRejected(code, reason);
}

// The node's script error texts.
namespace err {
constexpr const char *EVAL_FALSE = "Script evaluated without error but finished with a false/empty top stack element";
constexpr const char *EQUALVERIFY = "Script failed an OP_EQUALVERIFY operation";
constexpr const char *SIG_PUSHONLY = "Only push operators allowed in signatures";
constexpr const char *SIG_DER = "Non-canonical DER signature";
constexpr const char *SIG_HIGH_S = "Non-canonical signature: S value is unnecessarily high";
constexpr const char *SIG_HASHTYPE = "Signature hash type missing or not understood";
constexpr const char *SIG_NULLDUMMY = "Dummy CHECKMULTISIG argument must be zero";
constexpr const char *SIG_NULLFAIL = "Signature must be zero for failed CHECK(MULTI)SIG operation";
constexpr const char *PUBKEYTYPE = "Public key is neither compressed or uncompressed";
constexpr const char *INVALID_STACK_OPERATION = "Operation not valid with the current stack size";
constexpr const char *CLEANSTACK = "Extra items left on stack after execution";
constexpr const char *PUSH_SIZE = "Push value size limit exceeded";
constexpr const char *MINIMALDATA = "Data push larger than necessary";
constexpr const char *BAD_OPCODE = "Opcode missing or not understood";
constexpr const char *STACK_SIZE = "Stack size limit exceeded";
constexpr const char *SCRIPT_SIZE = "Script is too large";
}  // namespace err

[[noreturn]] void script_error(const char *text) {
  reject(std::string("mandatory-script-verify-flag-failed (") + text + ")");
}

Bytes serialized(const Transaction &tx) {
  try {
    return tx.serialize_to_network_bytes();
  } catch (const HalvorenError &) {
    // An unsigned partial transaction has no network form.
    reject("TX decode failed", RPC_DESERIALIZATION_ERROR);
  }
}

bool is_null_prevout(const TxOutpoint &p) { return p.out_idx == 0xFFFFFFFF && p.is_coinbase(); }

bool is_coinbase_tx(const Transaction &tx) { return tx.num_inputs() == 1 && is_null_prevout(tx.txin(0).prevout); }

// Parsed and push-only, as IsPushOnly: OP_0..OP_16 (OP_RESERVED included) only.
std::optional<std::vector<ScriptOp>> push_only_ops(const Bytes &script) {
  std::vector<ScriptOp> ops;
  try {
    ops = script_GetOp(script);
  } catch (const MalformedBitcoinScript &) {
    return std::nullopt;
  }
  for (const auto &o : ops)
    if (o.op > op_of(opcodes::OP_16)) return std::nullopt;
  return ops;
}

bool is_push_opcode(uint8_t op) { return op <= op_of(opcodes::OP_PUSHDATA4); }

// The encodings a public key may have on the wire (33 bytes 02/03, 65 bytes 04/06/07).
bool valid_pubkey_size(const Bytes &k) {
  if (k.empty()) return false;
  if (k[0] == 2 || k[0] == 3) return k.size() == 33;
  if (k[0] == 4 || k[0] == 6 || k[0] == 7) return k.size() == 65;
  return false;
}

// ---------------------------------------------------------------- output kinds

struct Multisig {
  int m = 0;
  std::vector<Bytes> keys;
};

int small_int_op(uint8_t op) {
  if (op >= op_of(opcodes::OP_1) && op <= op_of(opcodes::OP_16)) return op - op_of(opcodes::OP_1) + 1;
  return -1;
}

// OP_m <key>... OP_n OP_CHECKMULTISIG with direct pushes for the keys.
std::optional<Multisig> match_multisig(const Bytes &script) {
  std::vector<ScriptOp> ops;
  try {
    ops = script_GetOp(script);
  } catch (const MalformedBitcoinScript &) {
    return std::nullopt;
  }
  if (ops.size() < 4 || ops.back().op != op_of(opcodes::OP_CHECKMULTISIG)) return std::nullopt;
  const int m = small_int_op(ops.front().op);
  const int n = small_int_op(ops[ops.size() - 2].op);
  if (m < 1 || n < m || static_cast<size_t>(n) != ops.size() - 3) return std::nullopt;
  Multisig ms;
  ms.m = m;
  for (size_t i = 1; i + 2 < ops.size(); ++i) {
    if (ops[i].op == 0 || ops[i].op >= op_of(opcodes::OP_PUSHDATA1) || !ops[i].data) return std::nullopt;
    ms.keys.push_back(*ops[i].data);
  }
  return ms;
}

std::optional<Bytes> match_p2pk(const Bytes &script) {
  const bool fits = (script.size() == 35 && script[0] == 33) || (script.size() == 67 && script[0] == 65);
  if (!fits || script.back() != op_of(opcodes::OP_CHECKSIG)) return std::nullopt;
  return Bytes(script.begin() + 1, script.end() - 1);
}

bool is_standard_output(const Bytes &script, bool &null_data) {
  null_data = false;
  if (match_p2pkh(script) || match_p2sh(script)) return true;
  if (auto pk = match_p2pk(script)) return valid_pubkey_size(*pk);
  if (auto ms = match_multisig(script))
    return static_cast<int>(ms->keys.size()) <= MAX_STANDARD_BARE_MULTISIG_KEYS &&
           std::all_of(ms->keys.begin(), ms->keys.end(), valid_pubkey_size);
  if (!script.empty() && script[0] == op_of(opcodes::OP_RETURN)) {
    null_data = true;
    return script.size() <= MAX_OP_RETURN_RELAY &&
           push_only_ops(Bytes(script.begin() + 1, script.end())).has_value();
  }
  return false;
}

// ---------------------------------------------------------------- script execution

using Stack = std::vector<Bytes>;

bool cast_to_bool(const Bytes &v) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] != 0) return !(i == v.size() - 1 && v[i] == 0x80);  // negative zero is false
  return false;
}

bool minimal_push(const Bytes &data, uint8_t op) {
  if (data.empty()) return op == op_of(opcodes::OP_0);
  if (data.size() == 1 && data[0] >= 1 && data[0] <= 16) return op == op_of(opcodes::OP_1) + data[0] - 1;
  if (data.size() == 1 && data[0] == 0x81) return op == op_of(opcodes::OP_1NEGATE);
  if (data.size() <= 75) return op == data.size();
  if (data.size() <= 255) return op == op_of(opcodes::OP_PUSHDATA1);
  if (data.size() <= 65535) return op == op_of(opcodes::OP_PUSHDATA2);
  return true;
}

// BIP 66: 0x30 len 0x02 lenR R 0x02 lenS S hashtype, every number minimally encoded and
// positive.
bool is_strict_der(const Bytes &sig) {
  if (sig.size() < 9 || sig.size() > 73) return false;
  if (sig[0] != 0x30 || sig[1] != sig.size() - 3) return false;
  const size_t len_r = sig[3];
  if (5 + len_r >= sig.size()) return false;
  const size_t len_s = sig[5 + len_r];
  if (len_r + len_s + 7 != sig.size()) return false;
  if (sig[2] != 0x02 || len_r == 0 || (sig[4] & 0x80)) return false;
  if (len_r > 1 && sig[4] == 0x00 && !(sig[5] & 0x80)) return false;
  if (sig[len_r + 4] != 0x02 || len_s == 0 || (sig[len_r + 6] & 0x80)) return false;
  if (len_s > 1 && sig[len_r + 6] == 0x00 && !(sig[len_r + 7] & 0x80)) return false;
  return true;
}

// S of a strict-DER signature at most n/2.
bool has_low_s(const Bytes &sig) {
  static constexpr std::array<uint8_t, 32> HALF_ORDER = {
      0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0x5D, 0x57, 0x6E, 0x73, 0x57, 0xA4, 0x50, 0x1D, 0xDF, 0xE9, 0x2F, 0x46, 0x68, 0x1B, 0x20, 0xA0};
  const size_t len_r = sig[3];
  size_t start = len_r + 6;
  const size_t end = start + sig[len_r + 5];
  while (start < end && sig[start] == 0) ++start;
  const size_t len = end - start;
  if (len != 32) return len < 32;
  return !std::lexicographical_compare(HALF_ORDER.begin(), HALF_ORDER.end(), sig.begin() + static_cast<std::ptrdiff_t>(start),
                                       sig.begin() + static_cast<std::ptrdiff_t>(end));
}

// An empty signature is allowed: it fails the check without NULLFAIL.
void check_signature_encoding(const Bytes &sig) {
  if (sig.empty()) return;
  if (!is_strict_der(sig)) script_error(err::SIG_DER);
  if (!has_low_s(sig)) script_error(err::SIG_HIGH_S);
  // The node understands ALL, NONE and SINGLE; these wallets sign with ALL only, so
  // the others are refused here too.
  if (sig.back() != SIGHASH_ALL) script_error(err::SIG_HASHTYPE);
}

void check_pubkey_encoding(const Bytes &key) {
  const bool ok = (key.size() == 33 && (key[0] == 2 || key[0] == 3)) || (key.size() == 65 && key[0] == 4);
  if (!ok) script_error(err::PUBKEYTYPE);
}

class Executor {
 public:
  Executor(const Transaction &tx, size_t index) : tx_(tx), index_(index) {}

  // Runs a script whose kind was matched before; `code` is what signatures commit to.
  void run(const std::vector<ScriptOp> &ops, Stack &stack, const Bytes &code) const {
    for (const auto &o : ops) {
      if (is_push_opcode(o.op)) {
        if (o.data->size() > MAX_SCRIPT_ELEMENT_SIZE) script_error(err::PUSH_SIZE);
        if (!minimal_push(*o.data, o.op)) script_error(err::MINIMALDATA);
        stack.push_back(*o.data);
      } else if (o.op == op_of(opcodes::OP_1NEGATE)) {
        stack.push_back({0x81});
      } else if (small_int_op(o.op) > 0) {
        stack.push_back({static_cast<uint8_t>(small_int_op(o.op))});
      } else if (o.op == op_of(opcodes::OP_DUP)) {
        need(stack, 1);
        stack.push_back(stack.back());
      } else if (o.op == op_of(opcodes::OP_HASH160)) {
        need(stack, 1);
        stack.back() = hash_160(stack.back());
      } else if (o.op == op_of(opcodes::OP_EQUAL) || o.op == op_of(opcodes::OP_EQUALVERIFY)) {
        need(stack, 2);
        const bool equal = stack[stack.size() - 2] == stack.back();
        stack.resize(stack.size() - 2);
        if (o.op == op_of(opcodes::OP_EQUALVERIFY)) {
          if (!equal) script_error(err::EQUALVERIFY);
        } else {
          stack.push_back(equal ? Bytes{1} : Bytes{});
        }
      } else if (o.op == op_of(opcodes::OP_CHECKSIG)) {
        checksig(stack, code);
      } else if (o.op == op_of(opcodes::OP_CHECKMULTISIG)) {
        checkmultisig(stack, code);
      } else {
        script_error(err::BAD_OPCODE);
      }
      if (stack.size() > MAX_STACK_SIZE) script_error(err::STACK_SIZE);
    }
  }

 private:
  static void need(const Stack &stack, size_t n) {
    if (stack.size() < n) script_error(err::INVALID_STACK_OPERATION);
  }

  bool signature_valid(const Bytes &sig, const Bytes &key, const Bytes &code) const {
    if (sig.empty()) return false;
    try {
      const Bytes der(sig.begin(), sig.end() - 1);
      const Bytes sig64 = sig_string_from_der_sig(der);
      return verify_signature(key, sig64, tx_.signature_hash(index_, code, sig.back()));
    } catch (const HalvorenError &) {
      return false;
    }
  }

  // NULLFAIL applies: a failed check with a non-empty signature is an error of its own,
  // so a wrong key or a tampered signature gives the NULLFAIL text, not a false stack.
  void checksig(Stack &stack, const Bytes &code) const {
    need(stack, 2);
    const Bytes &sig = stack[stack.size() - 2];
    const Bytes &key = stack.back();
    check_signature_encoding(sig);
    check_pubkey_encoding(key);
    const bool ok = signature_valid(sig, key, code);
    if (!ok && !sig.empty()) script_error(err::SIG_NULLFAIL);
    stack.resize(stack.size() - 2);
    stack.push_back(ok ? Bytes{1} : Bytes{});
  }

  // As the node: signatures matched against keys in order, a key passed over is not
  // tried again, and one extra (dummy) item is consumed that must be empty.
  void checkmultisig(Stack &stack, const Bytes &code) const {
    auto top = [&stack](size_t depth) -> const Bytes & { return stack[stack.size() - depth]; };
    size_t i = 1;
    need(stack, i);
    int n_keys = top(i).empty() ? 0 : top(i)[0];  // an OP_n of the matched script
    size_t ikey = ++i;
    size_t ikey2 = static_cast<size_t>(n_keys) + 2;  // items before the signatures
    i += static_cast<size_t>(n_keys);
    need(stack, i);
    int n_sigs = top(i).empty() ? 0 : top(i)[0];
    size_t isig = ++i;
    i += static_cast<size_t>(n_sigs);
    need(stack, i);  // the signatures and the dummy

    bool success = true;
    while (success && n_sigs > 0) {
      const Bytes &sig = top(isig);
      const Bytes &key = top(ikey);
      check_signature_encoding(sig);
      check_pubkey_encoding(key);
      if (signature_valid(sig, key, code)) {
        ++isig;
        --n_sigs;
      }
      ++ikey;
      --n_keys;
      if (n_sigs > n_keys) success = false;
    }
    while (i-- > 1) {
      if (!success && ikey2 == 0 && !stack.back().empty()) script_error(err::SIG_NULLFAIL);
      if (ikey2 > 0) --ikey2;
      stack.pop_back();
    }
    if (!stack.back().empty()) script_error(err::SIG_NULLDUMMY);
    stack.pop_back();
    stack.push_back(success ? Bytes{1} : Bytes{});
  }

  const Transaction &tx_;
  size_t index_;
};

// The kinds a spent script (or a redeem script) may have.
bool runnable(const Bytes &script) {
  return match_p2pkh(script) || match_p2pk(script) || match_multisig(script);
}

void require_true_top(const Stack &stack) {
  if (stack.empty() || !cast_to_bool(stack.back())) script_error(err::EVAL_FALSE);
}

}  // namespace

void check_transaction_structure(const Transaction &tx, bool allow_coinbase) {
  if (tx.num_inputs() == 0) reject("bad-txns-vin-empty");
  if (tx.num_outputs() == 0) reject("bad-txns-vout-empty");
  if (serialized(tx).size() > MAX_TX_SIZE) reject("bad-txns-oversize");
  int64_t total = 0;
  for (size_t i = 0; i < tx.num_outputs(); ++i) {
    const int64_t v = tx.txout(i).value;
    if (v < 0) reject("bad-txns-vout-negative");
    if (v > max_output_value()) reject("bad-txns-vout-toolarge");
    total += v;  // both at most the supply: no overflow
    if (total > max_output_value()) reject("bad-txns-txouttotal-toolarge");
  }
  std::set<TxOutpoint> seen;
  for (size_t i = 0; i < tx.num_inputs(); ++i)
    if (!seen.insert(tx.txin(i).prevout).second) reject("bad-txns-inputs-duplicate");
  if (is_coinbase_tx(tx)) {
    const size_t len = tx.txin(0).script_sig ? tx.txin(0).script_sig->size() : 0;
    if (len < 2 || len > 100) reject("bad-cb-length");
    if (!allow_coinbase) reject("coinbase");
  } else {
    for (size_t i = 0; i < tx.num_inputs(); ++i)
      if (is_null_prevout(tx.txin(i).prevout)) reject("bad-txns-prevout-null");
  }
}

TxOutpoint node_funds_outpoint() {
  return TxOutpoint(sha256d(std::string_view("Zuno Halvoren regtest masternode funds")), 0);
}

bool is_node_masternode_tx(const Transaction &tx) {
  return tx.version() == SPECIAL_TX_VERSION && tx.tx_type() >= SPEC_PRO_REG_TX && tx.tx_type() <= SPEC_PRO_UP_REV_TX &&
         tx.extra_payload().object() != nullptr && tx.num_inputs() == 1 &&
         tx.txin(0).prevout == node_funds_outpoint() && tx.num_outputs() == 1 && tx.txout(0).value == 0 &&
         tx.txout(0).scriptpubkey == Bytes(1, static_cast<uint8_t>(opcodes::OP_RETURN));
}

void verify_input_script(const Transaction &tx, size_t index, const Bytes &spent_script) {
  if (index >= tx.num_inputs()) throw std::out_of_range("verify_input_script: no input " + std::to_string(index));
  const Bytes script_sig = tx.txin(index).script_sig.value_or(Bytes{});
  const auto sig_ops = push_only_ops(script_sig);
  if (!sig_ops) script_error(err::SIG_PUSHONLY);
  if (script_sig.size() > MAX_SCRIPT_SIZE) script_error(err::SCRIPT_SIZE);

  const Executor exec(tx, index);
  Stack stack;
  exec.run(*sig_ops, stack, {});

  const bool p2sh = match_p2sh(spent_script).has_value();
  // Other kinds would need a general interpreter; the node refuses them as unproven.
  if (!p2sh && !runnable(spent_script)) script_error(err::EVAL_FALSE);
  const Stack sig_stack = stack;
  exec.run(script_GetOp(spent_script), stack, spent_script);
  require_true_top(stack);

  if (p2sh) {
    // The hash matched, so the last push is the redeem script.
    stack = sig_stack;
    const Bytes redeem = stack.back();
    stack.pop_back();
    if (!runnable(redeem)) script_error(err::EVAL_FALSE);
    exec.run(script_GetOp(redeem), stack, redeem);
    require_true_top(stack);
  }
  if (stack.size() != 1) script_error(err::CLEANSTACK);
}

bool final_in_next_block(const Transaction &tx, int next_height, int64_t now) {
  const int64_t locktime = tx.locktime();
  if (locktime == 0) return true;
  // Below this a lock time is a height, from it on a time.
  constexpr int64_t kLocktimeThreshold = 500000000;
  if (locktime < (locktime < kLocktimeThreshold ? int64_t{next_height} : now)) return true;
  for (size_t i = 0; i < tx.num_inputs(); ++i)
    if (tx.txin(i).nsequence != 0xffffffff) return false;
  return true;
}

MempoolAcceptance check_for_mempool(const Transaction &tx, const CoinView &view, int next_height,
                                    int64_t relay_fee_per_kb) {
  check_transaction_structure(tx, false);
  MempoolAcceptance acc;
  acc.size = static_cast<int64_t>(serialized(tx).size());

  // Standardness of the transaction itself, before any coin is looked up.
  const auto version = static_cast<int32_t>(tx.version());
  if (version < 1 || version > static_cast<int32_t>(SPECIAL_TX_VERSION)) reject("version");
  if (static_cast<size_t>(acc.size) > MAX_STANDARD_TX_SIZE) reject("tx-size");
  // A transaction that may not enter the next block is not relayed either.
  if (!final_in_next_block(tx, next_height, static_cast<int64_t>(std::time(nullptr)))) reject("non-final");
  for (size_t i = 0; i < tx.num_inputs(); ++i) {
    const Bytes script_sig = tx.txin(i).script_sig.value_or(Bytes{});
    if (script_sig.size() > MAX_STANDARD_SCRIPTSIG_SIZE) reject("scriptsig-size");
    if (!push_only_ops(script_sig)) reject("scriptsig-not-pushonly");
  }
  const int64_t dust = dust_threshold(relay_fee_per_kb);
  int data_outputs = 0;
  for (size_t i = 0; i < tx.num_outputs(); ++i) {
    const TxOutput &out = tx.txout(i);
    bool null_data = false;
    if (!is_standard_output(out.scriptpubkey, null_data)) reject("scriptpubkey");
    if (null_data)
      ++data_outputs;
    else if (out.value < dust)
      reject("dust");
  }
  if (data_outputs > 1) reject("multi-op-return");

  // Every conflict is found before a missing coin, as the node looks at the mempool first.
  std::vector<const Coin *> coins;
  for (size_t i = 0; i < tx.num_inputs(); ++i)
    if (view.lookup(tx.txin(i).prevout).state == CoinState::spent_in_mempool) reject("txn-mempool-conflict");
  for (size_t i = 0; i < tx.num_inputs(); ++i) {
    const CoinLookup found = view.lookup(tx.txin(i).prevout);
    if (found.state != CoinState::unspent || !found.coin)
      reject("bad-txns-inputs-missingorspent", RPC_TRANSACTION_ERROR);
    coins.push_back(found.coin);
    acc.spends.push_back(tx.txin(i).prevout);
    if (found.coin->height == 0) acc.spends_unconfirmed = true;
  }

  int64_t value_in = 0;
  for (const Coin *coin : coins) {
    if (coin->coinbase && next_height - coin->height < COINBASE_MATURITY)
      reject("bad-txns-premature-spend-of-coinbase");
    if (coin->value < 0 || coin->value > max_output_value()) reject("bad-txns-inputvalues-outofrange");
    value_in += coin->value;
    if (value_in > max_output_value()) reject("bad-txns-inputvalues-outofrange");
  }
  int64_t value_out = 0;
  for (size_t i = 0; i < tx.num_outputs(); ++i) value_out += tx.txout(i).value;
  if (value_in < value_out) reject("bad-txns-in-belowout");
  acc.fee = value_in - value_out;

  // Whole mivs per kB, truncated, but never nothing for a non-zero rate.
  int64_t required = relay_fee_per_kb * acc.size / 1000;
  if (required == 0 && relay_fee_per_kb > 0) required = 1;
  if (acc.fee < required)
    reject("min relay fee not met, " + std::to_string(acc.fee) + " < " + std::to_string(required));

  // Scripts last: they cost the most.
  for (size_t i = 0; i < tx.num_inputs(); ++i) verify_input_script(tx, i, coins[i]->script);
  return acc;
}

}  // namespace halvoren::regtest
