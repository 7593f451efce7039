// The node's relay checks against transactions made and signed by the wallet's own code,
// and against the ways a transaction can be spoiled on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/foundations/address.h"
#include "core/foundations/ecc.h"
#include "core/foundations/hash.h"
#include "core/foundations/script.h"
#include "core/transactions/transaction.h"
#include "regtest/tx_check.h"

namespace halvoren::regtest {
namespace {

// These are the script error texts expected inside script_failure. They are compared as whole
// strings, so they must match the checker's wording exactly.
const std::string EVAL_FALSE = "Script evaluated without error but finished with a false/empty top stack element";
const std::string EQUALVERIFY = "Script failed an OP_EQUALVERIFY operation";
const std::string SIG_PUSHONLY = "Only push operators allowed in signatures";
const std::string SIG_DER = "Non-canonical DER signature";
const std::string SIG_HIGH_S = "Non-canonical signature: S value is unnecessarily high";
const std::string SIG_HASHTYPE = "Signature hash type missing or not understood";
const std::string SIG_NULLDUMMY = "Dummy CHECKMULTISIG argument must be zero";
const std::string SIG_NULLFAIL = "Signature must be zero for failed CHECK(MULTI)SIG operation";
const std::string PUBKEYTYPE = "Public key is neither compressed or uncompressed";
const std::string INVALID_STACK = "Operation not valid with the current stack size";
const std::string CLEANSTACK = "Extra items left on stack after execution";

// Script errors reach the caller wrapped in this prefix and parentheses, and tests compare the
// full wrapped string.
std::string script_failure(const std::string &text) { return "mandatory-script-verify-flag-failed (" + text + ")"; }

// Key i has a 32-byte secret with every byte equal to i, so the same id always gives the same key
// in every test.
Bytes secret(uint8_t i) { return Bytes(32, i); }
Bytes pubkey_of(uint8_t i) { return ECPrivkey(secret(i)).get_public_key_bytes(true); }
// Maps each compressed public key in hex to its secret and a compressed flag, which is the form
// the wallet's sign takes.
Keypairs keypairs(std::initializer_list<uint8_t> ids) {
  Keypairs out;
  for (uint8_t i : ids) out[bh2u(pubkey_of(i))] = {secret(i), true};
  return out;
}

// Output scripts are built by the wallet's own address code: from the HASH160 of a key or redeem
// script, or from the bare key.
Bytes p2pkh_script(const Bytes &pubkey) { return bfh(pubkeyhash_to_p2pkh_script(bh2u(hash_160(pubkey)))); }
Bytes p2sh_script(const Bytes &redeem) { return bfh(scripthash_to_p2sh_script(bh2u(hash_160(redeem)))); }
Bytes p2pk_script(const Bytes &pubkey) { return bfh(public_key_to_p2pk_script(bh2u(pubkey))); }

// Canonical pushes of the items, as a scriptSig.
Bytes script_of(std::initializer_list<Bytes> items) {
  Bytes out;
  // Each item becomes one minimal push, so an empty Bytes becomes an empty push. The multisig
  // dummy and the empty-signature cases rely on this.
  for (const auto &i : items) append(out, push_script_bytes(i));
  return out;
}

// The pushed items of input `i`'s scriptSig.
std::vector<Bytes> items_of(const Transaction &tx, size_t i) {
  std::vector<Bytes> out;
  // An op without data yields an empty item, which keeps positions aligned with the scriptSig's
  // ops. For the multisig spend, item 0 is the dummy, items 1 and 2 are the signatures, and item 3
  // is the redeem script.
  for (const auto &op : script_GetOp(*tx.txin(i).script_sig)) out.push_back(op.data.value_or(Bytes{}));
  return out;
}

Transaction with_script_sig(const Transaction &tx, size_t i, Bytes script) {
  // Works on a copy. The input list is taken out, one scriptSig is replaced, and the list is set
  // back, so the caller's transaction stays as it was.
  Transaction copy = tx;
  auto ins = copy.inputs();
  ins.at(i).script_sig = std::move(script);
  copy.set_inputs(std::move(ins));
  return copy;
}

// ---------------------------------------------------------------- DER surgery

std::pair<Bytes, Bytes> r_and_s(const Bytes &sig_with_type) {
  // The trailing hash-type byte is dropped before the DER body is split into R and S.
  return get_r_and_s_from_der_sig(Bytes(sig_with_type.begin(), sig_with_type.end() - 1));
}

// DER integer bodies given as they are (no normalisation), then the hash type.
Bytes der_raw(const Bytes &r, const Bytes &s, uint8_t hash_type = 1) {
  // The DER header is 0x30, then a total length of the two integer tag/length pairs (4 bytes) plus
  // both bodies, then 0x02 and R's length. For 32-byte R and 33-byte S the total is 4 + 32 + 33 =
  // 69.
  Bytes out{0x30, static_cast<uint8_t>(4 + r.size() + s.size()), 0x02, static_cast<uint8_t>(r.size())};
  append(out, r);
  out.push_back(0x02);
  out.push_back(static_cast<uint8_t>(s.size()));
  append(out, s);
  out.push_back(hash_type);
  return out;
}

// A 32-byte big-endian number as a minimal DER integer body.
Bytes der_int(Bytes v) {
  while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
  // Leading zeros are stripped only while the next byte keeps the number positive. A zero is then
  // prepended if the top bit is set: 00 7f… becomes 7f…, 00 9a… stays, and 9a… becomes 00 9a….
  if (v[0] & 0x80) v.insert(v.begin(), 0x00);
  return v;
}

// n - s: the other, high S of the same signature.
Bytes negate_mod_n(const Bytes &s) {
  // Big-endian subtraction from the last byte upward, carrying a borrow. For example, byte 0x41 of
  // n minus byte 0x50 of s with no borrow gives d = −15, so the borrow becomes 1 and the byte
  // becomes 0xF1.
  const Bytes &n = CURVE_ORDER();
  Bytes out(32);
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = n[i] - s[i] - borrow;
    borrow = d < 0;
    out[i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
  return out;
}

// ---------------------------------------------------------------- coins

class MapView : public CoinView {
 public:
  // Every coin the view knows, keyed by outpoint. spent_by_mempool marks some of these as already
  // spent by a mempool transaction.
  std::map<TxOutpoint, Coin> coins;
  std::set<TxOutpoint> spent_by_mempool;

  // An unknown outpoint gives an empty lookup. A known one gives its state and a pointer into the
  // map, which stays valid until that entry is erased.
  CoinLookup lookup(const TxOutpoint &p) const override {
    auto it = coins.find(p);
    if (it == coins.end()) return {};
    return {spent_by_mempool.count(p) ? CoinState::spent_in_mempool : CoinState::unspent, &it->second};
  }
};

// A funding transaction, the outpoint of its output 0, and the coin record the view will hold for
// that output.
struct Funding {
  std::shared_ptr<const Transaction> tx;
  TxOutpoint outpoint;
  Coin coin;
};

// A coin of `value` to `script`, made at height 5; `tag` keeps funding ids apart.
Funding fund(const Bytes &script, int64_t value, uint8_t tag) {
  // The maker's input is never looked up. It only serves to make funding transactions, and so
  // their ids, differ from one tag to another.
  auto maker = PartialTransaction::from_io({PartialTxInput(TxOutpoint(Bytes(32, tag), 0), Bytes{0x51})},
                                           {PartialTxOutput(script, value)});
  Funding f;
  f.tx = std::make_shared<Transaction>(maker.serialize_to_network_bytes());
  f.outpoint = TxOutpoint(bfh(*f.tx->txid()), 0);
  f.coin.script = script;
  f.coin.value = value;
  // Height 5 is far below the default next height of 200, so these coins count as confirmed and,
  // unless marked coinbase, mature.
  f.coin.height = 5;
  return f;
}

struct TwoOfThree {
  std::vector<uint8_t> ids;  // in key order
  std::vector<Bytes> keys;
  Bytes redeem;
};

TwoOfThree two_of_three(std::vector<uint8_t> ids = {11, 12, 13}) {
  TwoOfThree m;
  // Keys are sorted by public key bytes so that ids, keys and the redeem script agree on one
  // order. m.ids[0] is therefore the first key in the script, which need not be id 11.
  std::sort(ids.begin(), ids.end(), [](uint8_t a, uint8_t b) { return pubkey_of(a) < pubkey_of(b); });
  m.ids = ids;
  std::vector<std::string> hex;
  for (uint8_t i : ids) {
    m.keys.push_back(pubkey_of(i));
    hex.push_back(bh2u(m.keys.back()));
  }
  // The redeem script is a 2-of-3 multisig over the sorted keys.
  m.redeem = bfh(multisig_script(hex, 2));
  return m;
}

// Defaults to a P2PKH input. The "p2pk" type is used for coins paid to a bare key.
PartialTxInput single_key_input(const Funding &f, const Bytes &pubkey, const std::string &type = "p2pkh") {
  PartialTxInput in(f.outpoint);
  in.set_utxo(f.tx);
  in.script_type = type;
  in.num_sig = 1;
  in.pubkeys = {pubkey};
  return in;
}

// Names all three keys and the redeem script, so the wallet needs any two of the three secrets to
// complete it.
PartialTxInput multisig_input(const Funding &f, const TwoOfThree &m) {
  PartialTxInput in(f.outpoint);
  in.set_utxo(f.tx);
  in.script_type = "p2sh";
  in.num_sig = 2;
  in.pubkeys = m.keys;
  in.redeem_script = m.redeem;
  return in;
}

// Pays key 30 by default, an id that none of these scenarios spends from.
PartialTxOutput pay(int64_t value, uint8_t key = 30) { return PartialTxOutput(p2pkh_script(pubkey_of(key)), value); }

PartialTransaction unsigned_spend(std::vector<PartialTxInput> ins, std::vector<PartialTxOutput> outs) {
  // Built through the same from_io the wallet uses. The extra arguments are fixed so that every
  // scenario is constructed alike.
  return PartialTransaction::from_io(std::move(ins), std::move(outs), std::nullopt, std::nullopt, 0, {}, false);
}

// Signed and finalised by the wallet, then read back as the node receives it.
Transaction signed_by(PartialTransaction tx, const Keypairs &keys) {
  tx.sign(keys);
  tx.finalize_psbt();
  // If a needed key were absent from keys, the transaction would be incomplete and this
  // expectation would fail before the node's check runs.
  EXPECT_TRUE(tx.is_complete());
  // Serializing to network bytes and parsing them again gives the checker a transaction built only
  // from its bytes.
  return Transaction(tx.serialize_to_network_bytes());
}

// A transaction, the coins it meets, and the node's settings.
struct Scenario {
  Transaction tx;
  MapView view;
  // The height the transaction would be mined at. Coinbase maturity is measured against it.
  int next_height = 200;
  // The minimum fee per 1000 bytes. At 1000, a 190-byte transaction needs a fee of 190; at 1500 it
  // needs 285.
  int64_t relay_fee = 1000;

  // The coin is stored under its outpoint, replacing any earlier entry there.
  void add(const Funding &f) { view.coins[f.outpoint] = f.coin; }
  // Returns the acceptance details or throws TxRejected, carrying a reason text and a numeric
  // code.
  MempoolAcceptance check() const { return check_for_mempool(tx, view, next_height, relay_fee); }
};

// One P2PKH coin of 100000 spent to 90000 by key 1.
Scenario p2pkh_spend() {
  Scenario s;
  Funding f = fund(p2pkh_script(pubkey_of(1)), 100000, 1);
  s.tx = signed_by(unsigned_spend({single_key_input(f, pubkey_of(1))}, {pay(90000)}), keypairs({1}));
  // The fee is 100000 − 90000 = 10000.
  s.add(f);
  return s;
}

// One 2-of-3 P2SH coin of 200000 spent to 150000 by the first and last key.
Scenario multisig_spend(const TwoOfThree &m = two_of_three()) {
  Scenario s;
  Funding f = fund(p2sh_script(m.redeem), 200000, 2);
  s.tx = signed_by(unsigned_spend({multisig_input(f, m)}, {pay(150000)}), keypairs({m.ids[0], m.ids[2]}));
  s.add(f);
  return s;
}

void expect_rejected(const Scenario &s, int code, const std::string &reason, const std::string &label) {
  // Both the reason text and the code must match. An exception of another type is not caught here
  // and fails the test through gtest.
  try {
    s.check();
    ADD_FAILURE() << label << ": accepted";
  } catch (const TxRejected &e) {
    EXPECT_EQ(e.what(), reason) << label;
    EXPECT_EQ(e.code(), code) << label;
  }
}

// Collapses an outcome into one string: the refusal text, or "accepted" when fn returns normally.
// Other exceptions pass through.
std::string rejection_of(const std::function<void()> &fn) {
  try {
    fn();
  } catch (const TxRejected &e) {
    return e.what();
  }
  return "accepted";
}

// ---------------------------------------------------------------- acceptance

TEST(MempoolCheck, AcceptsTheWalletsSpendsWithFeeSizeAndCoins) {
  Scenario a = p2pkh_spend();
  MempoolAcceptance acc = a.check();
  EXPECT_EQ(acc.fee, 10000);
  EXPECT_EQ(acc.size, static_cast<int64_t>(a.tx.serialize_as_bytes().size()));
  EXPECT_GE(acc.size, 189);  // one input with a 71-72 byte signature, one output
  EXPECT_LE(acc.size, 192);
  // spends lists the outpoints in input order. The coin sits at height 5, so nothing unconfirmed
  // is spent.
  EXPECT_EQ(acc.spends, std::vector<TxOutpoint>{a.tx.txin(0).prevout});
  EXPECT_FALSE(acc.spends_unconfirmed);

  Scenario m = multisig_spend();
  acc = m.check();
  // The fee is 200000 − 150000 = 50000.
  EXPECT_EQ(acc.fee, 50000);
  EXPECT_EQ(acc.size, static_cast<int64_t>(m.tx.serialize_as_bytes().size()));

  // A pay-to-public-key coin, as a sweep spends it.
  Scenario k;
  Funding f = fund(p2pk_script(pubkey_of(3)), 70000, 3);
  k.tx = signed_by(unsigned_spend({single_key_input(f, pubkey_of(3), "p2pk")}, {pay(60000)}), keypairs({3}));
  k.add(f);
  EXPECT_EQ(k.check().fee, 10000);
}

TEST(MempoolCheck, SeveralInputsOfDifferentKindsListedInInputOrder) {
  TwoOfThree m = two_of_three();
  Funding multi = fund(p2sh_script(m.redeem), 200000, 2);
  Funding single = fund(p2pkh_script(pubkey_of(1)), 100000, 1);
  Scenario s;
  // Signed with key 1 and the second and third multisig keys, so this multisig is satisfied by a
  // different pair than in multisig_spend.
  s.tx = signed_by(unsigned_spend({multisig_input(multi, m), single_key_input(single, pubkey_of(1))},
                                  {pay(250000), pay(40000, 31)}),
                   keypairs({1, m.ids[1], m.ids[2]}));
  s.add(multi);
  s.add(single);
  // A coin at height 0 is one still in the mempool, which is what sets spends_unconfirmed.
  s.view.coins[single.outpoint].height = 0;  // still in the mempool
  MempoolAcceptance acc = s.check();
  // Inputs of 300000 minus outputs of 290000 gives a fee of 10000.
  EXPECT_EQ(acc.fee, 10000);
  EXPECT_EQ(acc.spends, (std::vector<TxOutpoint>{multi.outpoint, single.outpoint}));
  EXPECT_TRUE(acc.spends_unconfirmed);
}

// ---------------------------------------------------------------- limits at their edges

TEST(MempoolCheck, LimitsHoldExactlyAtTheirEdges) {
  // Coinbase outputs: spendable at 100 confirmations, not at 99.
  Scenario s = p2pkh_spend();
  Coin &coin = s.view.coins.begin()->second;
  coin.coinbase = true;
  coin.height = 10;
  // 110 − 10 = 100 confirmations is enough; at 109 there are only 99.
  s.next_height = 110;
  EXPECT_NO_THROW(s.check());
  s.next_height = 109;
  expect_rejected(s, -26, "bad-txns-premature-spend-of-coinbase", "immature");
  // The same height passes without the coinbase flag, showing the refusal came from maturity
  // alone.
  coin.coinbase = false;
  EXPECT_NO_THROW(s.check());

  // The fee against the size (the input value is not signed, so it can be moved freely).
  s = p2pkh_spend();
  const int64_t size = static_cast<int64_t>(s.tx.serialize_as_bytes().size());
  Coin &paid = s.view.coins.begin()->second;
  // At rate 1000 the minimum equals the size in bytes, so an input of 90000 + size pays exactly
  // the minimum. One unit less is refused with paid and needed amounts in the message.
  paid.value = 90000 + size;
  EXPECT_EQ(s.check().fee, size);
  paid.value = 90000 + size - 1;
  expect_rejected(s, -26, "min relay fee not met, " + std::to_string(size - 1) + " < " + std::to_string(size), "fee");
  s.relay_fee = 1500;  // truncated: 1.5 × size
  paid.value = 90000 + size;
  // At 1500 the minimum is size × 1500 / 1000 in integer arithmetic. A size of 191 needs 286, so
  // paying 191 is refused.
  expect_rejected(s, -26, "min relay fee not met, " + std::to_string(size) + " < " + std::to_string(size * 3 / 2),
                  "fee at 1500");
  s.relay_fee = 1;  // a tiny rate still asks for one mivs
  paid.value = 90000;
  // About 190 bytes × 1 / 1000 truncates to 0, yet the message asks for 1, so a zero fee is
  // refused.
  expect_rejected(s, -26, "min relay fee not met, 0 < 1", "tiny rate");
  paid.value = 90001;
  EXPECT_NO_THROW(s.check());
  s.relay_fee = 0;
  paid.value = 90000;
  // With a rate of 0, a zero fee passes.
  EXPECT_EQ(s.check().fee, 0);

  // Dust: 546 at the default rate, scaled by a higher one.
  struct DustCase {
    int64_t relay, value;
    bool ok;
  };
  // 5000 is five times the default rate, so the dust limit becomes 5 × 546 = 2730. One unit below
  // each limit is refused.
  for (auto [relay, value, ok] : {DustCase{1000, 546, true}, DustCase{1000, 545, false}, DustCase{5000, 2730, true},
                                  DustCase{5000, 2729, false}}) {
    Scenario d;
    Funding f = fund(p2pkh_script(pubkey_of(1)), 100000, 1);
    // The fee left over stays far above the minimum at both rates, so only the dust rule can
    // decide the outcome.
    d.tx = signed_by(unsigned_spend({single_key_input(f, pubkey_of(1))}, {pay(90000), pay(value, 31)}),
                     keypairs({1}));
    d.add(f);
    d.relay_fee = relay;
    if (ok)
      EXPECT_NO_THROW(d.check()) << relay << " " << value;
    else
      expect_rejected(d, -26, "dust", "dust " + std::to_string(value));
  }
}

// ---------------------------------------------------------------- refusals

struct Refusal {
  std::string label;
  // Each scenario is built only when its case runs, so cases share nothing.
  std::function<Scenario()> make;
  int code;
  std::string reason;
};

TEST(MempoolCheck, RefusalsCarryTheNodesReasons) {
  const std::vector<Refusal> cases = {
      {"unknown coin",
       [] {
         Scenario s = p2pkh_spend();
         // With nothing in the view the coin is unknown. This is the only refusal here with code
         // −25; all others use −26.
         s.view.coins.clear();
         return s;
       },
       -25, "bad-txns-inputs-missingorspent"},
      {"coin spent by the mempool",
       [] {
         Scenario s = p2pkh_spend();
         s.view.spent_by_mempool.insert(s.tx.txin(0).prevout);
         return s;
       },
       -26, "txn-mempool-conflict"},
      {"inputs below outputs",
       [] {
         Scenario s = p2pkh_spend();
         // 89999 in against 90000 out.
         s.view.coins.begin()->second.value = 89999;
         return s;
       },
       -26, "bad-txns-in-belowout"},
      {"input value beyond the supply",
       [] {
         Scenario s = p2pkh_spend();
         s.view.coins.begin()->second.value = max_output_value() + 1;
         return s;
       },
       -26, "bad-txns-inputvalues-outofrange"},
      {"output script of no standard kind",
       [] {
         Scenario s;
         Funding f = fund(p2pkh_script(pubkey_of(1)), 100000, 1);
         s.tx = signed_by(unsigned_spend({single_key_input(f, pubkey_of(1))},
                                         {pay(90000), PartialTxOutput(Bytes{0x51}, 1000)}),
                          keypairs({1}));
         s.add(f);
         return s;
       },
       -26, "scriptpubkey"},
      {"data output over 80 bytes",
       [] {
         Scenario s;
         Funding f = fund(p2pkh_script(pubkey_of(1)), 100000, 1);
         Bytes data{0x6a};
         // 0x6a begins a data output. Pushing 81 bytes goes one past the 80 allowed.
         append(data, push_script_bytes(Bytes(81, 7)));
         s.tx = signed_by(unsigned_spend({single_key_input(f, pubkey_of(1))}, {pay(90000), PartialTxOutput(data, 0)}),
                          keypairs({1}));
         s.add(f);
         return s;
       },
       -26, "scriptpubkey"},
      {"two data outputs",
       [] {
         Scenario s;
         Funding f = fund(p2pkh_script(pubkey_of(1)), 100000, 1);
         Bytes data{0x6a};
         // 80 bytes is within the limit for one data output, but two such outputs are refused on
         // their own account.
         append(data, push_script_bytes(Bytes(80, 7)));
         s.tx = signed_by(unsigned_spend({single_key_input(f, pubkey_of(1))},
                                         {pay(90000), PartialTxOutput(data, 0), PartialTxOutput(data, 0)}),
                          keypairs({1}));
         s.add(f);
         return s;
       },
       -26, "multi-op-return"},
      {"signed by a key the coin does not name",
       [] {
         Scenario s;
         Funding f = fund(p2pkh_script(pubkey_of(1)), 100000, 1);
         // Key 2's hash differs from the one in key 1's P2PKH script, so the script stops at the
         // equality check before any signature is checked.
         s.tx = signed_by(unsigned_spend({single_key_input(f, pubkey_of(2))}, {pay(90000)}), keypairs({2}));
         s.add(f);
         return s;
       },
       -26, script_failure(EQUALVERIFY)},
      {"pay-to-public-key signed by another key",
       [] {
         Scenario s;
         Funding f = fund(p2pk_script(pubkey_of(3)), 100000, 3);
         // A non-empty signature that fails its check is reported as NULLFAIL rather than as a
         // false result.
         s.tx = signed_by(unsigned_spend({single_key_input(f, pubkey_of(4), "p2pk")}, {pay(90000)}), keypairs({4}));
         s.add(f);
         return s;
       },
       -26, script_failure(SIG_NULLFAIL)},
      {"tampered signature",
       [] {
         Scenario s = p2pkh_spend();
         auto it = items_of(s.tx, 0);
         Bytes &sig = it[0];
         // sig[3] is R's length, so 4 + sig[3] − 1 is the index of R's last byte after the 30 len
         // 02 len header.
         sig[4 + sig[3] - 1] ^= 1;  // last byte of R: still strict DER, low S
         s.tx = with_script_sig(s.tx, 0, script_of({sig, it[1]}));
         return s;
       },
       -26, script_failure(SIG_NULLFAIL)},
      {"empty signature",
       [] {
         Scenario s = p2pkh_spend();
         // An empty signature fails its check without triggering NULLFAIL, so the script just ends
         // false.
         s.tx = with_script_sig(s.tx, 0, script_of({{}, pubkey_of(1)}));
         return s;
       },
       -26, script_failure(EVAL_FALSE)},
      {"high S",
       [] {
         Scenario s = p2pkh_spend();
         auto it = items_of(s.tx, 0);
         auto [r, low_s] = r_and_s(it[0]);
         // R is kept and S is replaced by n − S, which is the other valid S for the same
         // signature.
         s.tx = with_script_sig(s.tx, 0, script_of({der_raw(der_int(r), der_int(negate_mod_n(low_s))), it[1]}));
         return s;
       },
       -26, script_failure(SIG_HIGH_S)},
      {"R padded with a needless zero",
       [] {
         Scenario s = p2pkh_spend();
         auto it = items_of(s.tx, 0);
         auto [r, low_s] = r_and_s(it[0]);
         Bytes padded = der_int(r);
         // The extra zero leaves R's value unchanged but makes its encoding non-minimal.
         padded.insert(padded.begin(), 0x00);
         s.tx = with_script_sig(s.tx, 0, script_of({der_raw(padded, der_int(low_s)), it[1]}));
         return s;
       },
       -26, script_failure(SIG_DER)},
      {"hash type NONE",
       [] {
         Scenario s = p2pkh_spend();
         auto it = items_of(s.tx, 0);
         // The last byte of the item is the hash type. Only ALL is accepted, so NONE (2) and
         // ALL|ANYONECANPAY (0x81) are refused.
         it[0].back() = 2;
         s.tx = with_script_sig(s.tx, 0, script_of({it[0], it[1]}));
         return s;
       },
       -26, script_failure(SIG_HASHTYPE)},
      {"hash type ALL|ANYONECANPAY",
       [] {
         Scenario s = p2pkh_spend();
         auto it = items_of(s.tx, 0);
         it[0].back() = 0x81;
         s.tx = with_script_sig(s.tx, 0, script_of({it[0], it[1]}));
         return s;
       },
       -26, script_failure(SIG_HASHTYPE)},
      {"scriptSig with an opcode",
       [] {
         Scenario s = p2pkh_spend();
         Bytes sc = *s.tx.txin(0).script_sig;
         sc.push_back(0x61);  // OP_NOP
         s.tx = with_script_sig(s.tx, 0, sc);
         return s;
       },
       -26, "scriptsig-not-pushonly"},
      {"hybrid public key",
       [] {
         Scenario s;
         Bytes hybrid = ECPrivkey(secret(5)).get_public_key_bytes(false);
         // An uncompressed key with its prefix replaced by 6 or 7, chosen by the parity of its
         // last byte. The keypair is marked uncompressed so the wallet signs with this exact key.
         hybrid[0] = static_cast<uint8_t>(6 + (hybrid.back() & 1));
         Funding f = fund(p2pkh_script(hybrid), 100000, 5);
         s.tx = signed_by(unsigned_spend({single_key_input(f, hybrid)}, {pay(90000)}),
                          Keypairs{{bh2u(hybrid), {secret(5), false}}});
         s.add(f);
         return s;
       },
       -26, script_failure(PUBKEYTYPE)},
      {"an item more than the script uses",
       [] {
         Scenario s = p2pkh_spend();
         auto it = items_of(s.tx, 0);
         // The extra first item is still on the stack after the script succeeds.
         s.tx = with_script_sig(s.tx, 0, script_of({Bytes{1}, it[0], it[1]}));
         return s;
       },
       -26, script_failure(CLEANSTACK)},
      {"no scriptSig",
       [] {
         Scenario s = p2pkh_spend();
         // With no scriptSig, the P2PKH script's first operation finds an empty stack.
         s.tx = with_script_sig(s.tx, 0, {});
         return s;
       },
       -26, script_failure(INVALID_STACK)},
      {"multisig signatures against the key order",
       [] {
         Scenario s = multisig_spend();
         auto it = items_of(s.tx, 0);  // OP_0 sig(key 0) sig(key 2) redeem
         // CHECKMULTISIG walks signatures and keys in the same order, so swapping them makes a
         // non-empty signature fail.
         s.tx = with_script_sig(s.tx, 0, script_of({{}, it[2], it[1], it[3]}));
         return s;
       },
       -26, script_failure(SIG_NULLFAIL)},
      {"multisig dummy not zero",
       [] {
         Scenario s = multisig_spend();
         auto it = items_of(s.tx, 0);
         // The dummy is the item consumed before the signatures and must be empty.
         s.tx = with_script_sig(s.tx, 0, script_of({Bytes{1}, it[1], it[2], it[3]}));
         return s;
       },
       -26, script_failure(SIG_NULLDUMMY)},
      {"multisig one signature short",
       [] {
         Scenario s = multisig_spend();
         auto it = items_of(s.tx, 0);
         // Only the dummy, one signature and the redeem script remain, too few items for
         // CHECKMULTISIG to take two signatures and three keys.
         s.tx = with_script_sig(s.tx, 0, script_of({{}, it[1], it[3]}));
         return s;
       },
       -26, script_failure(INVALID_STACK)},
      {"multisig with empty signatures only",
       [] {
         Scenario s = multisig_spend();
         auto it = items_of(s.tx, 0);
         // A failure with only empty signatures gives a plain false result.
         s.tx = with_script_sig(s.tx, 0, script_of({{}, {}, {}, it[3]}));
         return s;
       },
       -26, script_failure(EVAL_FALSE)},
      {"multisig with one empty signature beside a good one",
       [] {
         Scenario s = multisig_spend();
         auto it = items_of(s.tx, 0);
         // The check fails for want of a second signature. Because a non-empty signature is
         // present, the failure is reported as NULLFAIL, unlike the all-empty case.
         s.tx = with_script_sig(s.tx, 0, script_of({{}, it[1], {}, it[3]}));
         return s;
       },
       -26, script_failure(SIG_NULLFAIL)},
      {"redeem script of other keys",
       [] {
         Scenario s = multisig_spend();
         auto it = items_of(s.tx, 0);
         // The other redeem script hashes differently from the one the coin commits to, so the
         // P2SH hash comparison ends false.
         s.tx = with_script_sig(s.tx, 0, script_of({{}, it[1], it[2], two_of_three({11, 12, 14}).redeem}));
         return s;
       },
       -26, script_failure(EVAL_FALSE)},
      {"signatures swapped between two inputs",
       [] {
         Scenario s;
         Funding a = fund(p2pkh_script(pubkey_of(1)), 100000, 1);
         Funding b = fund(p2pkh_script(pubkey_of(1)), 100000, 2);
         Transaction tx = signed_by(
             unsigned_spend({single_key_input(a, pubkey_of(1)), single_key_input(b, pubkey_of(1))}, {pay(190000)}),
             keypairs({1}));
         Bytes first = *tx.txin(0).script_sig;
         // Each signature commits to its own input's position, so after the swap neither one
         // verifies, even though both were made by the same key over the same coins.
         tx = with_script_sig(tx, 0, *tx.txin(1).script_sig);
         s.tx = with_script_sig(tx, 1, first);
         s.add(a);
         s.add(b);
         return s;
       },
       -26, script_failure(SIG_NULLFAIL)},
      {"coin of a kind the node does not run",
       [] {
         Scenario s = p2pkh_spend();
         // The coin's script is replaced by one of a kind the node does not run. It is refused as
         // a false result even though its scriptSig is empty.
         s.view.coins.begin()->second.script = Bytes{0x51};
         s.tx = with_script_sig(s.tx, 0, {});
         return s;
       },
       -26, script_failure(EVAL_FALSE)},
  };
  // make runs once per case, so each case gets a new scenario.
  for (const auto &c : cases) expect_rejected(c.make(), c.code, c.reason, c.label);
}

TEST(MempoolCheck, ChecksRunInTheNodesOrder) {
  // Standardness before coins: dust is found before the coin is missed.
  Scenario s;
  Funding f = fund(p2pkh_script(pubkey_of(1)), 100000, 1);
  // The coin is never added to the view, yet dust is what is reported.
  s.tx = signed_by(unsigned_spend({single_key_input(f, pubkey_of(1))}, {pay(90000), pay(100, 31)}), keypairs({1}));
  expect_rejected(s, -26, "dust", "dust and missing");

  // A conflict anywhere before a missing coin anywhere.
  Funding a = fund(p2pkh_script(pubkey_of(1)), 100000, 1);
  Funding b = fund(p2pkh_script(pubkey_of(1)), 100000, 2);
  s = Scenario();
  s.tx = signed_by(
      unsigned_spend({single_key_input(a, pubkey_of(1)), single_key_input(b, pubkey_of(1))}, {pay(190000)}),
      keypairs({1}));
  // Only b is in the view, and it is already spent by the mempool. The conflict is reported even
  // though a's input, which is missing, comes first.
  s.add(b);
  s.view.spent_by_mempool.insert(b.outpoint);
  expect_rejected(s, -26, "txn-mempool-conflict", "missing then conflicting");

  // Maturity before values, values before the fee, the fee before scripts.
  s = p2pkh_spend();
  Coin &coin = s.view.coins.begin()->second;
  coin.coinbase = true;
  coin.height = 150;
  // At height 150 with next height 200 the coin has 50 confirmations. Its value of 1 is below the
  // outputs, yet immaturity is what is reported.
  coin.value = 1;
  expect_rejected(s, -26, "bad-txns-premature-spend-of-coinbase", "immature and below out");
  coin.coinbase = false;
  // A value of 90001 leaves a fee of 1. The signature is then spoiled too, and the fee is what is
  // reported.
  coin.value = 90001;
  auto it = items_of(s.tx, 0);
  it[0][4 + it[0][3] - 1] ^= 1;
  s.tx = with_script_sig(s.tx, 0, script_of({it[0], it[1]}));
  EXPECT_TRUE(rejection_of([&] { s.check(); }).starts_with("min relay fee not met, 1 < "));
  // Once the fee is paid, the same spoiled signature is reported.
  coin.value = 100000;
  expect_rejected(s, -26, script_failure(SIG_NULLFAIL), "bad signature, fee paid");

  // The structure before everything: a coinbase is refused whatever the view holds.
  Transaction cb;
  // A 32-byte zero id with index 0xFFFFFFFF is the null outpoint that marks a coinbase input.
  cb.set_inputs({TxInput(TxOutpoint(Bytes(32, 0), 0xFFFFFFFF), Bytes{0x01, 0x05})});
  cb.set_outputs({TxOutput(p2pkh_script(pubkey_of(1)), 5000)});
  s = Scenario();
  s.tx = cb;
  expect_rejected(s, -26, "coinbase", "coinbase");
}

// ---------------------------------------------------------------- structure

Transaction plain_tx(std::vector<TxInput> ins, std::vector<TxOutput> outs) {
  // No scripts are signed or checked here. These transactions only need shapes for the structure
  // rules.
  Transaction tx;
  tx.set_inputs(std::move(ins));
  tx.set_outputs(std::move(outs));
  return tx;
}

// Each tag and index gives a different outpoint. Using the same pair twice spends one coin twice.
TxInput spend_of(uint8_t tag, uint32_t idx = 0) { return TxInput(TxOutpoint(Bytes(32, tag), idx), Bytes{0x51}); }
TxInput coinbase_in(size_t script_len) {
  // A null outpoint with a script of the given length, for testing the coinbase script limits.
  return TxInput(TxOutpoint(Bytes(32, 0), 0xFFFFFFFF), Bytes(script_len, 0x51));
}
TxOutput out_of(int64_t value) { return TxOutput(p2pkh_script(pubkey_of(1)), value); }

TEST(TransactionStructure, EachRuleWithItsReason) {
  const int64_t max = max_output_value();
  struct Case {
    const char *label;
    Transaction tx;
    // Passed to check_transaction_structure to allow a coinbase, as within a block.
    bool allow_coinbase;
    const char *reason;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"no inputs", plain_tx({}, {out_of(1)}), false, "bad-txns-vin-empty"},
      {"no outputs", plain_tx({spend_of(1)}, {}), false, "bad-txns-vout-empty"},
      {"over a block", plain_tx({TxInput(TxOutpoint(Bytes(32, 1), 0), Bytes(1000000, 0x51))}, {out_of(1)}), false,
       "bad-txns-oversize"},
      {"negative output", plain_tx({spend_of(1)}, {out_of(-1)}), false, "bad-txns-vout-negative"},
      {"output beyond the supply", plain_tx({spend_of(1)}, {out_of(max + 1)}), false, "bad-txns-vout-toolarge"},
      {"output of the whole supply", plain_tx({spend_of(1)}, {out_of(max)}), false, nullptr},
      {"outputs beyond the supply together", plain_tx({spend_of(1)}, {out_of(max), out_of(1)}), false,
       "bad-txns-txouttotal-toolarge"},
      {"one coin twice", plain_tx({spend_of(1), spend_of(2), spend_of(1)}, {out_of(1)}), false,
       "bad-txns-inputs-duplicate"},
      {"two outputs of one transaction", plain_tx({spend_of(1, 0), spend_of(1, 1)}, {out_of(1)}), false, nullptr},
      {"coinbase outside a block", plain_tx({coinbase_in(2)}, {out_of(1)}), false, "coinbase"},
      {"coinbase in a block", plain_tx({coinbase_in(2)}, {out_of(1)}), true, nullptr},
      {"coinbase script of 100 bytes", plain_tx({coinbase_in(100)}, {out_of(1)}), true, nullptr},
      {"coinbase script of 1 byte", plain_tx({coinbase_in(1)}, {out_of(1)}), true, "bad-cb-length"},
      {"coinbase script of 101 bytes", plain_tx({coinbase_in(101)}, {out_of(1)}), true, "bad-cb-length"},
      {"null outpoint beside another input", plain_tx({spend_of(1), coinbase_in(2)}, {out_of(1)}), true,
       "bad-txns-prevout-null"},
      {"zero id with an ordinary index", plain_tx({TxInput(TxOutpoint(Bytes(32, 0), 0), Bytes{})}, {out_of(1)}),
       false, nullptr},
  };
  for (const auto &c : cases) {
    std::string got = rejection_of([&] { check_transaction_structure(c.tx, c.allow_coinbase); });
    EXPECT_EQ(got, c.reason ? c.reason : "accepted") << c.label;
  }
  try {
    // The second argument is left at its default here.
    check_transaction_structure(plain_tx({}, {out_of(1)}));
  } catch (const TxRejected &e) {
    // Structure refusals carry the transaction-rejected code.
    EXPECT_EQ(e.code(), RPC_TRANSACTION_REJECTED);
  }
}

// ---------------------------------------------------------------- signature hash

// The first coin transfer between two keys (block 170), spending the pay-to-public-key
// output of block 9: real chain data signed by other software.
const char *kBlock170Tx =
    "0100000001c997a5e56e104102fa209c6a852dd90660a20b2d9c352423edce25857fcd3704000000004847304402204e45e16932b8af5149"
    "61a1d3a1a25fdf3f4f7732e9d624c6c61548ab5fb8cd410220181522ec8eca07de4860a4acdd12909d831cc56cbbac4622082221a8768d1d"
    "0901ffffffff0200ca9a3b00000000434104ae1a62fe09c5f51b13905f07f06b99a2f7159b2225f374cd378d71302fa28414e7aab37397f5"
    "54a7df5f142c21c1b7303b8a0626f1baded5c72a704f7e6cd84cac00286bee0000000043410411db93e1dcdb8a016b49840f8c53bc1eb68a"
    "382e97b1482ecad7b148a6909a5cb2e0eaddfb84ccf9744464f82e160bfa9b8b64f9d4c03f999b8643f656b412a3ac00000000";
const char *kBlock9Pubkey =
    "0411db93e1dcdb8a016b49840f8c53bc1eb68a382e97b1482ecad7b148a6909a5cb2e0eaddfb84ccf9744464f82e160bfa9b8b64f9d4c03f99"
    "9b8643f656b412a3";

TEST(SignatureHash, VerifiesARealChainSignature) {
  Transaction tx{std::string_view(kBlock170Tx)};
  // The spent script is the pay-to-public-key script built from that key, which is what the
  // input's signature must match.
  const Bytes spent = p2pk_script(bfh(kBlock9Pubkey));
  EXPECT_NO_THROW(verify_input_script(tx, 0, spent));
  // The same signature for another output script, and for a changed transaction.
  EXPECT_EQ(rejection_of([&] { verify_input_script(tx, 0, p2pk_script(pubkey_of(1))); }),
            script_failure(SIG_NULLFAIL));
  Transaction changed = tx;
  // Changing only the locktime changes the signature hash, so the original signature no longer
  // verifies.
  changed.set_locktime(1);
  EXPECT_EQ(rejection_of([&] { verify_input_script(changed, 0, spent); }), script_failure(SIG_NULLFAIL));
}

TEST(SignatureHash, IsWhatTheWalletSigns) {
  TwoOfThree m = two_of_three();
  Funding multi = fund(p2sh_script(m.redeem), 200000, 2);
  Funding single = fund(p2pkh_script(pubkey_of(1)), 100000, 1);
  PartialTransaction unsigned_tx = unsigned_spend(
      {single_key_input(single, pubkey_of(1)), multisig_input(multi, m)}, {pay(250000)});
  // Signed with key 1 and the first two multisig keys in sorted order.
  Transaction tx = signed_by(unsigned_tx, keypairs({1, m.ids[0], m.ids[1]}));

  // The scriptSigs now present are left out of the hash, other than the code given.
  const Bytes h0 = tx.signature_hash(0, single.coin.script, SIGHASH_ALL);
  const Bytes h1 = tx.signature_hash(1, m.redeem, SIGHASH_ALL);
  EXPECT_EQ(h0, unsigned_tx.preimage_hash(0));
  EXPECT_EQ(h1, unsigned_tx.preimage_hash(1));
  EXPECT_NE(h0, h1);
  EXPECT_EQ(h0.size(), 32u);

  auto it = items_of(tx, 0);
  // The hash-type byte is removed and the DER signature converted to the 64-byte form
  // verify_signature takes.
  Bytes sig64 = sig_string_from_der_sig(Bytes(it[0].begin(), it[0].end() - 1));
  EXPECT_TRUE(verify_signature(pubkey_of(1), sig64, h0));
  EXPECT_FALSE(verify_signature(pubkey_of(1), sig64, h1));
  auto ms = items_of(tx, 1);
  // Items 1 and 2 of the multisig scriptSig are the signatures of keys 0 and 1, in key order.
  for (size_t k = 0; k < 2; ++k) {
    Bytes s = sig_string_from_der_sig(Bytes(ms[1 + k].begin(), ms[1 + k].end() - 1));
    EXPECT_TRUE(verify_signature(m.keys[k], s, h1)) << k;
  }

  // The hash type is committed to; the forms that hash other parts are not offered.
  EXPECT_NE(tx.signature_hash(0, single.coin.script, 4), h0);
  // NONE, SINGLE and ALL|ANYONECANPAY are refused with an exception, not given a hash.
  for (uint32_t t : {2u, 3u, 0x81u}) EXPECT_THROW(tx.signature_hash(0, single.coin.script, t), HalvorenError) << t;
  // The transaction has only inputs 0 and 1, so index 2 is refused.
  EXPECT_THROW(tx.signature_hash(2, single.coin.script, SIGHASH_ALL), HalvorenError);
}

// ---------------------------------------------------------------- hostile input

TEST(ScriptCheck, HostileScriptSigsAreRefusedWithTheirReasons) {
  Scenario s = p2pkh_spend();
  const Bytes spent = s.view.coins.begin()->second.script;
  auto it = items_of(s.tx, 0);
  // 0x4c followed by a length pushes the public key with a longer prefix than its size needs.
  Bytes non_minimal{0x4c, static_cast<uint8_t>(it[1].size())};
  append(non_minimal, it[1]);
  // 1001 one-byte pushes put more items on the stack than the limit allows.
  Bytes many_ones(1001, 0x51);
  Bytes too_long;
  // Each 500-byte push takes 503 bytes with its prefix, so 20 of them make 10060 bytes, over the
  // script size limit.
  for (int i = 0; i < 20; ++i) append(too_long, push_script_bytes(Bytes(500, 1)));
  // Each entry is a scriptSig and the text expected inside script_failure. Pushes that are cut
  // short or run past the end are reported with the push-only text, since the scriptSig cannot be
  // read as pushes.
  const std::pair<Bytes, std::string> cases[] = {
      {{0x4c}, SIG_PUSHONLY},
      {{0x4d, 0xff}, SIG_PUSHONLY},
      {{0x4e, 0xff, 0xff, 0xff, 0xff}, SIG_PUSHONLY},
      {{0x4e, 0xff, 0xff, 0xff, 0x7f, 1, 2, 3}, SIG_PUSHONLY},
      {{0x4c, 0xc8, 1, 2, 3}, SIG_PUSHONLY},
      {{0x05, 1, 2}, SIG_PUSHONLY},
      {{0x76}, SIG_PUSHONLY},
      {push_script_bytes(Bytes(521, 1)), "Push value size limit exceeded"},
      {script_of({it[0]}), EQUALVERIFY},
      {[&] {
         Bytes sc = push_script_bytes(it[0]);
         append(sc, non_minimal);
         return sc;
       }(),
       "Data push larger than necessary"},
      {{0x50}, "Opcode missing or not understood"},
      {many_ones, "Stack size limit exceeded"},
      {too_long, "Script is too large"},
  };
  for (const auto &[script, text] : cases) {
    Transaction t = with_script_sig(s.tx, 0, script);
    EXPECT_EQ(rejection_of([&] { verify_input_script(t, 0, spent); }), script_failure(text)) << bh2u(script);
  }

  // Spent scripts that do not even parse.
  for (const Bytes &bad : {Bytes{}, Bytes{0x4c}, Bytes{0x4e, 0xff, 0xff, 0xff, 0x7f}, Bytes{0xa9, 0x14, 1, 2}})
    EXPECT_EQ(rejection_of([&] { verify_input_script(s.tx, 0, bad); }), script_failure(EVAL_FALSE)) << bh2u(bad);
  // P2SH with nothing to hash.
  EXPECT_EQ(rejection_of([&] { verify_input_script(with_script_sig(s.tx, 0, {}), 0, p2sh_script(Bytes{1})); }),
            script_failure(INVALID_STACK));
  // A missing input index raises std::out_of_range, not TxRejected.
  EXPECT_THROW(verify_input_script(s.tx, 1, spent), std::out_of_range);
}

TEST(ScriptCheck, EveryBitOfASignatureMatters) {
  Scenario s = p2pkh_spend();
  const Bytes spent = s.view.coins.begin()->second.script;
  auto it = items_of(s.tx, 0);
  // Every bit of the signature is flipped, including the DER header and the hash-type byte.
  // Whichever rule catches the change, it must be refused as a script failure.
  for (size_t byte = 0; byte < it[0].size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes sig = it[0];
      sig[byte] ^= static_cast<uint8_t>(1 << bit);
      Transaction t = with_script_sig(s.tx, 0, script_of({sig, it[1]}));
      std::string got = rejection_of([&] { verify_input_script(t, 0, spent); });
      EXPECT_TRUE(got.starts_with("mandatory-script-verify-flag-failed (")) << byte << ":" << bit << " " << got;
    }
  }
}

// Random items, signature-like ones among them, against every kind the node runs: the
// only outcome is a refusal.
TEST(ScriptCheck, RandomScriptSigsNeverCrash) {
  // A fixed seed makes every run produce the same scripts, so a failure can be repeated.
  std::mt19937 rng(20240611);
  auto random_bytes = [&](size_t n) {
    Bytes b(n);
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  Scenario p2pkh = p2pkh_spend();
  Scenario multi = multisig_spend();
  const auto sig_items = items_of(p2pkh.tx, 0);
  const auto multi_items = items_of(multi.tx, 0);
  const Bytes spents[] = {p2pkh.view.coins.begin()->second.script, multi.view.coins.begin()->second.script,
                          p2pk_script(pubkey_of(1)), two_of_three().redeem};
  for (int round = 0; round < 400; ++round) {
    Bytes script;
    // Between 0 and 5 items per scriptSig.
    const int n_items = static_cast<int>(rng() % 6);
    for (int k = 0; k < n_items; ++k) {
      switch (rng() % 5) {
        case 0:
          append(script, random_bytes(rng() % 8));  // raw bytes, opcodes and broken pushes
          break;
        case 1: {
          Bytes sig = sig_items[0];
          // XOR with a value from 1 to 255 always changes the chosen byte.
          sig[rng() % sig.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
          // Half the time the signature is also cut to a random shorter length.
          sig.resize(rng() % 2 ? sig.size() : rng() % sig.size());
          append(script, push_script_bytes(sig));
          break;
        }
        case 2:
          append(script, push_script_bytes(sig_items[1]));
          break;
        case 3:
          append(script, push_script_bytes(multi_items[rng() % multi_items.size()]));
          break;
        default:
          append(script, push_script_bytes(random_bytes(rng() % 80)));
      }
    }
    // Each round is checked against one of the four spent scripts chosen at random.
    const Bytes &spent = spents[rng() % 4];
    Transaction t = with_script_sig(p2pkh.tx, 0, script);
    try {
      verify_input_script(t, 0, spent);
      // Any acceptance is a failure. Exceptions other than TxRejected are not caught and fail the
      // test.
      ADD_FAILURE() << "accepted " << bh2u(script) << " for " << bh2u(spent);
    } catch (const TxRejected &e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("mandatory-script-verify-flag-failed (")) << e.what();
    }
  }
}

// A byte of the serialized transaction changed anywhere: parsed or not, never let in.
TEST(MempoolCheck, ChangedBytesAnywhereAreRefused) {
  Scenario s = multisig_spend();
  const Bytes raw = s.tx.serialize_as_bytes();
  for (size_t pos = 0; pos < raw.size(); ++pos) {
    Bytes changed = raw;
    // XOR with a non-zero mask changes every byte it touches, so each position is really altered.
    changed[pos] ^= 0x5a;
    Transaction t(changed);
    try {
      // A change that makes the bytes unreadable is skipped; only transactions that still parse go
      // on to the check.
      t.deserialize();
    } catch (const SerializationError &) {
      continue;
    }
    // The scenario is copied so that every position is checked against the same untouched view.
    Scenario c = s;
    c.tx = t;
    EXPECT_NE(rejection_of([&] { c.check(); }), "accepted") << pos;
  }
}

}  // namespace
}  // namespace halvoren::regtest
