// WalletDB: the mixing maps and the queries over them.
#include <gtest/gtest.h>

#include "core/wallet/wallet_db.h"

namespace halvoren {
namespace {

// Parses JSON text into a value; used both for the records passed in and for the expected results.
json::Value J(std::string_view text) { return json::parse(text); }

class WalletDBMixing : public ::testing::Test {
 protected:
  // Every test starts with a standard wallet holding one plain and one mixing address on each
  // branch; the extra `true` marks the mixing ones. The reserved-address and clear tests depend on
  // these four.
  WalletDBMixing() {
    db.load_addresses("standard");
    db.add_receiving_address("r0");
    db.add_change_address("c0");
    db.add_receiving_address("mr0", true);
    db.add_change_address("mc0", true);
  }
  WalletDB db{"", false};
};

TEST_F(WalletDBMixing, CollateralWithoutOutpoint) {
  using Result = std::pair<std::optional<std::string>, std::optional<json::Value>>;
  // With no collateral stored, both halves of the pair are empty.
  EXPECT_EQ(db.get_fuzo_collateral(), Result{});
  db.add_fuzo_collateral("a:0", J(R"(["X1", 10000])"));
  EXPECT_EQ(db.get_fuzo_collateral(), (Result{"a:0", J(R"(["X1", 10000])")}));
  EXPECT_EQ(db.get_fuzo_collateral("a:0"), (Result{"a:0", J(R"(["X1", 10000])")}));
  // Asking by outpoint finds only what is stored; b:0 was never added, so the pair is empty.
  EXPECT_EQ(db.get_fuzo_collateral("b:0"), Result{});
  db.add_fuzo_collateral("b:1", J(R"(["X2", 20000])"));
  // With two collaterals stored, the no-argument form throws rather than picking one of them.
  try {
    db.get_fuzo_collateral();
    ADD_FAILURE() << "two collaterals gave one";
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "fuzo_collateral has multiple values");
  }
  EXPECT_EQ(db.get_fuzo_collaterals().size(), 2u);
  EXPECT_EQ(db.pop_fuzo_collateral("a:0"), J(R"(["X1", 10000])"));
  // A second pop of the same outpoint returns nullopt instead of throwing.
  EXPECT_EQ(db.pop_fuzo_collateral("a:0"), std::nullopt);
  // After a:0 is popped only b:1 remains, so the no-argument form works again.
  EXPECT_EQ(db.get_fuzo_collateral().first, "b:1");
}

TEST_F(WalletDBMixing, DenominationsByRounds) {
  // The third element of each denom record is its round count, which is what the round filters
  // compare.
  db.add_fuzo_denom("d0:0", J(R"(["A", 100001, 0])"));
  db.add_fuzo_denom("d2:0", J(R"(["B", 100001, 2])"));
  db.add_fuzo_denom("d5:0", J(R"(["C", 1000010, 5])"));
  struct Case {
    std::optional<int64_t> min, max;
    std::vector<std::string> outpoints;
  };
  // Both bounds are inclusive and an empty bound is open. For example, {2, 2} keeps only the
  // two-round denom, and {3, 4} matches nothing because the rounds are 0, 2 and 5.
  const Case cases[] = {
      {{}, {}, {"d0:0", "d2:0", "d5:0"}},
      {2, {}, {"d2:0", "d5:0"}},
      {{}, 2, {"d0:0", "d2:0"}},
      {2, 2, {"d2:0"}},
      {3, 4, {}},
      {6, {}, {}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> got;
    for (const auto &[outpoint, record] : db.get_fuzo_denoms(c.min, c.max)) got.push_back(outpoint);
    // Sorted so that only the set of outpoints is checked, not the order returned.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.outpoints) << (c.min ? *c.min : -1) << ".." << (c.max ? *c.max : -1);
  }
  EXPECT_EQ(db.get_fuzo_denom("d2:0"), J(R"(["B", 100001, 2])"));
  // With a round count, only addresses of denoms having at least that many rounds count: 2 gives B
  // (2 rounds) and C (5), and 0 gives all three.
  EXPECT_EQ(db.get_fuzo_addresses(2), (std::set<std::string>{"B", "C"}));
  EXPECT_EQ(db.get_fuzo_addresses(0), (std::set<std::string>{"A", "B", "C"}));
}

TEST_F(WalletDBMixing, AddressesInUseByMixing) {
  db.add_fuzo_denom("d:0", J(R"(["D", 100001, 1])"));
  db.add_fuzo_spent_denom("sd:0", J(R"(["SD", 100001, 3])"));
  db.add_fuzo_collateral("c:0", J(R"(["C", 10000])"));
  db.add_fuzo_spent_collateral("sc:0", J(R"(["SC", 10000])"));
  db.add_fuzo_other("o:0", J(R"(["O", 5])"));
  db.add_fuzo_spent_other("so:0", J(R"(["SO", 5])"));
  db.add_fuzo_reserved("R", J(R"("wfl-1")"));
  db.add_fuzo_origin_addrs("t", {"ORIGIN"});
  db.add_fuzo_spending_denom("d:0", J(R"("wfl-2")"));
  // Reserved addresses count but origin addresses do not, and the spending-denom entry adds
  // nothing beyond D.
  const std::set<std::string> all{"D", "SD", "C", "SC", "O", "SO", "R"};
  EXPECT_EQ(db.get_fuzo_addresses(), all);
  // -1 behaves like no argument and takes every kind of record.
  EXPECT_EQ(db.get_fuzo_addresses(-1), all);
  // A non-negative round count looks at unspent denoms only. SD has 3 rounds but is left out
  // because it is a spent denom.
  EXPECT_EQ(db.get_fuzo_addresses(1), std::set<std::string>{"D"});
  // Only unspent records and reserved addresses count: denoms, collaterals, others and R, none of
  // the spent ones.
  EXPECT_EQ(db.get_unspent_fuzo_addresses(), (std::set<std::string>{"D", "C", "O", "R"}));
}

TEST_F(WalletDBMixing, OutpointMapsAddPopGet) {
  // Each entry ties one outpoint map's accessors to the document key it is stored under, so one
  // loop checks all seven maps the same way.
  struct Map {
    const char *key;
    std::function<void(const std::string &, json::Value)> add;
    std::function<std::optional<json::Value>(const std::string &)> pop, get;
    std::function<json::Object()> all;
  };
  // A named reference that the lambdas capture, so they all act on the fixture's db.
  WalletDB &d = db;
  const Map maps[] = {
      {"fuzo_spending_collaterals", [&](auto &o, auto v) { d.add_fuzo_spending_collateral(o, v); },
       [&](auto &o) { return d.pop_fuzo_spending_collateral(o); },
       [&](auto &o) { return d.get_fuzo_spending_collateral(o); }, [&] { return d.get_fuzo_spending_collaterals(); }},
      {"fuzo_spending_denoms", [&](auto &o, auto v) { d.add_fuzo_spending_denom(o, v); },
       [&](auto &o) { return d.pop_fuzo_spending_denom(o); }, [&](auto &o) { return d.get_fuzo_spending_denom(o); },
       [&] { return d.get_fuzo_spending_denoms(); }},
      {"fuzo_spent_denoms", [&](auto &o, auto v) { d.add_fuzo_spent_denom(o, v); },
       [&](auto &o) { return d.pop_fuzo_spent_denom(o); }, [&](auto &o) { return d.get_fuzo_spent_denom(o); },
       [&] { return d.get_fuzo_spent_denoms(); }},
      {"fuzo_others", [&](auto &o, auto v) { d.add_fuzo_other(o, v); }, [&](auto &o) { return d.pop_fuzo_other(o); },
       [&](auto &o) { return d.get_fuzo_other(o); }, [&] { return d.get_fuzo_others(); }},
      {"fuzo_spent_others", [&](auto &o, auto v) { d.add_fuzo_spent_other(o, v); },
       [&](auto &o) { return d.pop_fuzo_spent_other(o); }, [&](auto &o) { return d.get_fuzo_spent_other(o); },
       [&] { return d.get_fuzo_spent_others(); }},
      {"fuzo_spent_collaterals", [&](auto &o, auto v) { d.add_fuzo_spent_collateral(o, v); },
       [&](auto &o) { return d.pop_fuzo_spent_collateral(o); },
       [&](auto &o) { return d.get_fuzo_spent_collateral(o); }, [&] { return d.get_fuzo_spent_collaterals(); }},
      {"fuzo_denoms", [&](auto &o, auto v) { d.add_fuzo_denom(o, v); }, [&](auto &o) { return d.pop_fuzo_denom(o); },
       [&](auto &o) { return d.get_fuzo_denom(o); }, [&] { return d.get_fuzo_denoms(); }},
  };
  for (const Map &m : maps) {
    m.add("a:1", J(R"(["A", 1, 1])"));
    // A value of any JSON shape is accepted, not just an array.
    m.add("b:2", J(R"({"wfl": "x"})"));
    EXPECT_EQ(m.get("a:1"), J(R"(["A", 1, 1])")) << m.key;
    EXPECT_EQ(m.get("b:2"), J(R"({"wfl": "x"})")) << m.key;
    EXPECT_EQ(m.all().size(), 2u) << m.key;
    // The stored record is also visible through the raw document under the map's key.
    EXPECT_EQ(db.get(m.key).at("a:1"), J(R"(["A", 1, 1])")) << m.key;
    // What a caller gets is a copy.
    json::Object all = m.all();
    // Writing to the returned object must not reach the stored record, as the next check confirms.
    all["a:1"] = 0;
    EXPECT_EQ(m.get("a:1"), J(R"(["A", 1, 1])")) << m.key;
    EXPECT_EQ(m.pop("a:1"), J(R"(["A", 1, 1])")) << m.key;
    // Popping an outpoint that is already gone yields nullopt rather than an error.
    EXPECT_EQ(m.pop("a:1"), std::nullopt) << m.key;
    EXPECT_EQ(m.get("a:1"), std::nullopt) << m.key;
  }
}

TEST_F(WalletDBMixing, MixingTransactions) {
  using Kind = std::pair<int64_t, bool>;
  // An unknown txid reads as {0, false} instead of failing.
  EXPECT_EQ(db.get_fuzo_tx("t"), (Kind{0, false}));
  db.add_fuzo_tx("t", 4, true);
  db.add_fuzo_tx_removed("u", 2, false);
  EXPECT_EQ(db.get_fuzo_tx("t"), (Kind{4, true}));
  // Stored as a two-element array [type, flag] under fuzo_txs.
  EXPECT_EQ(db.get("fuzo_txs").at("t"), J("[4, true]"));
  // The removed entry u is kept in its own map and does not appear here.
  EXPECT_EQ(db.get_fuzo_txs(), (std::map<std::string, Kind>{{"t", {4, true}}}));
  EXPECT_EQ(db.get_fuzo_tx_removed("u"), (Kind{2, false}));
  EXPECT_EQ(db.get_fuzo_txs_removed().size(), 1u);
  EXPECT_EQ(db.pop_fuzo_tx("t"), (Kind{4, true}));
  EXPECT_EQ(db.pop_fuzo_tx("t"), std::nullopt);
  EXPECT_EQ(db.pop_fuzo_tx_removed("u"), (Kind{2, false}));
  EXPECT_TRUE(db.get_fuzo_txs_removed().empty());
}

TEST_F(WalletDBMixing, DataEntries) {
  // The second argument is the default returned for a missing key.
  EXPECT_EQ(db.get_fuzo_data("missing", J("7")), J("7"));
  db.set_fuzo_data("enabled", J("true"));
  EXPECT_EQ(db.get_fuzo_data("enabled"), J("true"));
  // update_fuzo_data merges keys into the stored object instead of replacing it, as the check
  // below with both w1 and w2 shows.
  db.update_fuzo_data("denominate_workflows", json::Object{{"w1", J(R"({"n": 1})")}});
  db.update_fuzo_data("denominate_workflows", json::Object{{"w2", J(R"({"n": 2})")}});
  EXPECT_EQ(db.get_fuzo_data("denominate_workflows"), J(R"({"w1": {"n": 1}, "w2": {"n": 2}})"));
  EXPECT_EQ(db.pop_fuzo_data("denominate_workflows", "w1"), J(R"({"n": 1})"));
  EXPECT_EQ(db.pop_fuzo_data("denominate_workflows", "w1"), std::nullopt);
  // Popping from a fuzo_data key that does not exist yields nullopt.
  EXPECT_EQ(db.pop_fuzo_data("nothing", "w1"), std::nullopt);
}

TEST_F(WalletDBMixing, ReservedAddresses) {
  // stranger is not a wallet address but can still be reserved.
  for (const char *address : {"r0", "c0", "mr0", "mc0", "stranger"}) db.add_fuzo_reserved(address, J(R"("wfl")"));
  db.add_fuzo_reserved("r0x", J(R"("other")"));
  // A null value is stored like any other, and it counts toward the seven entries.
  db.add_fuzo_reserved("absent", json::Value());
  try {
    // Reserving an address a second time throws WalletFileException, and the first value stays.
    db.add_fuzo_reserved("r0", J(R"("again")"));
    ADD_FAILURE() << "reserved twice";
  } catch (const WalletFileException &e) {
    EXPECT_STREQ(e.what(), "Address r0 already in fuzo_reserved");
  }
  EXPECT_EQ(db.get_fuzo_reserved("r0"), J(R"("wfl")"));
  EXPECT_EQ(db.get_fuzo_reserved("absent"), json::Value());
  EXPECT_EQ(db.get_fuzo_reserved().size(), 7u);
  // Only the wallet's own addresses that were reserved with the given value are selected, plain
  // and mixing alike. false selects the receiving branch and true the change branch, so stranger
  // never appears.
  EXPECT_EQ(db.select_fuzo_reserved(false, J(R"("wfl")")), (std::vector<std::string>{"mr0", "r0"}));
  EXPECT_EQ(db.select_fuzo_reserved(true, J(R"("wfl")")), (std::vector<std::string>{"c0", "mc0"}));
  EXPECT_TRUE(db.select_fuzo_reserved(false, J(R"("other")")).empty());  // r0x is not the wallet's
  EXPECT_EQ(db.pop_fuzo_reserved("r0"), J(R"("wfl")"));
  EXPECT_EQ(db.pop_fuzo_reserved("r0"), std::nullopt);
}

TEST(WalletDBMixingImported, ReservedImportedAddressesOnEitherBranch) {
  WalletDB db(R"({"seed_version": 33, "wallet_type": "imported", "addresses": {"I": {}}})", false);
  db.load_addresses("imported");
  db.add_fuzo_reserved("I", json::Value("w"));
  db.add_fuzo_reserved("J", json::Value("w"));
  EXPECT_EQ(db.select_fuzo_reserved(false, json::Value("w")), std::vector<std::string>{"I"});
  EXPECT_EQ(db.select_fuzo_reserved(true, json::Value("w")), std::vector<std::string>{"I"});
}

TEST_F(WalletDBMixing, OriginAddresses) {
  db.add_fuzo_origin_addrs("t1", {"A"});
  db.add_fuzo_origin_addrs("t2", {"A", "B"});
  // Stored per txid as an array of addresses.
  EXPECT_EQ(db.get("fuzo_origin_addrs").at("t1"), J(R"(["A"])"));
  EXPECT_EQ(db.get_tx_fuzo_origin_addrs("t2"), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(db.get_tx_fuzo_origin_addrs("t3").empty());
  // The union over all transactions, with the repeated A counted once.
  EXPECT_EQ(db.get_fuzo_origin_addrs(), (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(db.pop_fuzo_origin_addrs("t2"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(db.pop_fuzo_origin_addrs("t2"), std::nullopt);
  // A single address as older files hold it.
  WalletDB old(R"({"seed_version": 33, "fuzo_origin_addrs": {"t": "Z"}})", false);
  EXPECT_EQ(old.get_tx_fuzo_origin_addrs("t"), std::vector<std::string>{"Z"});
}

TEST_F(WalletDBMixing, ClearEmptiesTheTablesAndTheWorkflowsOnly) {
  db.add_fuzo_tx("t", 1, true);
  db.add_fuzo_denom("d:0", J(R"(["A", 1, 1])"));
  db.add_fuzo_collateral("c:0", J(R"(["A", 1])"));
  db.add_fuzo_reserved("r0", J(R"("w")"));
  db.add_fuzo_origin_addrs("t", {"A"});
  db.set_fuzo_data("pay_collateral_wfl", J(R"({"uuid": "u"})"));
  db.set_fuzo_data("keep_amount", J("2"));
  db.set_addr_history("mr0", {{"t", 1}});
  // Empties every mixing table and the four workflow entries of fuzo_data. It keeps the other
  // fuzo_data keys, the address history and the mixing address lists, as checked below.
  db.clear_fuzo_data();
  const json::Value doc = J(db.dump());
  for (const char *emptied :
       {"fuzo_txs", "fuzo_txs_removed", "fuzo_reserved", "fuzo_collaterals", "fuzo_spending_collaterals",
        "fuzo_spent_collaterals", "fuzo_origin_addrs", "fuzo_denoms", "fuzo_spending_denoms", "fuzo_spent_denoms",
        "fuzo_others", "fuzo_spent_others"})
    EXPECT_EQ(doc.at(emptied), json::Value(json::Object{})) << emptied;
  for (const char *workflow : {"pay_collateral_wfl", "new_collateral_wfl", "new_denoms_wfl", "denominate_workflows"})
    EXPECT_EQ(doc.at("fuzo_data").at(workflow), json::Value(json::Object{})) << workflow;
  EXPECT_EQ(doc.at("fuzo_data").at("keep_amount"), J("2"));
  EXPECT_EQ(db.get_addr_history("mr0").size(), 1u);
  // The mixing receiving address mr0 added by the fixture is still counted.
  EXPECT_EQ(db.num_receiving_addresses(true), 1);
}

}  // namespace
}  // namespace halvoren
