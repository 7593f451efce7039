// WalletDB: opening, versions and upgrades, refusals, the after-upgrade clean-ups, stored
// transactions that cannot be read, hooks, and the round trip through the wallet file.
#include "core/wallet/wallet_db.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/wallet/wallet_storage.h"
#include "support/program_runner.h"
#include "wallet_db_fixtures.h"

namespace halvoren {
namespace {

namespace fs = std::filesystem;
using testing::complete_tx;
using testing::document_with_tx;
using testing::key_address;
using testing::open_db;
using testing::text_of;

// Parses text that must be a JSON object; used for documents and nested maps.
json::Object J(std::string_view text) { return json::parse(text).as_object(); }

template <class Fn>
std::string error_of(Fn fn) {
  try {
    fn();
  } catch (const std::exception &e) {
    return e.what();
  }
  return "(no error)";
}

// ---- opening

TEST(WalletDBOpen, NewDocumentIsReadyAtTheCurrentVersionAndWillBeSaved) {
  // An empty text makes a new document rather than a parse failure.
  WalletDB db("", false);
  EXPECT_EQ(db.get_seed_version(), FINAL_SEED_VERSION);
  EXPECT_TRUE(db.is_ready_to_be_used_by_wallet());
  EXPECT_FALSE(db.requires_upgrade());
  EXPECT_FALSE(db.requires_split());
  EXPECT_FALSE(db.upgrade_done());
  // A new document starts out modified, so its first write creates the file.
  EXPECT_TRUE(db.modified());
  const json::Value doc = json::parse(db.dump());
  EXPECT_EQ(doc.at("seed_version"), json::Value(33));
  // The working maps exist from the start.
  for (const char *key : {"transactions", "txi", "txo", "spent_outpoints", "verified_tx3", "islocks", "tx_fees",
                          "addr_history", "prevouts_by_scripthash", "fuzo_denoms", "fuzo_data"})
    EXPECT_EQ(doc.at(key), json::Value(json::Object{})) << key;
  // A ready document cannot be upgraded again.
  EXPECT_EQ(error_of([&] { db.upgrade(); }), "'after_upgrade_tasks' must NOT be called before 'upgrade'");
}

TEST(WalletDBOpen, CurrentVersionOpensWithoutUpgradeOrChange) {
  const auto tx = complete_tx(1);
  json::Object file = document_with_tx(*tx);
  file.set("wallet_type", "standard");
  // A nested map inside the keystore checks that plain maps keep their contents when loaded.
  file.set("keystore", J(R"({"type": "bip32", "xpub": "xpub-text", "nested": {"a": 1}})"));
  const std::string text = text_of(file);
  // The result is the same in both upgrade modes, because nothing needs upgrading.
  for (bool manual : {false, true}) {
    WalletDB db(text, manual);
    EXPECT_TRUE(db.is_ready_to_be_used_by_wallet()) << manual;
    EXPECT_FALSE(db.upgrade_done()) << manual;  // so no backup of the old file is made
    EXPECT_FALSE(db.modified()) << manual;      // nothing to save
    EXPECT_EQ(db.list_transactions(), std::vector<std::string>{*tx->txid()});
    // The keystore stays a plain map.
    EXPECT_EQ(db.data()->get_dict("keystore"), nullptr);
    EXPECT_EQ(db.get("keystore").at("nested"), json::parse(R"({"a": 1})"));
  }
}

TEST(WalletDBOpen, OlderVersionIsUpgradedAutomaticallyOrWhenAsked) {
  // A version-32 invoice lacks the height field, which the upgrade to 33 adds with the value 0.
  const std::string v32 =
      R"({"seed_version": 32, "wallet_type": "standard",
          "invoices": {"i": {"type": 0, "message": "", "amount_sat": 5, "exp": 0, "time": 0, "outputs": [],
                             "id": "i", "bip70": null, "requestor": null}}})";
  {
    // Automatic mode upgrades inside the constructor and marks the document modified, so the new
    // version gets saved.
    WalletDB db(v32, false);
    EXPECT_TRUE(db.upgrade_done());
    EXPECT_TRUE(db.is_ready_to_be_used_by_wallet());
    EXPECT_TRUE(db.modified());
    EXPECT_EQ(db.get_seed_version(), 33);
    EXPECT_EQ(db.get("invoices").at("i").at("height"), json::Value(0));
  }
  // Manual mode leaves the document at 32, untouched, until upgrade() is called.
  WalletDB db(v32, true);
  EXPECT_TRUE(db.requires_upgrade());
  EXPECT_FALSE(db.is_ready_to_be_used_by_wallet());
  EXPECT_FALSE(db.upgrade_done());
  EXPECT_FALSE(db.modified());
  EXPECT_EQ(db.get_seed_version(), 32);
  EXPECT_EQ(db.get("invoices").at("i").find("height"), nullptr);
  // Before the upgrade the working maps are not built, so reading transactions throws logic_error.
  EXPECT_THROW(db.list_transactions(), std::logic_error);  // not ready: no working maps yet

  db.upgrade();
  EXPECT_TRUE(db.upgrade_done());
  EXPECT_FALSE(db.requires_upgrade());
  EXPECT_TRUE(db.is_ready_to_be_used_by_wallet());
  EXPECT_TRUE(db.modified());
  EXPECT_EQ(db.get_seed_version(), 33);
  EXPECT_EQ(json::parse(db.dump()).at("seed_version"), json::Value(33));
  EXPECT_EQ(db.get("invoices").at("i").at("height"), json::Value(0));
  EXPECT_TRUE(db.list_transactions().empty());
  // A second upgrade is refused with logic_error.
  EXPECT_THROW(db.upgrade(), std::logic_error);
}

TEST(WalletDBOpen, FailedUpgradeLeavesTheDocumentAsItWas) {
  // Invoice type 7 is unknown, so the upgrade path throws.
  const std::string v29 = R"({"seed_version": 29, "invoices": {"i": {"type": 7, "amount": 1}}})";
  // In automatic mode the failure leaves the constructor, so no half-upgraded document is ever
  // returned.
  EXPECT_EQ(error_of([&] { WalletDB(v29, false); }), "unknown invoice type: 7");
  WalletDB db(v29, true);
  const std::string before = db.dump();
  // A failed manual upgrade leaves the dump, the version and the flags as they were before the
  // call.
  EXPECT_EQ(error_of([&] { db.upgrade(); }), "unknown invoice type: 7");
  EXPECT_EQ(db.dump(), before);
  EXPECT_FALSE(db.upgrade_done());
  EXPECT_FALSE(db.is_ready_to_be_used_by_wallet());
  EXPECT_EQ(db.get_seed_version(), 29);
}

TEST(WalletDBOpen, Refusals) {
  struct Case {
    const char *name;
    std::string text;
    bool manual;
    std::string error;
  };
  // Each case is one reason to refuse a text, checked by its exact message, and all of them throw
  // WalletFileException. Version 34 is refused even with manual upgrades because it is above 33.
  const Case cases[] = {
      {"multiple accounts, automatic upgrades",
       R"({"seed_version": 11, "wallet_type": "standard", "accounts": {"0": {}, "1": {}}})", false,
       "This wallet has multiple accounts and must be split"},
      {"newer version", R"({"seed_version": 34})", false,
       "This version of Zuno Halvoren is too old to open this wallet.\n"
       "(highest supported storage version: 33, version of this file: 34)"},
      {"newer version, manual upgrades", R"({"seed_version": 34})", true,
       "This version of Zuno Halvoren is too old to open this wallet.\n"
       "(highest supported storage version: 33, version of this file: 34)"},
      {"not a map", "[1, 2]", false, "Malformed wallet file (not dict)"},
      {"not a document", "{{{", false, "Cannot read wallet file. (parsing failed)"},
      {"transaction that is not text", R"({"seed_version": 33, "transactions": {"ab12": 5}})", false,
       "Cannot read stored transaction ab12: not a text"},
      {"working map that is not a map", R"({"seed_version": 33, "txi": [1]})", false,
       "malformed wallet file: the entry txi is not a map"},
  };
  for (const Case &c : cases) {
    try {
      WalletDB db(c.text, c.manual);
      ADD_FAILURE() << c.name << ": opened";
    } catch (const WalletFileException &e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
}

TEST(WalletDBOpen, MultipleAccountsWaitForTheCallerWithManualUpgrades) {
  // With manual upgrades the constructor does not throw for multiple accounts; asking for the
  // split accounts of this version-11 document still throws the same message.
  WalletDB db(R"({"seed_version": 11, "wallet_type": "standard", "accounts": {"0": {}, "1": {}}})", true);
  EXPECT_TRUE(db.requires_split());
  EXPECT_TRUE(db.requires_upgrade());
  EXPECT_FALSE(db.is_ready_to_be_used_by_wallet());
  EXPECT_EQ(error_of([&] { db.get_split_accounts(); }), "This wallet has multiple accounts and must be split");
}

TEST(WalletDBOpen, OldTwoAccountFileSplitsIntoTwoWallets) {
  testing::TempDir dir;
  const std::string mpk(128, 'a');
  // A version-4 wallet of type old, with a deterministic account 0 and an imported account /x
  // holding one address.
  WalletDB db(R"({"seed_version": 4, "wallet_type": "old", "seed": "0123456789abcdef0123456789abcdef",
                  "master_public_key": ")" + mpk + R"(",
                  "accounts": {"0": {}, "/x": {"imported": {")" + key_address(5) + R"(": [null, null]}}}})",
              true);
  ASSERT_TRUE(db.requires_split());
  // One document per account, the deterministic one first.
  const std::vector<SplitDocument> docs = db.get_split_accounts();
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].suffix, "deterministic");
  EXPECT_EQ(docs[1].suffix, "imported");

  const fs::path root = dir.path() / "old_wallet";
  WalletStorage storage(root);
  // Each document is written next to root, named after root plus a dot and its suffix.
  const auto paths = db.split_accounts(storage, root);
  EXPECT_EQ(paths, (std::vector<fs::path>{dir.path() / "old_wallet.deterministic", dir.path() / "old_wallet.imported"}));
  // Every written file opens without needing an upgrade.
  for (const fs::path &p : paths) {
    WalletStorage written(p);
    WalletDB split(written.read(), false);
    EXPECT_FALSE(split.requires_upgrade()) << p;
  }
}

// ---- unfinished multisig wallets

TEST(WalletDBOpen, UnfinishedMultisig) {
  struct Case {
    const char *wallet_type;
    std::vector<int> cosigners;  // keystores present: "x<i>/"
    bool unfinished;
  };
  // An mOfn type is unfinished when its keystores run x1/, x2/ ... without a gap and stop short of
  // n. So 2of3 with {1} or {1, 2} is unfinished, while {1, 2, 3}, {2}, {1, 3} and {} are not.
  // Types not of the form number-of-number, such as xof2 or 2of, never are.
  const Case cases[] = {
      {"2of3", {1}, true},         {"2of3", {1, 2}, true},  {"2of3", {1, 2, 3}, false},
      {"2of3", {2}, false},        {"2of3", {1, 3}, false}, {"2of3", {}, false},
      {"standard", {1}, false},    {"1of2", {1}, true},     {"3of15", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, true},
      {"3of15", {1, 2, 15}, false}, {"xof2", {1}, false},   {"2of", {1}, false},
  };
  for (const Case &c : cases) {
    json::Object doc = J(R"({"seed_version": 33})");
    doc.set("wallet_type", c.wallet_type);
    std::string present;
    for (int i : c.cosigners) {
      doc.set("x" + std::to_string(i) + "/", J(R"({"type": "bip32"})"));
      present += std::to_string(i) + " ";
    }
    // open_db turns the object into file text and opens it with automatic upgrades.
    EXPECT_EQ(open_db(doc)->check_unfinished_multisig(), c.unfinished) << c.wallet_type << " with " << present;
  }
}

// ---- clean-ups after loading

TEST(WalletDBOpen, LoadingDropsWhatNothingRefersTo) {
  // kept is referred to from txo, spent_by_kept only from txi, and orphan from nothing but
  // spent_outpoints.
  const auto kept = complete_tx(1);
  const auto spent_by_kept = complete_tx(2);
  const auto orphan = complete_tx(3);
  json::Object doc = document_with_tx(*kept);
  const std::string kept_id = *kept->txid();
  const std::string orphan_id = *orphan->txid();
  doc.at("transactions").as_object().set(orphan_id, orphan->serialize());
  // A txi entry alone keeps a transaction too.
  doc.at("transactions").as_object().set(*spent_by_kept->txid(), spent_by_kept->serialize());
  doc.set("txi", json::Object{{*spent_by_kept->txid(), J(R"({"Xaddr": {"aa:0": 5}})")}});
  // Spent-outpoint entries that name the orphan are dropped with it, so f2, which holds only such
  // an entry, disappears entirely.
  doc.set("spent_outpoints", J(R"({"f1": {"0": ")" + kept_id + R"(", "1": ")" + orphan_id + R"("},
                                   "f2": {"3": ")" + orphan_id + R"("}})"));

  auto db = open_db(doc);
  std::vector<std::string> expected{kept_id, *spent_by_kept->txid()};
  std::sort(expected.begin(), expected.end());
  // list_transactions returns txids in sorted order, which is why the expectation is sorted.
  EXPECT_EQ(db->list_transactions(), expected);
  EXPECT_EQ(db->get_transaction(orphan_id), nullptr);
  EXPECT_EQ(db->list_spent_outpoints(), (std::vector<std::pair<std::string, std::string>>{{"f1", "0"}}));
  // Dropping entries at load marks the document modified, so the cleaned form gets saved.
  EXPECT_TRUE(db->modified());
}

// ---- stored transactions that cannot be read

TEST(WalletDBOpen, UnreadableStoredTransactionNamesItselfAndSparesTheOthers) {
  const auto good = complete_tx(1);
  json::Object doc = document_with_tx(*good);
  const std::string bad_id(64, 'b');
  // A truncated transaction; loading still succeeds because stored transactions are parsed at
  // first use.
  doc.at("transactions").as_object().set(bad_id, "0100000001ff");  // cut short
  doc.at("txo").as_object().set(bad_id, J(R"({"Xaddr": {"0": [1, false]}})"));

  auto db = open_db(doc);  // read at first use, not at load
  const std::string error = error_of([&] { db->get_transaction(bad_id); });
  // The message begins with the txid, so it names the broken entry.
  EXPECT_EQ(error.rfind("Cannot read stored transaction " + bad_id + ": ", 0), 0u) << error;
  // Each later read throws again rather than returning null.
  EXPECT_THROW(db->get_transaction(bad_id), WalletFileException);
  EXPECT_EQ(db->get_transaction(*good->txid())->serialize(), good->serialize());
  // It can still be removed or replaced.
  EXPECT_EQ(db->remove_transaction(bad_id), nullptr);
  EXPECT_EQ(db->get_transaction(bad_id), nullptr);
}

// ---- hooks of wallet types

TEST(WalletDBOpen, WalletTypeHooks) {
  std::vector<std::string> loaded;
  // The first hook receives each loaded wallet type; the second decides the pending action for a
  // document.
  set_wallet_type_hooks({[&](std::string_view type) { loaded.emplace_back(type); },
                         [](const WalletDB &db) -> std::optional<std::string> {
                           if (db.get("wallet_type") == json::Value("trezor")) return "create_keystore";
                           return std::nullopt;
                         }});
  WalletDB device(R"({"seed_version": 33, "wallet_type": "trezor"})", true);
  WalletDB standard(R"({"seed_version": 33, "wallet_type": "standard"})", true);
  // The new empty document has no wallet type, so the load hook records nothing for it.
  WalletDB fresh("", false);
  EXPECT_EQ(loaded, (std::vector<std::string>{"trezor", "standard"}));
  EXPECT_EQ(device.get_action(), "create_keystore");
  EXPECT_EQ(standard.get_action(), std::nullopt);
  // Clearing the hooks affects documents already open, because get_action consults them at call
  // time.
  set_wallet_type_hooks({});
  EXPECT_EQ(device.get_action(), std::nullopt);  // no hooks: no action
}

// ---- maps and masternodes

TEST(WalletDBMaps, GetDictCreatesTrackedMapsOnly) {
  // labels is a tracked map, while frozen_coins is a list and keystore a plain map, so neither of
  // those can be had through get_dict.
  WalletDB db(R"({"seed_version": 33, "labels": {"a": "x"}, "frozen_coins": ["c:0"], "keystore": {"k": 1}})",
              false);
  auto labels = db.get_dict("labels");
  // Cleared so the next check sees that a change made through the returned map marks the document.
  db.set_modified(false);
  labels->set("b", json::Value("y"));
  EXPECT_TRUE(db.modified());
  EXPECT_EQ(db.get("labels"), json::parse(R"({"a": "x", "b": "y"})"));
  // Repeated calls return the same shared map object.
  EXPECT_EQ(db.get_dict("labels"), labels);
  // A missing key is created empty and stored in the document.
  auto created = db.get_dict("contacts");
  EXPECT_EQ(created->size(), 0u);
  EXPECT_EQ(db.get("contacts"), json::Value(json::Object{}));
  EXPECT_THROW(db.get_dict("frozen_coins"), std::invalid_argument);
  EXPECT_THROW(db.get_dict("keystore"), std::invalid_argument);
}

TEST(WalletDBMaps, ProtxMasternodesAreACopy) {
  WalletDB db("", false);
  EXPECT_EQ(db.get_protx_mns(), json::Object{});
  json::Value mns = json::parse(R"({"mn1": {"alias": "mn1", "service": {"ip": "1.2.3.4", "port": 9999}}})");
  // A copy is stored, so changing mns afterwards leaves the stored alias as mn1; get_protx_mns
  // likewise hands out a copy.
  db.put_protx_mns(mns);
  mns["mn1"]["alias"] = "changed";
  json::Object stored = db.get_protx_mns();
  EXPECT_EQ(stored.at("mn1").at("alias"), json::Value("mn1"));
  stored["mn1"]["alias"] = "changed too";
  EXPECT_EQ(db.get_protx_mns().at("mn1").at("alias"), json::Value("mn1"));
  // Only an object is accepted; an array throws invalid_argument.
  EXPECT_THROW(db.put_protx_mns(json::Array{}), std::invalid_argument);
  db.set_keystore_encryption(true);
  EXPECT_EQ(db.get("use_encryption"), json::Value(true));
}

// ---- round trip through the wallet file

// A document with something in every kind of map.
void fill(WalletDB &db) {
  db.load_addresses("standard");
  // Each of three transactions gets an entry in every per-transaction map, with values that vary
  // by i, so a mix-up between transactions would show after the round trip.
  for (int i = 1; i <= 3; ++i) {
    const auto tx = complete_tx(i);
    const std::string txid = *tx->txid();
    db.add_transaction(txid, tx);
    db.add_txo_addr(txid, key_address(2), 0, 500000, i == 1);
    db.add_txi_addr(txid, key_address(1), "aa:" + std::to_string(i), 1000000 + i);
    db.set_spent_outpoint(txid, 1, txid);
    db.add_prevout_by_scripthash("sh" + std::to_string(i), txid + ":0", 500000);
    db.add_verified_tx(txid, TxMinedInfo{100 + i, 0, 1600000000 + i, i, std::string(64, 'e')});
    db.add_tx_fee_we_calculated(txid, 226 * i);
    db.add_num_inputs_to_tx(txid, 1);
    db.set_addr_history(key_address(2), {{txid, 100 + i}});
  }
  db.add_islock(std::string(64, 'c'));
  db.add_receiving_address(key_address(2));
  db.add_change_address(key_address(3));
  // The `true` flag adds to the mixing receiving list, whose indices count apart from the plain
  // list.
  db.add_receiving_address(key_address(4), true);
  db.add_fuzo_denom("dd:0", json::parse(R"(["X", 100001, 2])"));
  db.add_fuzo_reserved(key_address(4), json::Value("wfl"));
  db.put("keystore", json::parse(R"({"type": "bip32", "xpub": "x", "nested": {"list": [1, [2, {}], []]}})"));
  // A label with non-ASCII bytes, quotes and a newline exercises escaping through the file.
  db.get_dict("labels")->set(key_address(2), json::Value("caf\xc3\xa9 \"quoted\"\n"));
  db.put("winpos-qt", json::parse("[10, 20, 800, 600]"));
  db.put("fiat_value", json::parse(R"({"EUR": {"t": "1.10"}, "USD": {}})"));
}

TEST(WalletDBRoundTrip, PlainAndEncryptedFilesGiveTheSameDocument) {
  for (bool encrypted : {false, true}) {
    testing::TempDir dir;
    const fs::path path = dir.path() / "w";
    WalletDB db("", false);
    fill(db);
    // The document text is written straight from the maps: exactly the JSON writer's form.
    EXPECT_EQ(db.dump(), json::dump(db.data()->to_json(), {.indent = 4, .sort_keys = true, .ensure_ascii = true}));
    {
      WalletStorage storage(path);
      if (encrypted) storage.set_password("secret", StorageEncryptionVersion::USER_PASSWORD);
      db.write(storage);
      // A successful write clears the modified flag.
      EXPECT_FALSE(db.modified());
    }
    WalletStorage storage(path);
    EXPECT_EQ(storage.is_encrypted(), encrypted);
    if (encrypted) storage.decrypt("secret");
    WalletDB back(storage.read(), false);
    back.load_addresses("standard");
    // Reading back a document written at the current version changes nothing.
    EXPECT_FALSE(back.modified()) << encrypted;
    EXPECT_EQ(back.dump(), db.dump()) << encrypted;
    for (const std::string &txid : db.list_transactions()) {
      EXPECT_EQ(back.get_transaction(txid)->serialize(), db.get_transaction(txid)->serialize());
      EXPECT_EQ(back.get_txo_addr(txid, key_address(2)), db.get_txo_addr(txid, key_address(2)));
      EXPECT_EQ(back.get_verified_tx(txid), db.get_verified_tx(txid));
      EXPECT_EQ(back.get_tx_fee_record(txid), db.get_tx_fee_record(txid));
    }
    EXPECT_EQ(back.get_prevouts_by_scripthash("sh2"), db.get_prevouts_by_scripthash("sh2"));
    EXPECT_EQ(back.get_receiving_addresses(), db.get_receiving_addresses());
    // Key 3 was the first change address, so its index is {true, 0}; key 4 was the first mixing
    // receiving address, so its index is {false, 0} in the mixing list.
    EXPECT_EQ(back.get_address_index(key_address(3)), (AddressIndex{true, 0}));
    EXPECT_EQ(back.get_address_index(key_address(4), true), (AddressIndex{false, 0}));
    EXPECT_EQ(back.get_islock(std::string(64, 'c')), db.get_islock(std::string(64, 'c')));
    EXPECT_EQ(back.get_fuzo_addresses(), db.get_fuzo_addresses());
  }
}

// ---- threads

TEST(WalletDBThreads, ConcurrentWritersAndReadersLoseNothing) {
  // Four threads each add twelve distinct transactions and addresses while reading, so exactly 48
  // of each must be present at the end.
  constexpr int kThreads = 4;
  constexpr int kEach = 12;
  std::vector<std::shared_ptr<const Transaction>> txs;
  for (int i = 0; i < kThreads * kEach; ++i) txs.push_back(complete_tx(100 + i));
  WalletDB db("", false);
  db.load_addresses("standard");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto &tx = txs[static_cast<size_t>(t * kEach + i)];
        const std::string txid = *tx->txid();
        db.add_transaction(txid, tx);
        db.add_txo_addr(txid, key_address(2), 0, 500000, false);
        // The thread and step numbers in each name make every address distinct.
        db.add_receiving_address("addr-" + std::to_string(t) + "-" + std::to_string(i));
        // Readers of the same and of other threads' entries.
        EXPECT_EQ(db.get_transaction(txid)->txid(), txid);
        // Reads other threads' transactions while those are still being added.
        for (const std::string &other : db.list_transactions()) (void)db.get_transaction(other);
        if (i % 4 == 0) (void)db.dump();
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(db.list_transactions().size(), size_t{kThreads * kEach});
  EXPECT_EQ(db.num_receiving_addresses(), int64_t{kThreads * kEach});
  const json::Value doc = json::parse(db.dump());
  // Every transaction appears in the dumped text exactly as it serializes.
  for (const auto &tx : txs) EXPECT_EQ(doc.at("transactions").at(*tx->txid()), json::Value(tx->serialize()));
  // Every address has the place it was given.
  const auto addresses = db.get_receiving_addresses();
  // Indices run from 0 in the order the addresses ended up in the list, with no gaps or repeats
  // across threads.
  for (size_t i = 0; i < addresses.size(); ++i)
    EXPECT_EQ(db.get_address_index(addresses[i]), (AddressIndex{false, static_cast<int64_t>(i)}));
}

}  // namespace
}  // namespace halvoren
