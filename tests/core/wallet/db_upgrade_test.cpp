/*
 * Tests the single pieces of the wallet upgrade: reading the wallet text (JSON first, then the
 * older literal format), detecting and refusing seed versions, the rule that runs, skips or
 * refuses one step, and each upgrade step. The step tests push a small document through the whole
 * chain with upgrade_document, so every expected document already shows the effect of all later
 * steps and ends at version 33. Refusals are compared by their exact WalletFileException text,
 * collected through refusal.
 */
#include "core/wallet/db_upgrade.h"

#include <gtest/gtest.h>

#include <string>

#include "core/foundations/logging.h"
#include "db_upgrade_test_keys.h"

namespace halvoren {
namespace {

using upgrade_test::doc_of;
using upgrade_test::fill;

// The exception text of fn(), or "" when it does not throw a WalletFileException.
template <class Fn>
std::string refusal(Fn fn) {
  // Any other exception type is not caught and fails the test. A call that does not throw gives
  // "", the same as a refusal with empty text.
  try {
    fn();
  } catch (const WalletFileException &e) {
    return e.what();
  }
  return "";
}

// ---- reading the text

TEST(WalletText, JsonThenTheOldLiteralFormat) {
  struct Case {
    const char *text;
    const char *json;   // the document, or nullptr when refused
    const char *error;  // the refusal
  } cases[] = {
      {R"({"seed_version": 33, "labels": {"a": "b"}})", R"({"seed_version": 33, "labels": {"a": "b"}})", nullptr},
      {"{'seed_version': 4, 'use_encryption': False, 'seed': None, 'x': (1, 'a')}",
       R"({"seed_version": 4, "use_encryption": false, "seed": null, "x": [1, "a"]})", nullptr},
      {"{'accounts': {0: {0: ['a'], 1: []}}, \"q\": \"it's\"}", R"({"accounts": {"0": {"0": ["a"], "1": []}}, "q": "it's"})",
       nullptr},
      // Entries JSON cannot hold are left out, the rest is kept.
      {"{('a', 1): 'x', 'labels': {(2,): 'y'}, 'kept': 1}", R"({"kept": 1})", nullptr},
      {"[1, 2]", nullptr, "Malformed wallet file (not dict)"},
      {"'just text'", nullptr, "Malformed wallet file (not dict)"},
      {"7", nullptr, "Malformed wallet file (not dict)"},
      {"{'a': 1", nullptr, "Cannot read wallet file. (parsing failed)"},
      {"{'a': open('x')}", nullptr, "Cannot read wallet file. (parsing failed)"},
      {"", nullptr, "Cannot read wallet file. (parsing failed)"},
  };
  // Accepted texts are compared as whole documents. Refused texts must give exactly the listed
  // message, with parse errors and non-map roots worded differently.
  for (const auto &c : cases) {
    if (c.json) {
      EXPECT_EQ(json::Value(parse_wallet_text(c.text)), json::parse(c.json)) << c.text;
    } else {
      EXPECT_EQ(refusal([&] { parse_wallet_text(c.text); }), c.error) << c.text;
    }
  }
}

TEST(WalletText, EntriesLeftOutOfAnOldFileAreLogged) {
  // Verbosity is set for every logger before stderr is captured, so the warnings about left-out
  // entries reach the captured text.
  logging_detail::apply_verbosity("*", "");
  ::testing::internal::CaptureStderr();
  // The tuple key is dropped. The labels map, whose only key is a tuple, is dropped whole and
  // logged under its own name. The integer key 3 is kept as the text "3".
  json::Object doc = parse_wallet_text("{('a', 1): 'x', 'labels': {(2,): 'y'}, 3: 'kept'}");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(json::Value(doc), json::parse(R"({"3": "kept"})"));
  EXPECT_NE(log.find("Failed to convert label to json format: ('a', 1)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to convert label to json format: labels\n"), std::string::npos) << log;
  // Only dropped entries are logged; a kept entry never appears in the log.
  EXPECT_EQ(log.find("kept"), std::string::npos) << log;
}

// ---- versions

TEST(SeedVersion, DetectionAndRefusals) {
  // A 128-character master public key marks a version 4 file when seed_version is missing or 0.
  // With 127 characters the same file counts as 11, and an explicit 11 is not overridden.
  const std::string mpk128(128, 'a');
  const std::string too_old =
      "This version of Zuno Halvoren is too old to open this wallet.\n(highest supported storage version: 33, "
      "version of this file: ";
  struct Case {
    std::string doc;
    int version;        // when accepted
    std::string error;  // when refused
  } cases[] = {
      {"{}", 11, ""},
      {R"({"master_public_key": ")" + mpk128 + "\"}", 4, ""},
      {R"({"master_public_key": ")" + mpk128.substr(1) + "\"}", 11, ""},
      {R"({"seed_version": 0, "master_public_key": ")" + mpk128 + "\"}", 4, ""},
      {R"({"seed_version": null})", 11, ""},
      {R"({"seed_version": 4})", 4, ""},
      {R"({"seed_version": 11, "master_public_key": ")" + mpk128 + "\"}", 11, ""},
      {R"({"seed_version": 12})", 12, ""},
      {R"({"seed_version": 33})", 33, ""},
      {R"({"seed_version": 34})", 0, too_old + "34)"},
      {R"({"seed_version": 123456789012345678901234567890})", 0, too_old + "123456789012345678901234567890)"},
      {R"({"seed_version": 5})", 0,
       "Your wallet has an unsupported seed version: 5.\n\nTo open this wallet, try 'git checkout seed_v5'"},
      {R"({"seed_version": 7})", 0,
       "Your wallet has an unsupported seed version: 7.\n\nTo open this wallet, try 'git checkout seed_v7'"},
      {R"({"seed_version": 8})", 0,
       "Your wallet has an unsupported seed version: 8.\n\nTo open this wallet, try 'git checkout seed_v8'"},
      {R"({"seed_version": 9})", 0,
       "Your wallet has an unsupported seed version: 9.\n\nTo open this wallet, try 'git checkout seed_v9'"},
      {R"({"seed_version": 10})", 0,
       "Your wallet has an unsupported seed version: 10.\n\nTo open this wallet, try 'git checkout seed_v10'"},
      {R"({"seed_version": 6})", 0,
       "Your wallet has an unsupported seed version: 6.\n\nThis file was created because of a bug in version "
       "1.9.8.\nIt does not contain any keys, and can safely be removed."},
      {R"({"seed_version": 6, "imported_keys": {}})", 0,
       "Your wallet has an unsupported seed version: 6.\n\nThis file was created because of a bug in version "
       "1.9.8.\nPlease open this file with Zuno Halvoren 1.9.8, and move your coins to a new wallet."},
      {R"({"seed_version": 6, "master_private_keys": null})", 0,
       "Your wallet has an unsupported seed version: 6.\n\nThis file was created because of a bug in version "
       "1.9.8.\nPlease open this file with Zuno Halvoren 1.9.8, and move your coins to a new wallet."},
      {R"({"seed_version": 3})", 0, "Your wallet has an unsupported seed version: 3."},
      {R"({"seed_version": -1})", 0, "Your wallet has an unsupported seed version: -1."},
      {R"({"seed_version": "11"})", 0, "Malformed wallet file: seed_version is not a whole number"},
      {R"({"seed_version": 11.5})", 0, "Malformed wallet file: seed_version is not a whole number"},
  };
  // Each refusal must come out the same through all three entry points, so reading the version
  // cannot be bypassed by calling upgrade directly.
  for (const auto &c : cases) {
    json::Object doc = doc_of(c.doc);
    if (c.error.empty()) {
      EXPECT_EQ(get_seed_version(doc), c.version) << c.doc;
      // Any accepted version below 33 needs upgrading; exactly 33 does not.
      EXPECT_EQ(requires_upgrade(doc), c.version < 33) << c.doc;
    } else {
      EXPECT_EQ(refusal([&] { get_seed_version(doc); }), c.error) << c.doc;
      EXPECT_EQ(refusal([&] { requires_upgrade(doc); }), c.error) << c.doc;
      EXPECT_EQ(refusal([&] { upgrade_document(doc); }), c.error) << c.doc;
    }
  }
}

// A split is needed for two or more accounts, and the imported "/x" account counts as one.
TEST(SeedVersion, SplitIsNeededForTwoOrMoreAccounts) {
  EXPECT_FALSE(requires_split(doc_of("{}")));
  EXPECT_FALSE(requires_split(doc_of(R"({"accounts": {"0": {}}})")));
  EXPECT_TRUE(requires_split(doc_of(R"({"accounts": {"0": {}, "1": {}}})")));
  EXPECT_TRUE(requires_split(doc_of(R"({"accounts": {"0": {}, "/x": {}}})")));
}

// A version above the step's range means the step is skipped, a version inside it means the step
// runs, and a version below it is refused. A document without seed_version counts as 11, so it is
// refused by a 13-to-13 step with the text "unexpected version 11".
TEST(UpgradeStepRule, SkipsAboveRunsInsideRefusesBelow) {
  struct Case {
    const char *doc;
    int min, max;
    int needed;  // 1 runs, 0 skipped, -1 refused
    const char *error;
  } cases[] = {
      {R"({"seed_version": 20})", 19, 19, 0, ""},
      {R"({"seed_version": 20})", 20, 20, 1, ""},
      {R"({"seed_version": 20})", 21, 21, -1, "storage upgrade: unexpected version 20 (should be 21-21)"},
      {"{}", 0, 13, 1, ""},
      {"{}", 13, 13, -1, "storage upgrade: unexpected version 11 (should be 13-13)"},
      {R"({"seed_version": 13})", 0, 13, 1, ""},
      {R"({"seed_version": 14})", 0, 13, 0, ""},
  };
  for (const auto &c : cases) {
    json::Object doc = doc_of(c.doc);
    if (c.needed < 0) {
      EXPECT_EQ(refusal([&] { is_upgrade_step_needed(doc, c.min, c.max); }), c.error) << c.doc << " " << c.min;
    } else {
      EXPECT_EQ(is_upgrade_step_needed(doc, c.min, c.max), c.needed == 1) << c.doc << " " << c.min;
    }
  }
}

// ---- single steps: a small document before and after the whole chain

struct StepCase {
  const char *name;
  std::string before;
  std::string after;
};

// Documents from before version 17 and 22 also get the (empty) indexes those steps build.
void expect_upgrades(const std::vector<StepCase> &cases, std::map<std::string, std::string> values = {}) {
  // values is a copy, so adding EMPTY here never changes the caller's map.
  values["EMPTY"] = R"("spent_outpoints": {}, "prevouts_by_scripthash": {})";
  for (const auto &c : cases) {
    json::Object doc = doc_of(fill(c.before, values));
    // The whole chain runs, not one step; before and after differ by every step from the
    // document's version up to 33.
    upgrade_document(doc);
    EXPECT_EQ(json::Value(doc), json::parse(fill(c.after, values)))
        << c.name << "\n got: " << json::dump(json::Value(doc));
  }
}

// A watched entry with a null or an empty-text public key becomes an empty address record. A list
// of addresses becomes a map. Accounts are dropped once a keystore exists. A version 14 file only
// gains the indexes.
TEST(UpgradeSteps, UpToVersion15) {
  std::map<std::string, std::string> v{{"A1", upgrade_test::address_of_byte(1)},
                                       {"A2", upgrade_test::address_of_byte(2)}};
  expect_upgrades(
      {
          {"watched addresses of the imported account become the address map",
           R"({"seed_version": 11, "wallet_type": "imported",
               "accounts": {"/x": {"imported": {"${A1}": [null, null], "${A2}": ["", null]}}}})",
           R"({"seed_version": 33, "wallet_type": "imported", "addresses": {"${A1}": {}, "${A2}": {}}, ${EMPTY}})"},
          {"an imported wallet keeps its address list and gets the address map",
           R"({"seed_version": 13, "wallet_type": "imported", "addresses": ["${A1}"]})",
           R"({"seed_version": 33, "wallet_type": "imported", "addresses": {"${A1}": {}}, ${EMPTY}})"},
          {"accounts are dropped from a wallet that has its keystore",
           R"({"seed_version": 12, "wallet_type": "standard", "keystore": {"type": "bip32", "xpub": null},
               "accounts": {"0": {}}})",
           R"({"seed_version": 33, "wallet_type": "standard", "keystore": {"type": "bip32", "xpub": null}, ${EMPTY}})"},
          {"version 14 only moves on", R"({"seed_version": 14, "wallet_type": "standard"})",
           R"({"seed_version": 33, "wallet_type": "standard", ${EMPTY}})"},
      },
      v);
}

// Only imported wallets are cleaned. A name that is not an address leaves addresses, labels,
// addr_history, payment_requests and frozen_addresses, including its duplicate, while a null
// record of a valid address becomes {}.
TEST(UpgradeSteps, Version16DropsWhatIsNotAnAddress) {
  std::map<std::string, std::string> v{{"A1", upgrade_test::address_of_byte(1)},
                                       {"A2", upgrade_test::address_of_byte(2)}};
  expect_upgrades(
      {
          {"invalid imported addresses and their bookkeeping go",
           R"({"seed_version": 15, "wallet_type": "imported",
               "addresses": {"${A1}": null, "garbage": {}, "${A2}": {"type": "p2pkh", "pubkey": "02ab"}},
               "labels": {"${A1}": "mine", "garbage": "junk"},
               "addr_history": {"garbage": [], "${A1}": []},
               "payment_requests": {"garbage": {"address": "x"}},
               "frozen_addresses": ["garbage", "${A1}", "garbage"]})",
           R"({"seed_version": 33, "wallet_type": "imported",
               "addresses": {"${A1}": {}, "${A2}": {"type": "p2pkh", "pubkey": "02ab"}},
               "labels": {"${A1}": "mine"}, "addr_history": {"${A1}": []}, "payment_requests": {},
               "frozen_addresses": ["${A1}"], ${EMPTY}})"},
          {"standard wallets are left alone",
           R"({"seed_version": 15, "wallet_type": "standard", "labels": {"garbage": "junk"}})",
           R"({"seed_version": 33, "wallet_type": "standard", "labels": {"garbage": "junk"}, ${EMPTY}})"},
      },
      v);
}

TEST(UpgradeSteps, Versions17To22RebuildHistoryIndexes) {
  using upgrade_test::make_tx;
  // The funding transaction pays 5000 to a1 and 7000 to a2. The spending transaction takes funding
  // output 1 plus output 3 of a transaction that is not stored, and pays 6000 to a1.
  std::string a1 = upgrade_test::address_of_byte(1), a2 = upgrade_test::address_of_byte(2);
  TxOutpoint coinbase(Bytes(32, 0), 0xFFFFFFFF);
  auto [funding_hex, funding_id] = make_tx({coinbase}, {{a1, 5000}, {a2, 7000}});
  auto [spending_hex, spending_id] = make_tx({TxOutpoint(bfh(funding_id), 1), TxOutpoint(Bytes(32, 0x11), 3)},
                                             {{a1, 6000}});
  // Expected spent_outpoints: funding index 1 and the unstored transaction's index 3, both spent
  // by S. Expected prevouts: a1 gets F:0 5000 and S:0 6000, and a2 gets F:1 7000.
  std::map<std::string, std::string> v{{"F", funding_id},   {"FHEX", funding_hex},
                                       {"S", spending_id},  {"SHEX", spending_hex},
                                       {"H1", address_to_scripthash(a1)}, {"H2", address_to_scripthash(a2)},
                                       {"OTHER", bh2u(Bytes(32, 0x11))}};
  expect_upgrades(
      {
          {"17: spent outpoints rebuilt from the stored transactions, pruned_txo dropped",
           R"({"seed_version": 16, "pruned_txo": {"x": 1}, "spent_outpoints": {"stale": {}},
               "transactions": {"${F}": "${FHEX}", "${S}": "${SHEX}"}})",
           R"({"seed_version": 33, "spent_outpoints": {"${F}": {"1": "${S}"}, "${OTHER}": {"3": "${S}"}},
               "transactions": {"${F}": "${FHEX}", "${S}": "${SHEX}"},
               "prevouts_by_scripthash": {"${H1}": [["${F}:0", 5000], ["${S}:0", 6000]], "${H2}": [["${F}:1", 7000]]}})"},
          {"18 drops the verifications, 19 the fees",
           R"({"seed_version": 17, "verified_tx3": {"a": [1, 2, 3, "h"]}, "tx_fees": {"a": [1, true, 2]}})",
           R"({"seed_version": 33, "prevouts_by_scripthash": {}})"},
          {"19 keeps the verifications and drops the fees",
           R"({"seed_version": 18, "verified_tx3": {"a": [1, 2, 3, "h"]}, "tx_fees": {"a": [1, true, 2]}})",
           R"({"seed_version": 33, "verified_tx3": {"a": [1, 2, 3, "h"]}, "prevouts_by_scripthash": {}})"},
          {"22: one [outpoint, value] per output of every stored transaction",
           R"({"seed_version": 21, "transactions": {"${F}": "${FHEX}"}, "prevouts_by_scripthash": {"old": []}})",
           R"({"seed_version": 33, "transactions": {"${F}": "${FHEX}"},
               "prevouts_by_scripthash": {"${H1}": [["${F}:0", 5000]], "${H2}": [["${F}:1", 7000]]}})"},
          {"23 leaves an index built at 22", R"({"seed_version": 22, "prevouts_by_scripthash": {"x": []}})",
           R"({"seed_version": 33, "prevouts_by_scripthash": {"x": []}})"},
      },
      v);
}

// Key origins at version 20. A depth-0 xpub gets "m" and its own fingerprint. A depth-1 xpub gets
// its child number, "m/5'", and the parent fingerprint stored in it. A depth-2 xpub gets nulls. A
// stored derivation is kept and ckcc_xfp sets the fingerprint. Old keystores are left as they are.
TEST(UpgradeSteps, Version20KeyOrigins) {
  BIP32Node root = upgrade_test::master_node(7);
  BIP32Node child = root.subkey_at_private_derivation("m/5'");
  BIP32Node grandchild = child.subkey_at_private_derivation("m/1");
  std::map<std::string, std::string> v{
      {"X0", root.to_xpub()},           {"X1", child.to_xpub()},
      {"X2", grandchild.to_xpub()},     {"FP0", bh2u(root.calc_fingerprint_of_this_node())},
      {"X1PARENT", bh2u(child.fingerprint())},
  };
  expect_upgrades(
      {
          {"depth 0, 1 and 2 without derivation; a stored derivation is kept; ckcc_xfp wins",
           R"({"seed_version": 19,
               "keystore": {"type": "bip32", "xpub": "${X0}"},
               "x1/": {"type": "bip32", "xpub": "${X1}"},
               "x2/": {"type": "bip32", "xpub": "${X2}"},
               "x3/": {"type": "hardware", "xpub": "${X2}", "derivation": "m/44'/5'/0'", "ckcc_xfp": 305419896},
               "fuzo_keystore": {"type": "fuzo_bip32", "xpub": "${X1}", "derivation": null},
               "x4/": {"type": "old", "mpk": "ab"}})",
           R"({"seed_version": 33,
               "keystore": {"type": "bip32", "xpub": "${X0}", "derivation": "m", "root_fingerprint": "${FP0}"},
               "x1/": {"type": "bip32", "xpub": "${X1}", "derivation": "m/5'", "root_fingerprint": "${X1PARENT}"},
               "x2/": {"type": "bip32", "xpub": "${X2}", "derivation": null, "root_fingerprint": null},
               "x3/": {"type": "hardware", "xpub": "${X2}", "derivation": "m/44'/5'/0'", "root_fingerprint": "78563412"},
               "fuzo_keystore": {"type": "fuzo_bip32", "xpub": "${X1}", "derivation": "m/5'",
                                 "root_fingerprint": "${X1PARENT}"},
               "x4/": {"type": "old", "mpk": "ab"}, "prevouts_by_scripthash": {}})"},
      },
      v);
}

// Output indexes become text keys such as "0" and "3", because JSON object keys are text. An empty
// list becomes an empty map.
TEST(UpgradeSteps, Version24TxiAndTxoBecomeMaps) {
  expect_upgrades({
      {"inner lists become maps keyed by outpoint and output index",
       R"({"seed_version": 23,
           "txi": {"t1": {"a1": [["p:0", 10], ["p:1", 20]], "a2": []}},
           "txo": {"t1": {"a1": [[0, 10, false], [3, 20, true]]}}})",
       R"({"seed_version": 33,
           "txi": {"t1": {"a1": {"p:0": 10, "p:1": 20}, "a2": {}}},
           "txo": {"t1": {"a1": {"0": [10, false], "3": [20, true]}}}})"},
  });
}

TEST(UpgradeSteps, Version25RequestsAndBip70Invoices) {
  std::string a1 = upgrade_test::address_of_byte(1), a2 = upgrade_test::address_of_byte(2);
  // Two outputs total 1000 + 2500 = 3500, which is amount_sat. The expiry 1600003600 minus the
  // time 1600000000 gives exp 3600.
  Bytes raw = upgrade_test::payment_request({{a1, 1000}, {a2, 2500}}, 1600000000, 1600003600, "for tea");
  // A request given expiry 0 is expected to upgrade with exp 0, with no subtraction from its time.
  Bytes never = upgrade_test::payment_request({{a2, 7}}, 1600000000, 0, "");
  // Each id is hex of the first 16 bytes of the request's SHA-256, and each invoice is keyed by
  // its own id so that it converts.
  std::string id = bh2u(sha256(raw).data(), 16), never_id = bh2u(sha256(never).data(), 16);
  std::map<std::string, std::string> v{{"A1", a1},      {"A2", a2},       {"HEX", bh2u(raw)},
                                       {"ID", id},      {"NHEX", bh2u(never)}, {"NID", never_id}};
  expect_upgrades(
      {
          {"a request keyed by its address gets the on-chain record",
           R"({"seed_version": 24, "payment_requests": {"${A1}": {"address": "${A1}", "amount": 5, "exp": 60,
               "time": 100, "memo": "m", "id": "r1", "extra": 1}}})",
           R"({"seed_version": 33, "payment_requests": {"${A1}": {"type": 0, "message": "m", "amount_sat": 5,
               "exp": 60, "time": 100, "outputs": [[0, "${A1}", 5]], "id": "r1", "bip70": null, "requestor": null,
               "height": 0}}})"},
          {"a stored BIP70 request becomes an invoice of its outputs",
           R"({"seed_version": 24, "invoices": {"${ID}": {"hex": "${HEX}", "requestor": "shop.example"},
               "${NID}": {"hex": "${NHEX}"}}})",
           R"({"seed_version": 33, "invoices": {
               "${ID}": {"type": 0, "message": "for tea", "amount_sat": 3500, "exp": 3600, "time": 1600000000,
                         "outputs": [[0, "${A1}", 1000], [0, "${A2}", 2500]], "id": "${ID}", "bip70": "${HEX}",
                         "requestor": "shop.example", "height": 0},
               "${NID}": {"type": 0, "message": "", "amount_sat": 7, "exp": 0, "time": 1600000000,
                          "outputs": [[0, "${A2}", 7]], "id": "${NID}", "bip70": "${NHEX}", "requestor": null,
                          "height": 0}}})"},
          {"an invoice whose request id differs from its key is not converted (and then has no outputs)",
           R"({"seed_version": 24, "invoices": {"other": {"hex": "${HEX}"}}})",
           R"({"seed_version": 33, "invoices": {}})"},
      },
      v);
}

// Later invoice steps: requests keyed by address gain a single output. A non-number amount such as
// "!" is still renamed. Null exp and time become 0. Invoices whose outputs are null are dropped,
// but a payment request with null outputs stays. height defaults to 0 unless one is stored.
TEST(UpgradeSteps, Versions29To33InvoiceRecords) {
  expect_upgrades({
      {"29: address requests get one output; memo becomes the message; 30-33 finish the record",
       R"({"seed_version": 28,
           "payment_requests": {"r": {"address": "A", "amount": 9, "memo": "hi", "time": 5, "id": "r"}},
           "invoices": {"i": {"type": 0, "message": "m", "amount": null, "exp": null, "outputs": [[0, "B", 1]],
                              "id": "i", "bip70": "00", "requestor": "x"}}})",
       R"({"seed_version": 33,
           "payment_requests": {"r": {"type": 0, "message": "hi", "amount_sat": 9, "exp": 0, "time": 5,
                                      "outputs": [[0, "A", 9]], "id": "r", "bip70": null, "requestor": null,
                                      "height": 0}},
           "invoices": {"i": {"type": 0, "message": "m", "amount_sat": 0, "exp": 0, "time": 0,
                              "outputs": [[0, "B", 1]], "id": "i", "bip70": "00", "requestor": "x", "height": 0}}})"},
      {"30 renames the amount; 31 turns null numbers into 0; 32 drops invoices without outputs",
       R"({"seed_version": 29,
           "invoices": {"keep": {"type": 0, "amount": "!", "exp": null, "time": null, "outputs": []},
                        "drop": {"type": 0, "amount": 1, "exp": 0, "time": 0, "outputs": null}},
           "payment_requests": {"req": {"type": 0, "amount": 1, "exp": 0, "time": 0, "outputs": null}}})",
       R"({"seed_version": 33,
           "invoices": {"keep": {"type": 0, "amount_sat": "!", "exp": 0, "time": 0, "outputs": [], "height": 0}},
           "payment_requests": {"req": {"type": 0, "amount_sat": 1, "exp": 0, "time": 0, "outputs": null,
                                        "height": 0}}})"},
      {"33 keeps a stored height",
       R"({"seed_version": 32, "invoices": {"i": {"type": 0, "outputs": [], "height": 812}}})",
       R"({"seed_version": 33, "invoices": {"i": {"type": 0, "outputs": [], "height": 812}}})"},
  });
}

// ---- refusals

TEST(UpgradeRefusals, ExactTextsAndTheCallersCopyStaysIntact) {
  // An address that parses, needed so that its entry counts as watched and mixes with the
  // private-key entry in the first case.
  std::string a1 = upgrade_test::address_of_byte(1);
  struct Case {
    std::string doc;
    std::string error;
  } cases[] = {
      {R"({"seed_version": 11, "wallet_type": "imported", "accounts": {"/x": {"imported": {")" + a1 +
           R"(": [null, null], "b": ["02ab", "Kx"]}}}})",
       "mixed addresses and privkeys"},
      {R"({"seed_version": 11, "wallet_type": "coffee"})", "Unable to tell wallet type. Is this even a wallet file?"},
      {R"({"seed_version": 11})", "Unable to tell wallet type. Is this even a wallet file?"},
      {R"({"seed_version": 11, "wallet_type": "standard", "accounts": {"0": {}, "1": {}}})",
       "This wallet has multiple accounts and must be split"},
      {R"({"seed_version": 29, "invoices": {"ln": {"type": 2, "amount": 1}}})", "unknown invoice type: 2"},
      {R"({"seed_version": 28, "payment_requests": {"ln": {"type": "bolt11", "rhash": "ab", "invoice": "x"}}})",
       "unknown invoice type: bolt11"},
      // Malformed values of old files.
      {R"({"seed_version": 11, "accounts": {"/x": {"imported": {"a": "not a pair"}}}})",
       "Malformed wallet file: imported entry of a is not [pubkey, private key]"},
      {R"({"seed_version": 11, "accounts": []})", "Malformed wallet file: \"accounts\" is not a map"},
      {R"({"seed_version": 11, "wallet_type": "standard", "master_public_keys": {}})",
       "Malformed wallet file: missing master public key x/"},
      {R"({"seed_version": 11, "wallet_type": "standard", "master_public_keys": {"x/": 5}})",
       "Malformed wallet file: master public key x/ is not text"},
      {R"({"seed_version": 11, "wallet_type": "2of2", "master_public_keys": {"x1/": "a", "seed_version": "b"}})",
       "Malformed wallet file: unexpected cosigner key name seed_version"},
      {R"({"seed_version": 4, "seed": "00"})", "Malformed wallet file: missing master public key of an old wallet"},
      {R"({"seed_version": 13, "wallet_type": "standard", "keystore": {"type": "imported", "keypairs": {"zz": "k"}}})",
       "Malformed wallet file: imported key zz is not a public key"},
      {R"({"seed_version": 15, "wallet_type": "imported", "addresses": ["a"]})",
       "Malformed wallet file: the addresses of an imported wallet is not a map"},
      {R"({"seed_version": 15, "wallet_type": "imported", "addresses": {"bad": {}}, "frozen_addresses": {}})",
       "Malformed wallet file: \"frozen_addresses\" is not a list"},
      {R"({"seed_version": 16, "transactions": {"ab": 5}})", "Malformed wallet file: stored transaction ab is not text"},
      {R"({"seed_version": 16, "transactions": {"ab": "0100"}})",
       "Malformed wallet file: stored transaction ab cannot be read"},
      {R"({"seed_version": 19, "keystore": {"xpub": "xpubnonsense"}})",
       "Malformed wallet file: the xpub of keystore keystore cannot be read"},
      {R"({"seed_version": 19, "keystore": "text"})", "Malformed wallet file: keystore keystore is not a map"},
      {R"({"seed_version": 19, "x2/": {"xpub": ")" + upgrade_test::master_node(1).to_xpub() + R"(", "ckcc_xfp": -1}})",
       "Malformed wallet file: ckcc_xfp of keystore x2/ is not a 32-bit number"},
      {R"({"seed_version": 23, "txi": {"t": {"a": {"p:0": 1}}}})", "Malformed wallet file: txi of t for a is not a list"},
      {R"({"seed_version": 23, "txo": {"t": {"a": [[0, 1]]}}})",
       "Malformed wallet file: txo of t for a is not [index, value, is_coinbase]"},
      {R"({"seed_version": 24, "invoices": {"k": {"hex": "0a0b0c"}}})",
       "Malformed wallet file: invoice k holds a payment request that cannot be read"},
      {R"({"seed_version": 24, "invoices": {"k": {"hex": "not hex"}}})",
       "Malformed wallet file: invoice k holds a payment request that cannot be read"},
      {R"({"seed_version": 28, "invoices": [1]})", "Malformed wallet file: invoices is not a map"},
      {R"({"seed_version": 28, "payment_requests": {"r": 3}})",
       "Malformed wallet file: payment_requests entry r is not a map"},
  };
  // Each refusal is run on a copy. The original must still equal its parsed text afterwards, so
  // changes made before the refusal reach no other copy of the document.
  for (const auto &c : cases) {
    const json::Object original = doc_of(c.doc);
    json::Object copy = original;
    EXPECT_EQ(refusal([&] { upgrade_document(copy); }), c.error) << c.doc;
    EXPECT_EQ(json::Value(original), json::parse(c.doc)) << c.doc;
  }
}

}  // namespace
}  // namespace halvoren
