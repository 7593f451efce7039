// WalletDB: stored transactions, txi/txo, spent outpoints, prevouts by script hash,
// verifications, instant locks and fees.
#include <gtest/gtest.h>

#include <chrono>

#include "core/wallet/wallet_db.h"
#include "wallet_db_fixtures.h"

namespace halvoren {
namespace {

using testing::complete_tx;
using testing::document_with_tx;
using testing::open_db;

// Each test gets a fresh WalletDB held in memory, and the constructor clears its modified flag, so
// a test can check whether one call marked the database as changed.
class WalletDBTransactions : public ::testing::Test {
 protected:
  WalletDBTransactions() { db.set_modified(false); }
  WalletDB db{"", false};
};

// ---- adding transactions

TEST_F(WalletDBTransactions, TxidMustBeGivenAndMatch) {
  const auto tx = complete_tx(1);
  // A second complete transaction supplies a txid that disagrees with tx's own.
  const auto other = complete_tx(2);
  struct Case {
    std::string txid;
    std::string error;
  };
  // The error text puts the txid the caller gave first and the transaction's own txid second.
  const Case cases[] = {
      {"", "trying to add tx to db without txid"},
      {*other->txid(), "trying to add tx to db with inconsistent txid: " + *other->txid() + " != " + *tx->txid()},
  };
  // Every case must throw std::invalid_argument; ADD_FAILURE records a case that was accepted
  // without one.
  for (const Case &c : cases) {
    try {
      db.add_transaction(c.txid, tx);
      ADD_FAILURE() << "accepted " << c.txid;
    } catch (const std::invalid_argument &e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // A partial transaction has no txid yet.
  const auto pair = testing::partial_and_signed();
  // A partial transaction reports no txid, so the message shows "None" where the transaction's own
  // txid would go.
  try {
    db.add_transaction(pair.txid, pair.partial);
    ADD_FAILURE() << "accepted a partial transaction under a txid";
  } catch (const std::invalid_argument &e) {
    EXPECT_EQ(std::string(e.what()), "trying to add tx to db with inconsistent txid: " + pair.txid + " != None");
  }
  // Rejected adds store nothing and leave the modified flag cleared.
  EXPECT_TRUE(db.list_transactions().empty());
  EXPECT_FALSE(db.modified());
}

TEST_F(WalletDBTransactions, StoredCompleteTransactionIsKept) {
  const auto tx = complete_tx(1);
  const std::string txid = *tx->txid();
  db.add_transaction(txid, tx);
  EXPECT_TRUE(db.modified());
  db.set_modified(false);
  // A second add under the same txid with an equal, freshly built transaction counts as no change:
  // modified stays false and the first copy remains.
  db.add_transaction(txid, complete_tx(1));
  EXPECT_FALSE(db.modified());
  EXPECT_EQ(db.list_transactions(), std::vector<std::string>{txid});
  EXPECT_EQ(db.get_transaction(txid)->serialize(), tx->serialize());
}

TEST(WalletDBStoredPartial, IsReplacedByTheCompleteTransaction) {
  const auto pair = testing::partial_and_signed();
  // The document is built around the signed transaction, then its "transactions" entry is
  // overwritten with the partial serialization, so the opened database starts out holding the
  // partial.
  json::Object doc = document_with_tx(*pair.signed_tx);
  doc.at("transactions").as_object().set(pair.txid, pair.partial->serialize());
  auto db = open_db(doc);
  auto stored = db->get_transaction(pair.txid);
  // The dynamic_cast shows which concrete type get_transaction rebuilt from the stored entry.
  ASSERT_NE(dynamic_cast<const PartialTransaction *>(stored.get()), nullptr);
  EXPECT_FALSE(stored->is_complete());

  // Adding the signed transaction under the same txid replaces the stored partial.
  db->add_transaction(pair.txid, pair.signed_tx);
  stored = db->get_transaction(pair.txid);
  EXPECT_EQ(dynamic_cast<const PartialTransaction *>(stored.get()), nullptr);
  EXPECT_EQ(stored->serialize(), pair.signed_tx->serialize());
  // Parsing dump() shows that the replacement also reached the document that gets written out, not
  // only the returned object.
  EXPECT_EQ(json::parse(db->dump()).at("transactions").at(pair.txid), json::Value(pair.signed_tx->serialize()));
}

TEST_F(WalletDBTransactions, CompletePartialTransactionIsStoredAsPlain) {
  const auto pair = testing::partial_and_signed();
  ASSERT_TRUE(pair.signed_partial->is_complete());
  // Even though its type is PartialTransaction, a complete one is stored and read back as a plain
  // transaction.
  db.add_transaction(pair.txid, pair.signed_partial);
  auto stored = db.get_transaction(pair.txid);
  EXPECT_EQ(dynamic_cast<const PartialTransaction *>(stored.get()), nullptr);
  EXPECT_EQ(stored->txid(), pair.txid);
}

TEST_F(WalletDBTransactions, GetRemoveAndCopies) {
  const auto tx = complete_tx(3);
  const std::string txid = *tx->txid();
  // Lookups and removals of an unknown or empty txid return nullptr rather than throwing.
  EXPECT_EQ(db.get_transaction(txid), nullptr);
  EXPECT_EQ(db.get_transaction(""), nullptr);
  EXPECT_EQ(db.remove_transaction(txid), nullptr);
  db.add_transaction(txid, tx);
  const auto a = db.get_transaction(txid);
  const auto b = db.get_transaction(txid);
  // Each caller gets a copy of its own, never the document's object.
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->serialize(), b->serialize());
  const auto removed = db.remove_transaction(txid);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->txid(), txid);
  EXPECT_TRUE(db.list_transactions().empty());
  // The copies handed out earlier stay usable.
  EXPECT_EQ(a->txid(), txid);
  EXPECT_EQ(a->outputs().size(), 2u);
}

// ---- txi and txo

TEST_F(WalletDBTransactions, SpentCoinsAndOutputsByAddress) {
  // t1 has three wallet inputs spread over A and B and two outputs to C; t2 has only an output to
  // A and no txi entry.
  db.add_txi_addr("t1", "A", "p1:0", 10);
  db.add_txi_addr("t1", "A", "p2:5", 20);
  db.add_txi_addr("t1", "B", "p3:1", 30);
  db.add_txo_addr("t1", "C", 0, 40, false);
  db.add_txo_addr("t1", "C", 12, 50, true);
  db.add_txo_addr("t2", "A", 1, 60, false);

  EXPECT_EQ(db.get_txi_addresses("t1"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(db.get_txo_addresses("t1"), std::vector<std::string>{"C"});
  EXPECT_TRUE(db.get_txi_addresses("t2").empty());
  EXPECT_EQ(db.get_txi_addr("t1", "A"), (std::vector<std::pair<std::string, int64_t>>{{"p1:0", 10}, {"p2:5", 20}}));
  EXPECT_TRUE(db.get_txi_addr("t1", "C").empty());
  // The result maps each output index to its value and flag; index 12 follows 0 because the keys
  // are compared as numbers.
  EXPECT_EQ(db.get_txo_addr("t1", "C"), (std::map<int64_t, std::pair<int64_t, bool>>{{0, {40, false}}, {12, {50, true}}}));
  // The count adds up the entries under every address: 2 under A plus 1 under B gives 3 for t1,
  // and t2 with no txi gives 0.
  EXPECT_EQ(db.get_num_ismine_inputs_of_tx("t1"), 3);
  EXPECT_EQ(db.get_num_ismine_inputs_of_tx("t2"), 0);
  EXPECT_EQ(db.list_txi(), std::vector<std::string>{"t1"});
  // list_txo includes t2 while list_txi does not, because the two tables are kept apart.
  EXPECT_EQ(db.list_txo(), (std::vector<std::string>{"t1", "t2"}));
  // Output indexes are stored as text.
  EXPECT_EQ(db.get("txo").at("t1").at("C").at("12"), json::parse("[50, true]"));

  // Removing the txi of t1 and the txo of t2 touches only those entries.
  db.remove_txi("t1");
  db.remove_txo("t2");
  EXPECT_TRUE(db.list_txi().empty());
  EXPECT_EQ(db.list_txo(), std::vector<std::string>{"t1"});
}

TEST(WalletDBMalformed, BookkeepingFromAFileIsChecked) {
  // The "txo" entry has a non-numeric index and a value that is not a pair, and the "verified_tx3"
  // and "islocks" entries have the wrong shape.
  auto db = open_db(json::parse(R"({"seed_version": 33, "txo": {"t": {"A": {"x1": [1, false], "2": "no"}}},
                                    "verified_tx3": {"t": [1, 2]}, "islocks": {"t": "no"}})")
                        .as_object());
  // These three tables load without error; the bad entries throw only when they are read.
  EXPECT_THROW(db->get_txo_addr("t", "A"), WalletFileException);
  EXPECT_THROW(db->get_verified_tx("t"), WalletFileException);
  EXPECT_THROW(db->get_islock("t"), WalletFileException);
  // Malformed "tx_fees" or "prevouts_by_scripthash" entries already throw while the constructor
  // runs.
  EXPECT_THROW(WalletDB(R"({"seed_version": 33, "tx_fees": {"t": [1]}})", false), WalletFileException);
  EXPECT_THROW(WalletDB(R"({"seed_version": 33, "prevouts_by_scripthash": {"s": [["o:0"]]}})", false),
               WalletFileException);
}

// ---- spent outpoints

TEST_F(WalletDBTransactions, SpentOutpointsDropAnEmptiedFundingTransaction) {
  // Spent outpoints are stored per funding txid, keyed by output index, with the spending txid as
  // the value.
  db.set_spent_outpoint("f", 0, "s1");
  db.set_spent_outpoint("f", 3, "s2");
  db.set_spent_outpoint("g", 1, "s1");
  EXPECT_EQ(db.get_spent_outpoint("f", 3), "s2");
  EXPECT_EQ(db.get_spent_outpoint("f", 1), std::nullopt);
  EXPECT_EQ(db.get_spent_outpoint("h", 0), std::nullopt);
  // The output indexes come back as strings, as they are stored.
  EXPECT_EQ(db.get_spent_outpoints("f"), (std::map<std::string, std::string>{{"0", "s1"}, {"3", "s2"}}));
  // The listing runs through funding txids in order, then through indexes within each one.
  EXPECT_EQ(db.list_spent_outpoints(),
            (std::vector<std::pair<std::string, std::string>>{{"f", "0"}, {"f", "3"}, {"g", "1"}}));
  db.remove_spent_outpoint("f", 0);
  EXPECT_TRUE(db.get("spent_outpoints").contains("f"));
  // Removing the last outpoint of "f" deletes the "f" entry itself.
  db.remove_spent_outpoint("f", 3);
  EXPECT_FALSE(db.get("spent_outpoints").contains("f"));
  db.remove_spent_outpoint("f", 3);  // nothing left: harmless
  EXPECT_EQ(db.list_spent_outpoints(), (std::vector<std::pair<std::string, std::string>>{{"g", "1"}}));
}

// ---- prevouts by script hash

TEST_F(WalletDBTransactions, PrevoutSetsAreSetsAndEmptiedOnesGo) {
  // Each script hash holds a set of (outpoint, value) pairs, stored in JSON as sorted two-element
  // arrays.
  db.add_prevout_by_scripthash("sh", "a:0", 5);
  db.add_prevout_by_scripthash("sh", "b:1", 7);
  db.set_modified(false);
  // Adding a pair that is already there changes nothing, so modified stays false.
  db.add_prevout_by_scripthash("sh", "a:0", 5);  // already there
  EXPECT_FALSE(db.modified());
  EXPECT_EQ(db.get_prevouts_by_scripthash("sh"), (std::set<PrevoutEntry>{{"a:0", 5}, {"b:1", 7}}));
  EXPECT_EQ(db.get("prevouts_by_scripthash").at("sh"), json::parse(R"([["a:0", 5], ["b:1", 7]])"));
  // Removal matches the whole pair: "a:0" with value 6 is not the stored "a:0" with value 5.
  db.remove_prevout_by_scripthash("sh", "a:0", 6);  // other value: not that entry
  EXPECT_EQ(db.get_prevouts_by_scripthash("sh").size(), 2u);
  db.remove_prevout_by_scripthash("sh", "a:0", 5);
  EXPECT_TRUE(db.modified());
  // Removing the last pair deletes the script hash key.
  db.remove_prevout_by_scripthash("sh", "b:1", 7);
  EXPECT_TRUE(db.get_prevouts_by_scripthash("sh").empty());
  EXPECT_FALSE(db.get("prevouts_by_scripthash").contains("sh"));
}

// ---- verified transactions

TEST_F(WalletDBTransactions, VerifiedTransactions) {
  // The second field is the confirmation count; the other four are the ones that persist.
  const TxMinedInfo full{812, 6, 1700000000, 3, std::string(64, 'f')};
  const TxMinedInfo bare{-2, 0, std::nullopt, std::nullopt, std::nullopt};
  db.add_verified_tx("a", full);
  db.add_verified_tx("b", bare);
  TxMinedInfo expected = full;
  expected.conf = 0;  // confirmations are not stored
  EXPECT_EQ(db.get_verified_tx("a"), expected);
  EXPECT_EQ(db.get_verified_tx("b"), bare);
  // The stored array leaves out the confirmation count: 812, then the third, fourth and fifth
  // fields.
  EXPECT_EQ(db.get("verified_tx3").at("a"), json::parse(R"([812, 1700000000, 3, ")" + std::string(64, 'f') + "\"]"));
  EXPECT_EQ(db.list_verified_tx(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(db.is_in_verified_tx("a"));
  db.remove_verified_tx("a");
  EXPECT_FALSE(db.is_in_verified_tx("a"));
  EXPECT_EQ(db.get_verified_tx("a"), std::nullopt);
}

// ---- instant locks

TEST_F(WalletDBTransactions, InstantLockIsStoredWithTheCurrentTime) {
  using namespace std::chrono;
  // Both bounds are whole seconds, so the stored time must fall between them.
  const int64_t before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  db.add_islock("t");
  const int64_t after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const auto time = db.get_islock("t");
  ASSERT_TRUE(time);
  EXPECT_GE(*time, before);
  EXPECT_LE(*time, after);
  // A fresh lock is stored as [0, time], with height 0 until it is processed.
  EXPECT_EQ(db.get("islocks").at("t").at(0), json::Value(0));
  EXPECT_EQ(db.get_islock("u"), std::nullopt);
}

// Confirmations are counted as local_height - mined_height + 1; at 24 or more the lock is deleted.
// For example 1000 - 977 + 1 = 24 deletes, while 1000 - 978 + 1 = 23 keeps the lock and records
// height 978.
TEST(WalletDBIslocks, ProcessedAtEachTipChange) {
  struct Case {
    const char *name;
    const char *lock;                    // [height, time] stored
    std::optional<int> mined_height;     // verified record, if any
    int64_t local_height;
    std::optional<std::string> after;    // stored lock afterwards, or deleted
  };
  const Case cases[] = {
      {"24 confirmations: deleted", "[0, 77]", 977, 1000, std::nullopt},
      {"more than 24: deleted", "[977, 77]", 900, 1000, std::nullopt},
      {"23 confirmations: takes the mined height", "[0, 77]", 978, 1000, "[978, 77]"},
      {"height already known: unchanged", "[978, 77]", 978, 1000, "[978, 77]"},
      {"mined above the tip: no confirmations", "[0, 77]", 1005, 1000, "[1005, 77]"},
      {"lost verification: back to 0, kept", "[978, 77]", std::nullopt, 1000, "[0, 77]"},
      {"never verified: kept", "[0, 77]", std::nullopt, 1000, "[0, 77]"},
      {"negative height, verified: takes the mined height", "[-1, 77]", 990, 1000, "[990, 77]"},
  };
  for (const Case &c : cases) {
    WalletDB db("", false);
    // The lock is written straight into the data, so each case can choose its own stored height,
    // which add_islock would not allow.
    db.data()->get_dict("islocks")->set("t", json::parse(c.lock));
    // Only the mined height of this verified record matters to processing.
    if (c.mined_height) db.add_verified_tx("t", TxMinedInfo{*c.mined_height, 0, 1, 0, "hh"});
    db.process_and_clear_islocks(c.local_height);
    const json::Value after = db.get("islocks");
    if (c.after) {
      EXPECT_EQ(after.at("t"), json::parse(*c.after)) << c.name;
      // In every kept case the stored time, 77, survives the processing.
      EXPECT_EQ(db.get_islock("t"), 77) << c.name;
    } else {
      EXPECT_FALSE(after.contains("t")) << c.name;
    }
  }
}

// ---- fees

TEST(WalletDBFees, ServerFeeNeverOverwritesACalculatedOne) {
  // The steps of a case are applied to "t" in order, so the cases can check how later fee calls
  // interact with earlier ones.
  struct Step {
    enum Kind { Server, Calculated, Inputs } kind;
    std::optional<int64_t> value;
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
    // A record holds the fee, whether the wallet calculated it, and the input count.
    std::optional<TxFeesValue> record;
    // A server fee is returned only when trust_server is true; a calculated fee is returned either
    // way.
    std::optional<int64_t> trusted, untrusted;  // get_tx_fee with and without trust_server
  };
  using S = Step;
  const Case cases[] = {
      {"none", {}, std::nullopt, std::nullopt, std::nullopt},
      {"server only", {{S::Server, 300}}, TxFeesValue{300, false, {}}, 300, std::nullopt},
      {"server then calculated", {{S::Server, 300}, {S::Calculated, 226}}, TxFeesValue{226, true, {}}, 226, 226},
      {"calculated then server", {{S::Calculated, 226}, {S::Server, 300}}, TxFeesValue{226, true, {}}, 226, 226},
      {"calculated none is ignored", {{S::Server, 300}, {S::Calculated, std::nullopt}}, TxFeesValue{300, false, {}},
       300, std::nullopt},
      {"server none clears a server fee", {{S::Server, 300}, {S::Server, std::nullopt}},
       TxFeesValue{std::nullopt, false, {}}, std::nullopt, std::nullopt},
      {"input count kept beside the fee", {{S::Inputs, 3}, {S::Calculated, 226}, {S::Server, 1}},
       TxFeesValue{226, true, 3}, 226, 226},
  };
  for (const Case &c : cases) {
    WalletDB db("", false);
    for (const Step &s : c.steps) {
      if (s.kind == Step::Server) db.add_tx_fee_from_server("t", s.value);
      if (s.kind == Step::Calculated) db.add_tx_fee_we_calculated("t", s.value);
      // Only Inputs steps use the value unchecked, and each of them has one.
      if (s.kind == Step::Inputs) db.add_num_inputs_to_tx("t", *s.value);
    }
    EXPECT_EQ(db.get_tx_fee_record("t"), c.record) << c.name;
    EXPECT_EQ(db.get_tx_fee("t", true), c.trusted) << c.name;
    EXPECT_EQ(db.get_tx_fee("t", false), c.untrusted) << c.name;
    if (c.record) {
      // The stored JSON is exactly the record's to_json form.
      EXPECT_EQ(db.get("tx_fees").at("t"), c.record->to_json()) << c.name;
    }
  }
}

TEST_F(WalletDBTransactions, InputCountsAndRemoval) {
  EXPECT_EQ(db.get_num_all_inputs_of_tx("t"), std::nullopt);
  // Recording an input count with no fee yet creates a record with a null fee and the flag false.
  db.add_num_inputs_to_tx("t", 4);
  EXPECT_EQ(db.get_num_all_inputs_of_tx("t"), 4);
  EXPECT_EQ(db.get("tx_fees").at("t"), json::parse("[null, false, 4]"));
  db.remove_tx_fee("t");
  EXPECT_EQ(db.get_tx_fee_record("t"), std::nullopt);
  // from_json accepts null as the input count.
  EXPECT_EQ(TxFeesValue::from_json(json::parse("[5, true, null]")), (TxFeesValue{5, true, std::nullopt}));
}

}  // namespace
}  // namespace halvoren
