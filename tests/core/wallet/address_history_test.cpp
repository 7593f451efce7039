// The history: order by chain position, running balance, transaction types, grouping
// of mixing transactions and the balance sanity check.
#include <gtest/gtest.h>

#include "address_test_wallet.h"
#include "core/transactions/tx_payloads.h"

namespace halvoren::testing {
namespace {

std::vector<std::string> txids(const std::vector<HistoryItem> &items) {
  std::vector<std::string> out;
  for (const auto &item : items) out.push_back(item.txid);
  return out;
}

TEST(AddressHistory, OrderAndRunningBalance) {
  WalletSetup s(8, 1000);
  const auto &a = s.addresses;
  struct Entry {
    const char *name;
    int height;
    std::optional<int64_t> txpos;  // verified at height with this position
    bool locked;
  };
  // Oldest first, as the history must come out.
  const Entry entries[] = {
      {"verified, position 2", 100, 2, false},
      {"verified, position 5", 100, 5, false},
      {"unverified, mined", 120, std::nullopt, false},
      {"mempool, locked", TX_HEIGHT_UNCONFIRMED, std::nullopt, true},
      {"mempool", TX_HEIGHT_UNCONFIRMED, std::nullopt, false},
      {"unconfirmed parent", TX_HEIGHT_UNCONF_PARENT, std::nullopt, false},
      {"local", TX_HEIGHT_LOCAL, std::nullopt, false},
  };
  std::vector<std::string> expected;
  // Added newest first so that arrival order cannot explain the result.
  for (int i = static_cast<int>(std::size(entries)) - 1; i >= 0; --i) {
    const auto &e = entries[i];
    auto tx = make_funding_tx({{a[i], int64_t{1} << i}}, 100 + i);
    ASSERT_TRUE(s.add(tx, e.height)) << e.name;
    if (e.txpos) s.wallet->add_verified_tx(txid_of(tx), mined_at(e.height, *e.txpos));
    if (e.locked) {
      s.network->recent_islocks.insert(txid_of(tx));
      s.wallet->on_islock(txid_of(tx));
    }
    expected.insert(expected.begin(), txid_of(tx));
  }
  const auto history = s.wallet->get_history();
  EXPECT_EQ(txids(history), expected);
  int64_t balance = 0;
  for (size_t i = 0; i < history.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    balance += int64_t{1} << i;
    EXPECT_EQ(history[i].delta, int64_t{1} << i);
    EXPECT_EQ(history[i].balance, balance);
    EXPECT_EQ(history[i].islock.has_value(), entries[i].locked);
    EXPECT_EQ(history[i].tx_mined_status.height, entries[i].height);
  }
  // A domain limits both the items and the balance they run to.
  const auto partial = s.wallet->get_history(std::vector<std::string>{a[1], a[4]});
  ASSERT_EQ(partial.size(), 2u);
  EXPECT_EQ(partial[0].balance, 2);
  EXPECT_EQ(partial[1].balance, 18);
}

TEST(AddressHistory, SpendShowsFeeAndNegativeDelta) {
  WalletSetup s(2, 1000);
  const auto &a = s.addresses;
  auto funding = make_funding_tx({{a[0], 10000}}, 1);
  auto spend = make_tx({{txid_of(funding), 0}}, {{test_address(77), 6000}, {a[1], 3000}});
  ASSERT_TRUE(s.add(funding, 500));
  ASSERT_TRUE(s.add(spend, 600));
  const auto history = s.wallet->get_history();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].fee, std::nullopt);  // not all inputs are ours, no server fee
  EXPECT_EQ(history[1].delta, -7000);
  EXPECT_EQ(history[1].fee, 1000);
  EXPECT_EQ(history[1].balance, 3000);
}

TEST(AddressHistory, ChainOfLocalPaymentsListsEachSpendAfterItsCoin) {
  // Local transactions share one place in the order; whatever their txids, a spend must
  // come after the coin it spends, so no running balance dips below zero.
  for (int tag = 0; tag < 6; ++tag) {
    SCOPED_TRACE(tag);
    WalletSetup s(4, 1000);
    const auto &a = s.addresses;
    auto funding = make_funding_tx({{a[0], 10000}}, 40 + tag);
    auto first = make_tx({{txid_of(funding), 0}}, {{a[1], 9000}});
    auto second = make_tx({{txid_of(first), 0}}, {{a[2], 8000}});
    auto third = make_tx({{txid_of(second), 0}}, {{test_address(90), 7000}});
    for (const auto &tx : {funding, first, second, third}) ASSERT_TRUE(s.add(tx, TX_HEIGHT_LOCAL));
    const auto history = s.wallet->get_history();
    EXPECT_EQ(txids(history), (std::vector<std::string>{txid_of(funding), txid_of(first), txid_of(second),
                                                        txid_of(third)}));
    for (const auto &item : history) EXPECT_GE(item.balance, 0) << item.txid;
  }
}

TEST(AddressHistory, GroupsRunsOfMixingTransactions) {
  WalletSetup s(12, 1000);
  const auto &a = s.addresses;
  const int mixing = static_cast<int>(FuzoTxTypes::NEW_DENOMS);
  const int pay_collateral = static_cast<int>(FuzoTxTypes::PAY_COLLATERAL);
  // Heights 10..14 mixing, 15 ordinary, 16 a single mixing one, 17 ordinary.
  const int types[] = {mixing, mixing, static_cast<int>(FuzoTxTypes::DENOMINATE), mixing, mixing, 0, pay_collateral, 0};
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    auto tx = make_funding_tx({{a[i], 1000 * (i + 1)}}, 200 + i);
    ASSERT_TRUE(s.add_verified(tx, 10 + i));
    if (types[i]) s.db->add_fuzo_tx(txid_of(tx), types[i], true);
    ids.push_back(txid_of(tx));
  }
  const auto grouped = s.wallet->get_history(std::nullopt, nullptr, true);
  ASSERT_EQ(grouped.size(), 8u);
  const HistoryItem &head = grouped[4];
  EXPECT_EQ(head.txid, ids[4]);
  EXPECT_FALSE(head.group_txid);
  ASSERT_TRUE(head.group_data);
  EXPECT_EQ(head.group_data->delta, 1000 + 2000 + 3000 + 4000 + 5000);
  EXPECT_EQ(head.group_data->balance, head.balance);
  EXPECT_EQ(head.group_data->txids, (std::vector<std::string>{ids[4], ids[3], ids[2], ids[1], ids[0]}));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(grouped[i].group_txid, ids[4]) << i;
    EXPECT_FALSE(grouped[i].group_data) << i;
  }
  for (int i = 5; i < 8; ++i) {
    EXPECT_FALSE(grouped[i].group_txid) << i;
    EXPECT_FALSE(grouped[i].group_data) << i;
    EXPECT_EQ(grouped[i].tx_type, types[i]) << i;
  }

  const auto flat = s.wallet->get_history();
  for (const auto &item : flat) EXPECT_FALSE(item.group_txid || item.group_data);
  EXPECT_EQ(flat[2].tx_type, static_cast<int>(FuzoTxTypes::DENOMINATE));

  // Types hidden by the configuration: shown only as far as grouping needs them.
  MapConfig hide;
  hide.values.emplace("show_zep2_tx_type", false);
  EXPECT_EQ(s.wallet->get_history(std::nullopt, &hide, false)[2].tx_type, 0);
  EXPECT_EQ(s.wallet->get_history(std::nullopt, &hide, true)[2].tx_type, static_cast<int>(FuzoTxTypes::DENOMINATE));
}

TEST(AddressHistory, InconsistentBookkeepingFailsTheSanityCheck) {
  WalletSetup s(2, 1000);
  const auto &a = s.addresses;
  auto funding = make_funding_tx({{a[0], 1000}}, 1);
  ASSERT_TRUE(s.add(funding, 500));
  // A spent coin recorded for a transaction although the address never received it.
  s.db->add_txi_addr(txid_of(funding), a[0], bh2u(Bytes(32, 0xab)) + ":7", 400);
  try {
    s.wallet->get_history();
    FAIL() << "no sanity error";
  } catch (const HalvorenError &e) {
    EXPECT_NE(dynamic_cast<const HistorySanityError *>(&e), nullptr);
    EXPECT_STREQ(e.what(), "wallet.get_history() failed balance sanity-check");
  }
}

}  // namespace
}  // namespace halvoren::testing
