// WalletDB: address lists, their indexes and slices, imported addresses, address
// histories and clearing the history.
#include <gtest/gtest.h>

#include "core/wallet/wallet_db.h"
#include "wallet_db_fixtures.h"

namespace halvoren {
namespace {

using History = std::vector<std::pair<std::string, int64_t>>;

// Five receiving and two change addresses go to the main lists. m0, m1 and mc0 are added with the
// flag true, which places them in the mixing keystore's lists. load_addresses must come first,
// because adding before it throws logic_error.
class WalletDBAddresses : public ::testing::Test {
 protected:
  WalletDBAddresses() {
    db.load_addresses("standard");
    for (const char *a : {"r0", "r1", "r2", "r3", "r4"}) db.add_receiving_address(a);
    for (const char *a : {"c0", "c1"}) db.add_change_address(a);
    for (const char *a : {"m0", "m1"}) db.add_receiving_address(a, true);
    db.add_change_address("mc0", true);
  }
  WalletDB db{"", false};
};

TEST_F(WalletDBAddresses, SlicesWithAbsentAndNegativeBounds) {
  using V = std::vector<std::string>;
  struct Case {
    std::optional<int64_t> start, stop;
    V expected;
  };
  // Bounds follow slice rules. An absent bound means the end, a negative one counts back from the
  // end (-2 of five is 3), out-of-range bounds are clamped, and start >= stop gives nothing. For
  // example, -4:-1 becomes 1:4, which is r1 to r3.
  const Case cases[] = {
      {{}, {}, {"r0", "r1", "r2", "r3", "r4"}},
      {2, {}, {"r2", "r3", "r4"}},
      {{}, 2, {"r0", "r1"}},
      {-2, {}, {"r3", "r4"}},
      {{}, -2, {"r0", "r1", "r2"}},
      {-4, -1, {"r1", "r2", "r3"}},
      {1, 1, {}},
      {3, 1, {}},
      {-100, 2, {"r0", "r1"}},
      {4, 100, {"r4"}},
      {100, {}, {}},
      {{}, -100, {}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(db.get_receiving_addresses(c.start, c.stop), c.expected)
        << (c.start ? std::to_string(*c.start) : "-") << ":" << (c.stop ? std::to_string(*c.stop) : "-");
  }
  // With the third argument true, the mixing lists are read instead of the main ones.
  EXPECT_EQ(db.get_change_addresses(-1), V{"c1"});
  EXPECT_EQ(db.get_receiving_addresses({}, {}, true), (V{"m0", "m1"}));
  EXPECT_EQ(db.get_change_addresses({}, {}, true), V{"mc0"});
}

TEST_F(WalletDBAddresses, CountsAndIndexesPerKeyChain) {
  EXPECT_EQ(db.num_receiving_addresses(), 5);
  EXPECT_EQ(db.num_change_addresses(), 2);
  EXPECT_EQ(db.num_receiving_addresses(true), 2);
  EXPECT_EQ(db.num_change_addresses(true), 1);
  // The first member tells whether the address is change, the second its position in that list.
  // Each keystore's lists are indexed apart, so m1 is unknown without the flag and r0 is unknown
  // with it.
  EXPECT_EQ(db.get_address_index("r3"), (AddressIndex{false, 3}));
  EXPECT_EQ(db.get_address_index("c1"), (AddressIndex{true, 1}));
  EXPECT_EQ(db.get_address_index("m1"), std::nullopt);  // the mixing keystore's
  EXPECT_EQ(db.get_address_index("m1", true), (AddressIndex{false, 1}));
  EXPECT_EQ(db.get_address_index("mc0", true), (AddressIndex{true, 0}));
  EXPECT_EQ(db.get_address_index("r0", true), std::nullopt);
  // The main lists are stored under "addresses" and the mixing ones under "fuzo_ks_addrs".
  EXPECT_EQ(db.get("addresses"), json::parse(R"({"receiving": ["r0", "r1", "r2", "r3", "r4"], "change": ["c0", "c1"]})"));
  EXPECT_EQ(db.get("fuzo_ks_addrs"), json::parse(R"({"receiving": ["m0", "m1"], "change": ["mc0"]})"));
}

TEST(WalletDBAddressLists, IndexesAreBuiltFromTheFile) {
  // Built from document text. The indexes exist only after load_addresses: until then counts are 0
  // and adding throws logic_error.
  WalletDB db(R"({"seed_version": 33, "addresses": {"receiving": ["a", "b"], "change": ["c"]},
                  "fuzo_ks_addrs": {"receiving": ["m"]}})",
              false);
  EXPECT_EQ(db.num_receiving_addresses(), 0);  // not loaded yet
  EXPECT_THROW(db.add_receiving_address("x"), std::logic_error);
  db.load_addresses("standard");
  EXPECT_EQ(db.get_address_index("b"), (AddressIndex{false, 1}));
  EXPECT_EQ(db.get_address_index("c"), (AddressIndex{true, 0}));
  EXPECT_EQ(db.get_address_index("m", true), (AddressIndex{false, 0}));
  // The missing mixing change list is created.
  EXPECT_EQ(db.get("fuzo_ks_addrs").at("change"), json::Value(json::Array{}));
  // Clearing the flag first shows that add_change_address marks the db modified by itself. The new
  // address takes the next index and is appended to the stored list.
  db.set_modified(false);
  db.add_change_address("d");
  EXPECT_TRUE(db.modified());
  EXPECT_EQ(db.get_address_index("d"), (AddressIndex{true, 1}));
  EXPECT_EQ(db.get("addresses").at("change"), json::parse(R"(["c", "d"])"));
  // A non-string entry in an address list is refused with WalletFileException while the db is
  // being built.
  EXPECT_THROW(WalletDB(R"({"seed_version": 33, "addresses": {"receiving": ["a", 5]}})", false), WalletFileException);
}

TEST(WalletDBImported, ImportedAddressMap) {
  // An imported wallet stores "addresses" as a map from address to its data, not as lists.
  // get_imported_addresses returns the keys in key order (B before A in the file gives A, B).
  // Imported addresses have no index and don't count as receiving.
  WalletDB db(R"({"seed_version": 33, "wallet_type": "imported",
                  "addresses": {"B": {}, "A": {"type": "p2pkh", "pubkey": "02ab"}}})",
              false);
  db.load_addresses("imported");
  EXPECT_EQ(db.get_imported_addresses(), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(db.has_imported_address("B"));
  EXPECT_EQ(db.get_imported_address("A"), json::parse(R"({"type": "p2pkh", "pubkey": "02ab"})"));
  EXPECT_EQ(db.get_imported_address("Z"), std::nullopt);
  EXPECT_EQ(db.num_receiving_addresses(), 0);
  EXPECT_EQ(db.get_address_index("A"), std::nullopt);
  db.add_imported_address("C", json::Value(json::Object{}));
  db.remove_imported_address("B");
  EXPECT_EQ(db.get_imported_addresses(), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(db.get("addresses").at("C"), json::Value(json::Object{}));
  // The mixing keystore's lists exist in an imported wallet too.
  db.add_receiving_address("m", true);
  EXPECT_EQ(db.get_address_index("m", true), (AddressIndex{false, 0}));

  // A standard wallet has no imported map: lookups find nothing and adding throws logic_error.
  WalletDB standard("", false);
  standard.load_addresses("standard");
  EXPECT_FALSE(standard.has_imported_address("A"));
  EXPECT_TRUE(standard.get_imported_addresses().empty());
  EXPECT_THROW(standard.add_imported_address("A", json::Value(json::Object{})), std::logic_error);
}

// ---- histories

TEST_F(WalletDBAddresses, MixingAddressesKeepTheirHistoryApart) {
  // Entries are txid and height pairs, and heights 0 and -1 are kept as given.
  const History h1{{"t1", 100}, {"t2", 0}};
  const History h2{{"t3", -1}};
  db.set_addr_history("r1", h1);
  db.set_addr_history("m0", h2);
  EXPECT_EQ(db.get_addr_history("r1"), h1);
  EXPECT_EQ(db.get_addr_history("m0"), h2);
  EXPECT_TRUE(db.get_addr_history("r2").empty());
  // Main addresses' histories go under addr_history and mixing ones' under fuzo_ks_addr_hist.
  // get_history lists addresses from both, here r1 then m0.
  EXPECT_EQ(db.get("addr_history"), json::parse(R"({"r1": [["t1", 100], ["t2", 0]]})"));
  EXPECT_EQ(db.get("fuzo_ks_addr_hist"), json::parse(R"({"m0": [["t3", -1]]})"));
  EXPECT_EQ(db.get_history(), (std::vector<std::string>{"r1", "m0"}));
  EXPECT_TRUE(db.is_addr_in_history("m0"));
  EXPECT_FALSE(db.is_addr_in_history("r2"));
  // Removal reaches the mixing map as well.
  db.remove_addr_history("m0");
  EXPECT_FALSE(db.is_addr_in_history("m0"));
  EXPECT_EQ(db.get_history(), std::vector<std::string>{"r1"});
}

TEST_F(WalletDBAddresses, ClearHistoryKeepsLocksAddressesAndKeystores) {
  db.put("keystore", json::parse(R"({"type": "bip32", "xpub": "x"})"));
  db.set_addr_history("r1", {{"t1", 5}});
  db.set_addr_history("m0", {{"t1", 5}});
  db.add_txi_addr("t1", "r1", "p:0", 1);
  db.add_txo_addr("t1", "r1", 0, 1, false);
  db.set_spent_outpoint("p", 0, "t1");
  db.add_prevout_by_scripthash("sh", "t1:0", 1);
  db.add_verified_tx("t1", TxMinedInfo{5, 0, 1, 0, "h"});
  db.add_tx_fee_we_calculated("t1", 1);
  db.add_islock("t1");
  const auto tx = testing::complete_tx(1);
  db.add_transaction(*tx->txid(), tx);
  db.add_fuzo_denom("d:0", json::parse(R"(["r1", 100001, 1])"));
  db.set_fuzo_data("denominate_workflows", json::parse(R"({"w": {}})"));
  db.set_fuzo_data("fuzo_enabled", json::Value(true));
  // A handle to the txi table, taken before clearing.
  const auto handle = db.get_dict("txi");

  // Every table listed below is emptied, and so is denominate_workflows. Islocks, the keystore,
  // both sets of address lists and the fuzo_data options stay.
  db.clear_history();
  const json::Value doc = json::parse(db.dump());
  for (const char *emptied : {"txi", "txo", "spent_outpoints", "transactions", "addr_history", "fuzo_ks_addr_hist",
                              "verified_tx3", "tx_fees", "prevouts_by_scripthash", "fuzo_denoms"})
    EXPECT_EQ(doc.at(emptied), json::Value(json::Object{})) << emptied;
  EXPECT_TRUE(doc.at("islocks").contains("t1"));
  EXPECT_EQ(doc.at("keystore"), json::parse(R"({"type": "bip32", "xpub": "x"})"));
  EXPECT_EQ(doc.at("addresses").at("receiving").size(), 5u);
  EXPECT_EQ(db.get_address_index("m1", true), (AddressIndex{false, 1}));
  EXPECT_EQ(doc.at("fuzo_data").at("denominate_workflows"), json::Value(json::Object{}));
  EXPECT_EQ(doc.at("fuzo_data").at("fuzo_enabled"), json::Value(true));  // options stay
  // Handles taken before still reach the document.
  handle->set("t9", json::Value(json::Object{}));
  // list_txi seeing t9 shows that the old handle and the db still share one txi object after
  // clearing.
  EXPECT_EQ(db.list_txi(), std::vector<std::string>{"t9"});
}

}  // namespace
}  // namespace halvoren
