// Whole upgrade chain on old wallet files of every kind, written here from the old
// formats with real keys, and the keystores of the upgraded files loaded again.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

#include "core/foundations/ecc.h"
#include "core/foundations/hash.h"
#include "core/foundations/wif.h"
#include "core/keys/keystore.h"
#include "core/wallet/db_upgrade.h"
#include "db_upgrade_test_keys.h"

namespace halvoren {
namespace {

using upgrade_test::fill;
using upgrade_test::master_node;
using upgrade_test::p2pkh_at;

// Old-scheme seed, given as text to mpk_from_seed and written verbatim into the seed fields of
// fixtures 0 and 1. The keystore test at the end feeds the reloaded seed back in and expects the
// same master public key.
const char kOldSeed[] = "0123456789abcdef0123456789abcdef";

// Address of the old scheme's key n on a branch: master point + sha256d("n:branch:" ‖ mpk)·G.
std::string old_address(const std::string &mpk, int branch, int n) {
  // The hashed text puts the key number first and the branch second. For example, n = 0 and branch
  // = 1 give "0:1:", followed by the raw bytes of the master public key.
  Bytes data = to_bytes(std::to_string(n) + ":" + std::to_string(branch) + ":");
  append(data, bfh(mpk));
  // Prefixing "04" turns the 64-byte master key into an uncompressed point. The address is then
  // hashed from the uncompressed encoding, so a compressed encoding would give a different address
  // than the fixtures expect.
  ECPubkey point = ECPubkey(bfh("04" + mpk)) + ECPubkey::generator() * sha256d(data);
  return public_key_to_p2pkh(point.get_public_key_bytes(false));
}

// Builds every ${NAME} value that fill substitutes into the fixture texts. Real keys are derived
// here, so the expected documents and addresses are computed rather than written by hand.
struct Keys {
  std::map<std::string, std::string> values;
  Keys() {
    std::string mpk = Old_KeyStore::mpk_from_seed(kOldSeed);
    values["MPK"] = mpk;
    values["OLDSEED"] = kOldSeed;
    values["OLD_R0"] = old_address(mpk, 0, 0);
    values["OLD_C0"] = old_address(mpk, 1, 0);
    // Each pass fills the keys ending in i (for example XPUB2 or R0_2) from master node i. Fixture
    // 6 uses nodes 2 to 4 as its three cosigners.
    for (int i = 1; i <= 4; ++i) {  // 1: standard wallet, 2-4: cosigners
      BIP32Node m = master_node(static_cast<uint8_t>(i));
      std::string s = std::to_string(i);
      values["XPUB" + s] = m.to_xpub();
      values["XPRV" + s] = m.to_xprv();
      // Fingerprint of a depth-0 node. The upgrade is expected to store it as root_fingerprint for
      // an xpub that has no stored derivation.
      values["FP" + s] = bh2u(m.calc_fingerprint_of_this_node());
      values["R0_" + s] = p2pkh_at(m, 0, 0);
    }
    // An account node one level below master 5, reached by the account-0 derivation. The upgraded
    // hardware keystore of fixture 8 is expected to carry this derivation as BIP44_0.
    BIP32Node account = master_node(5).subkey_at_private_derivation(bip44_derivation(0));
    values["ACCOUNT_XPUB"] = account.to_xpub();
    values["ACCOUNT_R0"] = p2pkh_at(account, 0, 0);
    values["BIP44_0"] = bip44_derivation(0);
    for (int i = 1; i <= 2; ++i) {  // imported keys: 1 compressed, 2 uncompressed
      // All 32 bytes are 0x21 for key 1 and 0x22 for key 2. ImportedKeysKeepTheirSecrets checks
      // these exact bytes after the upgrade.
      Bytes secret(32, static_cast<uint8_t>(0x20 + i));
      bool compressed = i == 1;
      std::string s = std::to_string(i);
      values["PUB" + s] = ECPrivkey(secret).get_public_key_hex(compressed);
      // The WIF carries the compression flag, which is how the upgraded imported keystore can
      // report key 1 as compressed and key 2 as not.
      values["WIF" + s] = serialize_privkey(secret, compressed, "p2pkh", true);
      // The address comes from the hex public key, so key 1 and key 2 also differ in the encoding
      // that gets hashed.
      values["KEYADDR" + s] = public_key_to_p2pkh(bfh(values["PUB" + s]));
    }
    values["WATCHED"] = upgrade_test::address_of_byte(9);
    // History: a coinbase paying the first receiving address, spent to the first change address.
    values["C0_1"] = p2pkh_at(master_node(1), 1, 0);
    // A coinbase-shaped input (all-zero txid, index 0xFFFFFFFF) paying 5000 to the first receiving
    // address. make_tx returns the raw hex and the txid.
    auto [fund_hex, fund] = upgrade_test::make_tx({TxOutpoint(Bytes(32, 0), 0xFFFFFFFF)}, {{values["R0_1"], 5000}});
    // Spends output 0 of the funding transaction and pays 4000 to the first change address. 5000 −
    // 4000 = 1000, which matches the tx_fees entry of the version 16 fixture.
    auto [spend_hex, spend] = upgrade_test::make_tx({TxOutpoint(bfh(fund), 0)}, {{values["C0_1"], 4000}});
    values["FUND"] = fund;
    values["FUNDHEX"] = fund_hex;
    values["SPEND"] = spend;
    values["SPENDHEX"] = spend_hex;
    // Script hashes are the keys of prevouts_by_scripthash, which the chain rebuilds from the
    // stored transactions of fixture 7.
    values["SH_R0"] = address_to_scripthash(values["R0_1"]);
    values["SH_C0"] = address_to_scripthash(values["C0_1"]);
    // One output of 2500 to WATCHED. The two times differ by 1600086400 − 1600000000 = 86400,
    // which is the exp the upgraded invoice is expected to carry.
    Bytes request = upgrade_test::payment_request({{values["WATCHED"], 2500}}, 1600000000, 1600086400, "two teas");
    values["PRHEX"] = bh2u(request);
    // Hex of the first 16 bytes of the request's SHA-256. The invoice in fixture 7 is keyed by
    // this value, because the upgrade only converts an invoice whose key matches its request's id.
    values["PRID"] = bh2u(sha256(request).data(), 16);
    // Fragment spliced into the expected documents for the two history indexes the chain adds.
    // They stay empty when the file holds no transactions.
    values["EMPTY"] = R"("spent_outpoints": {}, "prevouts_by_scripthash": {})";
  }
};

// A function-local static, built on first use and then shared by every test and fixture, so the
// key derivations run once per test binary.
const Keys &keys() {
  static const Keys k;
  return k;
}

struct Fixture {
  const char *name;
  const char *file;      // the old wallet file
  const char *upgraded;  // the document after the chain
};

// Position matters: the keystore tests pick fixtures by index (0 to 4 and 6 to 8). Inserting or
// reordering entries silently changes which file those tests load.
const Fixture kFixtures[] = {
    {"version 4, old seed",
     R"({"seed_version": 4, "use_encryption": false, "master_public_key": "${MPK}", "seed": "${OLDSEED}",
         "accounts": {"0": {"0": ["${OLD_R0}"], "1": ["${OLD_C0}"]}}, "labels": {"${OLD_R0}": "first"},
         "gap_limit": 5})",
     R"({"seed_version": 33, "use_encryption": false, "wallet_type": "standard",
         "keystore": {"type": "old", "seed": "${OLDSEED}", "mpk": "${MPK}"},
         "labels": {"${OLD_R0}": "first"}, "gap_limit": 5, ${EMPTY}})"},
    {"version 4 in the literal format of the oldest files",
     R"({'seed_version': 4, 'use_encryption': False, 'master_public_key': '${MPK}', 'seed': "${OLDSEED}",
         'accounts': {0: {0: ['${OLD_R0}'], 1: ['${OLD_C0}']}}, 'labels': {'${OLD_R0}': 'first'},
         'winpos-qt': (100, 100, 840, 400), 'addr_history': {('${OLD_R0}', 0): []}, 'stored_height': None})",
     R"({"seed_version": 33, "use_encryption": false, "wallet_type": "standard",
         "keystore": {"type": "old", "seed": "${OLDSEED}", "mpk": "${MPK}"},
         "labels": {"${OLD_R0}": "first"}, "winpos-qt": [100, 100, 840, 400], "stored_height": null, ${EMPTY}})"},
    {"version 11, standard wallet",
     R"({"seed_version": 11, "wallet_type": "standard", "use_encryption": false, "seed": "alpha beta gamma",
         "master_public_keys": {"x/": "${XPUB1}"}, "master_private_keys": {"x/": "${XPRV1}"},
         "accounts": {"0": {"receiving": ["${R0_1}"], "change": []}}, "addr_history": {"${R0_1}": []},
         "verified_tx3": {}, "tx_fees": {}, "pruned_txo": {}})",
     R"({"seed_version": 33, "wallet_type": "standard", "use_encryption": false,
         "keystore": {"type": "bip32", "xpub": "${XPUB1}", "xprv": "${XPRV1}", "seed": "alpha beta gamma",
                      "derivation": "m", "root_fingerprint": "${FP1}"},
         "addr_history": {"${R0_1}": []}, ${EMPTY}})"},
    {"version 11, watch-only standard wallet",
     R"({"seed_version": 11, "wallet_type": "xpub", "master_public_keys": {"x/": "${XPUB1}"}})",
     R"({"seed_version": 33, "wallet_type": "standard",
         "keystore": {"type": "bip32", "xpub": "${XPUB1}", "xprv": null, "seed": null,
                      "derivation": "m", "root_fingerprint": "${FP1}"}, ${EMPTY}})"},
    {"version 11, imported keys",
     R"({"seed_version": 11, "wallet_type": "imported", "use_encryption": false,
         "accounts": {"/x": {"imported": {"${KEYADDR1}": ["${PUB1}", "${WIF1}"], "${KEYADDR2}": ["${PUB2}", "${WIF2}"]}}},
         "labels": {"${KEYADDR1}": "one"}})",
     R"({"seed_version": 33, "wallet_type": "imported", "use_encryption": false,
         "keystore": {"type": "imported", "keypairs": {"${PUB1}": "${WIF1}", "${PUB2}": "${WIF2}"}},
         "addresses": {"${KEYADDR1}": {"pubkey": "${PUB1}", "redeem_script": null, "type": "p2pkh"},
                       "${KEYADDR2}": {"pubkey": "${PUB2}", "redeem_script": null, "type": "p2pkh"}},
         "labels": {"${KEYADDR1}": "one"}, ${EMPTY}})"},
    {"version 11, watched addresses (and one that never was an address)",
     R"({"seed_version": 11, "wallet_type": "imported",
         "accounts": {"/x": {"imported": {"${WATCHED}": [null, null], "1NotAnAddress": [null, null]}}},
         "labels": {"${WATCHED}": "shop", "1NotAnAddress": "junk"}, "frozen_addresses": ["1NotAnAddress"],
         "addr_history": {"${WATCHED}": [], "1NotAnAddress": []}})",
     R"({"seed_version": 33, "wallet_type": "imported", "addresses": {"${WATCHED}": {}},
         "labels": {"${WATCHED}": "shop"}, "frozen_addresses": [], "addr_history": {"${WATCHED}": []}, ${EMPTY}})"},
    {"version 11, 2of3 multisignature wallet",
     R"({"seed_version": 11, "wallet_type": "2of3", "seed": "delta epsilon",
         "master_public_keys": {"x1/": "${XPUB2}", "x2/": "${XPUB3}", "x3/": "${XPUB4}"},
         "master_private_keys": {"x1/": "${XPRV2}"}, "accounts": {"0": {"receiving": [], "change": []}}})",
     R"({"seed_version": 33, "wallet_type": "2of3",
         "x1/": {"type": "bip32", "xpub": "${XPUB2}", "xprv": "${XPRV2}", "seed": "delta epsilon",
                 "derivation": "m", "root_fingerprint": "${FP2}"},
         "x2/": {"type": "bip32", "xpub": "${XPUB3}", "xprv": null, "derivation": "m", "root_fingerprint": "${FP3}"},
         "x3/": {"type": "bip32", "xpub": "${XPUB4}", "xprv": null, "derivation": "m", "root_fingerprint": "${FP4}"},
         ${EMPTY}})"},
    {"version 16, standard wallet with history, requests and invoices",
     R"({"seed_version": 16, "wallet_type": "standard",
         "keystore": {"type": "bip32", "xpub": "${XPUB1}", "xprv": "${XPRV1}", "ckcc_xfp": 305419896},
         "transactions": {"${FUND}": "${FUNDHEX}", "${SPEND}": "${SPENDHEX}"},
         "txi": {"${SPEND}": {"${R0_1}": [["${FUND}:0", 5000]]}},
         "txo": {"${FUND}": {"${R0_1}": [[0, 5000, true]]}, "${SPEND}": {"${C0_1}": [[0, 4000, false]]}},
         "pruned_txo": {}, "verified_tx3": {"${FUND}": [100, 1600000000, 0, "00"]}, "tx_fees": {"${SPEND}": 1000},
         "payment_requests": {"${R0_1}": {"address": "${R0_1}", "amount": 5000, "exp": 3600, "time": 1600000000,
                                          "memo": "coffee", "id": "req1", "status": 0}},
         "invoices": {"${PRID}": {"hex": "${PRHEX}", "requestor": "shop.example"}}})",
     R"({"seed_version": 33, "wallet_type": "standard",
         "keystore": {"type": "bip32", "xpub": "${XPUB1}", "xprv": "${XPRV1}", "derivation": "m",
                      "root_fingerprint": "78563412"},
         "transactions": {"${FUND}": "${FUNDHEX}", "${SPEND}": "${SPENDHEX}"},
         "txi": {"${SPEND}": {"${R0_1}": {"${FUND}:0": 5000}}},
         "txo": {"${FUND}": {"${R0_1}": {"0": [5000, true]}}, "${SPEND}": {"${C0_1}": {"0": [4000, false]}}},
         "spent_outpoints": {"${FUND}": {"0": "${SPEND}"}},
         "prevouts_by_scripthash": {"${SH_R0}": [["${FUND}:0", 5000]], "${SH_C0}": [["${SPEND}:0", 4000]]},
         "payment_requests": {"${R0_1}": {"type": 0, "message": "coffee", "amount_sat": 5000, "exp": 3600,
                                          "time": 1600000000, "outputs": [[0, "${R0_1}", 5000]], "id": "req1",
                                          "bip70": null, "requestor": null, "height": 0}},
         "invoices": {"${PRID}": {"type": 0, "message": "two teas", "amount_sat": 2500, "exp": 86400,
                                  "time": 1600000000, "outputs": [[0, "${WATCHED}", 2500]], "id": "${PRID}",
                                  "bip70": "${PRHEX}", "requestor": "shop.example", "height": 0}}})"},
    {"version 11, trezor wallet",
     R"({"seed_version": 11, "wallet_type": "trezor", "master_public_keys": {"x/0'": "${ACCOUNT_XPUB}"},
         "accounts": {"0": {"receiving": ["${ACCOUNT_R0}"], "change": []}}, "labels": {}})",
     R"({"seed_version": 33, "wallet_type": "standard",
         "keystore": {"type": "hardware", "hw_type": "trezor", "xpub": "${ACCOUNT_XPUB}", "derivation": "${BIP44_0}",
                      "root_fingerprint": null},
         "labels": {}, ${EMPTY}})"},
    {"version 11, ledger wallet of the old device name with its stored derivation",
     R"({"seed_version": 11, "wallet_type": "btchip", "master_public_keys": {"x/0'": "${ACCOUNT_XPUB}"},
         "derivation": "m/44'/5'/7'"})",
     R"({"seed_version": 33, "wallet_type": "standard",
         "keystore": {"type": "hardware", "hw_type": "ledger", "xpub": "${ACCOUNT_XPUB}", "derivation": "m/44'/5'/7'",
                      "root_fingerprint": null}, ${EMPTY}})"},
};

TEST(UpgradeChain, OldFilesReachTheCurrentForm) {
  for (const Fixture &f : kFixtures) {
    // parse_wallet_text reads both JSON and the older literal format (fixture 1 uses single
    // quotes, tuples and False/None), so all fixtures go through the same entry.
    json::Object doc = parse_wallet_text(fill(f.file, keys().values));
    // Every fixture must be below the current version and have at most one account. Multi-account
    // files are covered by the split tests instead.
    ASSERT_TRUE(requires_upgrade(doc)) << f.name;
    ASSERT_FALSE(requires_split(doc)) << f.name;
    upgrade_document(doc);
    // Whole-document equality: a key the chain leaves behind or fails to add fails the case. The
    // dump shows the actual result next to the fixture name.
    EXPECT_EQ(json::Value(doc), json::parse(fill(f.upgraded, keys().values)))
        << f.name << "\n got: " << json::dump(json::Value(doc));
    // After the chain the document is at the current version, so opening it again would run no
    // steps.
    EXPECT_FALSE(requires_upgrade(doc)) << f.name;
  }
}

// The first receiving address of each upgraded keystore is the one the old key gave, and
// a keystore with secrets gives the secret of that address.
TEST(UpgradeChain, UpgradedKeystoresLoadAndDeriveTheSameAddresses) {
  // load_keystore builds hardware keystores through a registry keyed by the device type string, so
  // fixture 8's type needs a factory registered before the loop reaches it.
  register_keystore("trezor", [](const json::Object &r) { return std::make_unique<Hardware_KeyStore>(r); });
  const auto &v = keys().values;
  // One keystore to load from one fixture: which entry of the document holds it, which address its
  // first receiving key must give, and whether it must hold secrets.
  struct Case {
    size_t fixture;
    const char *keystore;
    std::string first_address;
    bool has_secret;
  } cases[] = {
      {0, "keystore", v.at("OLD_R0"), true},     {1, "keystore", v.at("OLD_R0"), true},
      {2, "keystore", v.at("R0_1"), true},       {3, "keystore", v.at("R0_1"), false},
      {6, "x1/", v.at("R0_2"), true},            {6, "x2/", p2pkh_at(master_node(3), 0, 0), false},
      {6, "x3/", p2pkh_at(master_node(4), 0, 0), false}, {8, "keystore", v.at("ACCOUNT_R0"), false},
      {7, "keystore", v.at("R0_1"), true},
  };
  for (const auto &c : cases) {
    // Failures inside the loop are labelled with the fixture name and the keystore entry, because
    // several cases share a fixture.
    SCOPED_TRACE(std::string(kFixtures[c.fixture].name) + " " + c.keystore);
    json::Object doc = parse_wallet_text(fill(kFixtures[c.fixture].file, v));
    upgrade_document(doc);
    std::unique_ptr<KeyStore> ks = load_keystore(doc, c.keystore);
    // Every case must load a keystore that derives from a master public key. derive_pubkey(0, 0)
    // is branch 0, index 0: the first receiving key.
    auto *mpk = dynamic_cast<MasterPublicKeyMixin *>(ks.get());
    ASSERT_TRUE(mpk);
    EXPECT_EQ(public_key_to_p2pkh(mpk->derive_pubkey(0, 0)), c.first_address);
    auto *software = dynamic_cast<Software_KeyStore *>(ks.get());
    if (!c.has_secret) {
      // A watching-only case passes either as a non-software keystore (the hardware one) or as a
      // software keystore with no secrets.
      EXPECT_TRUE(!software || software->is_watching_only());
      continue;
    }
    ASSERT_TRUE(software);
    // No password is given because every fixture here is unencrypted.
    software->check_password(std::nullopt);
    // Same branch and index as derive_pubkey(0, 0), so the address check below shows the stored
    // secret belongs to the stored public key.
    SecretKey key = software->get_private_key(Bip32Path{0, 0}, std::nullopt);
    EXPECT_EQ(public_key_to_p2pkh(ECPrivkey(key.secret).get_public_key_bytes(key.compressed)), c.first_address);
  }
  // The old seed reads back as the old words of the same seed.
  json::Object old = parse_wallet_text(fill(kFixtures[0].file, v));
  upgrade_document(old);
  auto old_ks = load_keystore(old, "keystore");
  // Only a deterministic keystore exposes get_seed, so fixture 0 must load as one.
  auto *deterministic = dynamic_cast<Deterministic_KeyStore *>(old_ks.get());
  ASSERT_TRUE(deterministic);
  Old_KeyStore again;
  // Feeding the recovered seed to a fresh old keystore must reproduce the original master public
  // key, which shows the seed survived the chain unchanged.
  again.add_seed_and_mpk(deterministic->get_seed(std::nullopt));
  EXPECT_EQ(again.get_master_public_key(), v.at("MPK"));
}

// Fixture 4 holds two imported keys. Each is looked up by its hex public key, and the lookup must
// give back the original secret and its compression flag.
TEST(UpgradeChain, ImportedKeysKeepTheirSecrets) {
  const auto &v = keys().values;
  json::Object doc = parse_wallet_text(fill(kFixtures[4].file, v));
  upgrade_document(doc);
  std::unique_ptr<KeyStore> ks = load_keystore(doc, "keystore");
  auto *imported = dynamic_cast<Imported_KeyStore *>(ks.get());
  ASSERT_TRUE(imported);
  for (int i = 1; i <= 2; ++i) {
    std::string s = std::to_string(i);
    SecretKey key = imported->get_private_key(v.at("PUB" + s), std::nullopt);
    EXPECT_EQ(key.secret, Bytes(32, static_cast<uint8_t>(0x20 + i)));
    // Only key 1 was written as compressed; a flipped flag would also change the address checked
    // on the next line.
    EXPECT_EQ(key.compressed, i == 1);
    EXPECT_EQ(public_key_to_p2pkh(ECPrivkey(key.secret).get_public_key_bytes(key.compressed)), v.at("KEYADDR" + s));
  }
}

// Every value of every fixture replaced in turn by a value of another type: the chain either
// copes or refuses with a WalletFileException, never with another failure.
using Path = std::vector<std::variant<std::string, size_t>>;

// Preorder walk that records the path of every node except the root. at is used as a stack, pushed
// before each recursion and popped after, so out gets finished copies. For example, {"a": [x]}
// yields ["a"] and then ["a", 0].
void collect_paths(const json::Value &v, Path &at, std::vector<Path> &out) {
  if (!at.empty()) out.push_back(at);
  if (v.is_object()) {
    for (const auto &[key, member] : v.as_object()) {
      at.emplace_back(key);
      collect_paths(member, at, out);
      at.pop_back();
    }
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) {
      at.emplace_back(i);
      collect_paths(v.at(i), at, out);
      at.pop_back();
    }
  }
}

// Follows a path made by collect_paths: text steps index objects, number steps index arrays. It
// returns a reference, so assigning to the result replaces the value inside root.
json::Value &at_path(json::Value &root, const Path &path) {
  json::Value *v = &root;
  for (const auto &step : path) {
    if (const std::string *key = std::get_if<std::string>(&step)) v = &(*v)[*key];
    else v = &v->as_array()[std::get<size_t>(step)];
  }
  return *v;
}

TEST(UpgradeChain, WrongTypesAnywhereAreRefusedCleanly) {
  // Seven values of different JSON types. Each is tried at every path, including paths where it
  // matches the original type.
  const json::Value replacements[] = {nullptr, 7, -1, "x", json::Array{}, json::Object{}, true};
  size_t refused = 0, runs = 0;
  for (const Fixture &f : kFixtures) {
    const json::Value original(parse_wallet_text(fill(f.file, keys().values)));
    std::vector<Path> paths;
    Path at;
    collect_paths(original, at, paths);
    for (const Path &path : paths) {
      for (const json::Value &replacement : replacements) {
        // A fresh copy for every run, so replacements never accumulate across runs.
        json::Value changed = original;
        at_path(changed, path) = replacement;
        ++runs;
        try {
          // The root itself is never replaced (collect_paths skips the empty path), so the changed
          // document is still an object here.
          json::Object doc = changed.as_object();
          upgrade_document(doc);
        } catch (const WalletFileException &) {
          ++refused;
        } catch (const std::exception &e) {
          ADD_FAILURE() << f.name << ": " << json::dump(changed) << "\n" << typeid(e).name() << ": " << e.what();
        }
      }
    }
  }
  // At least one run must be refused and at least one must pass. This rules out a chain that
  // accepts every wrong type, and also one that refuses everything.
  EXPECT_GT(refused, 0u);
  EXPECT_LT(refused, runs);
}

}  // namespace
}  // namespace halvoren
