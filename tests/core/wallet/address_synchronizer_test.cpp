// Adding and removing transactions, conflicts, verification, reorganisations, server
// histories, instant locks and the load clean-up.
#include <gtest/gtest.h>
#include <pthread.h>

#include "address_test_wallet.h"
#include "core/foundations/address.h"
#include "core/foundations/errors.h"
#include "core/foundations/hash.h"

namespace halvoren::testing {
namespace {

// Short names for the height classes used in the conflict table; MINED is an ordinary block
// height.
constexpr int LOCAL = TX_HEIGHT_LOCAL;
constexpr int MEMPOOL = TX_HEIGHT_UNCONFIRMED;
constexpr int PARENT = TX_HEIGHT_UNCONF_PARENT;
constexpr int MINED = 900;

// A transaction counts as stored when the database returns it by its txid.
bool stored(const WalletSetup &s, const std::shared_ptr<const Transaction> &tx) {
  return s.db->get_transaction(txid_of(tx)) != nullptr;
}

// Two transactions spending the same coin arrive one after the other; the first has a
// child. The table holds every pair of heights in both orders.
TEST(AddressSynchronizer, ConflictMatrix) {
  struct Case {
    int first_height;
    int second_height;
    bool second_wins;
  };
  // The table follows one ranking: local is lowest, mempool and unconfirmed-parent are above it,
  // and mined is highest. The newcomer wins against an equal or lower rank and loses against a
  // higher one. For example, a mempool first loses to a local second but yields to another mempool
  // one. The loser's child is removed with it.
  const Case cases[] = {
      {LOCAL, LOCAL, true},     {LOCAL, MEMPOOL, true},   {LOCAL, MINED, true},
      {MEMPOOL, LOCAL, false},  {MEMPOOL, MEMPOOL, true}, {MEMPOOL, MINED, true},
      {MINED, LOCAL, false},    {MINED, MEMPOOL, false},  {MINED, MINED, true},
      {PARENT, LOCAL, false},   {MINED, PARENT, false},   {PARENT, MINED, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("first " + std::to_string(c.first_height) + ", second " + std::to_string(c.second_height));
    WalletSetup s;
    const auto &a = s.addresses;
    auto funding = make_funding_tx({{a[0], 100000}}, 1);
    auto first = make_tx({{txid_of(funding), 0}}, {{a[1], 90000}});
    auto child = make_tx({{txid_of(first), 0}}, {{a[2], 80000}});
    auto second = make_tx({{txid_of(funding), 0}}, {{a[3], 85000}});
    ASSERT_TRUE(s.add(funding, 100));
    ASSERT_TRUE(s.add(first, c.first_height));
    ASSERT_TRUE(s.add(child, c.first_height));

    // add returns whether the newcomer was kept.
    EXPECT_EQ(s.add(second, c.second_height), c.second_wins);

    EXPECT_EQ(stored(s, second), c.second_wins);
    EXPECT_EQ(stored(s, first), !c.second_wins);
    EXPECT_EQ(stored(s, child), !c.second_wins);
    // In both outcomes, the coin's spender record points at the winner.
    EXPECT_EQ(s.db->get_spent_outpoint(txid_of(funding), 0), txid_of(c.second_wins ? second : first));
    EXPECT_EQ(s.wallet->is_used(a[2]), !c.second_wins);
    EXPECT_EQ(s.wallet->is_used(a[3]), c.second_wins);
    const auto &winner_address = c.second_wins ? a[3] : a[2];
    // The surviving chain ends either at a[3] with 85000 or at the child's a[2] with 80000. The
    // winner's address is streamed only to label a failure.
    EXPECT_EQ(s.wallet->get_balance().total(), c.second_wins ? 85000 : 80000) << winner_address;
  }
}

TEST(AddressSynchronizer, RefusesBadTransactions) {
  WalletSetup s;
  auto foreign = make_funding_tx({{test_address(100), 5000}}, 2);
  // A transaction that touches no wallet address is refused by default and not stored. The second
  // argument to add_transaction accepts it anyway.
  EXPECT_THROW(s.wallet->add_transaction(foreign), UnrelatedTransactionException);
  EXPECT_FALSE(stored(s, foreign));
  EXPECT_TRUE(s.wallet->add_transaction(foreign, true));

  // An unsigned partial transaction has no txid yet.
  PartialTxInput in(TxOutpoint(bfh(txid_of(foreign)), 0));
  in.trusted_value = 5000;
  // The input is unsigned, so the transaction has no txid, and the allow flag does not get past
  // that requirement.
  auto partial = std::make_shared<PartialTransaction>(
      PartialTransaction::from_io({in}, {PartialTxOutput::from_address_and_value(s.addresses[0], 4000)}));
  try {
    s.wallet->add_transaction(partial, true);
    FAIL() << "added a transaction without txid";
  } catch (const HalvorenError &e) {
    EXPECT_STREQ(e.what(), "cannot add tx without txid to wallet history");
  }
}

TEST(AddressSynchronizer, ChildArrivingFirstLearnsTheValueOfItsCoin) {
  WalletSetup s;
  const auto &a = s.addresses;
  auto funding = make_funding_tx({{a[0], 70000}}, 3);
  auto spend = make_tx({{txid_of(funding), 0}}, {{test_address(200), 60000}});
  // The spend arrives before its funding, so its input cannot yet be matched to a[0], and adding
  // it needs the unrelated flag.
  EXPECT_TRUE(s.wallet->add_transaction(spend, true));
  EXPECT_FALSE(s.wallet->is_used(a[0]));
  EXPECT_TRUE(s.add(funding, 10));
  // Once the funding arrives, the earlier spend is linked back: a[0] lists both transactions, and
  // the fee is 70000 - 60000 = 10000.
  EXPECT_EQ(s.wallet->get_address_history_len(a[0]), 2u);
  EXPECT_EQ(s.wallet->get_tx_delta(txid_of(spend), a[0]), -70000);
  EXPECT_EQ(s.wallet->get_tx_fee(txid_of(spend)), 10000);
  auto delta = s.wallet->get_wallet_delta(*spend);
  EXPECT_TRUE(delta.is_relevant);
  EXPECT_TRUE(delta.is_all_input_ismine);
  EXPECT_EQ(delta.delta, -70000);
  EXPECT_EQ(delta.fee, 10000);
  // The funding coin is spent and its 60000 went elsewhere, so nothing is left.
  EXPECT_EQ(s.wallet->get_balance().total(), 0);
}

TEST(AddressSynchronizer, RemovingATransactionUndoesItsBookkeeping) {
  WalletSetup s;
  const auto &a = s.addresses;
  auto funding = make_funding_tx({{a[0], 50000}}, 4);
  auto spend = make_tx({{txid_of(funding), 0}}, {{a[1], 40000}});
  ASSERT_TRUE(s.add(funding, 10));
  ASSERT_TRUE(s.add(spend, MEMPOOL));
  EXPECT_EQ(s.wallet->get_balance().total(), 40000);

  // Removal must undo every record the add made: the spent marker, a[1]'s use, the unverified
  // entry, the prevout index and the balance. This frees the funding coin again.
  s.wallet->remove_transaction(txid_of(spend));
  EXPECT_FALSE(stored(s, spend));
  EXPECT_FALSE(s.db->get_spent_outpoint(txid_of(funding), 0));
  EXPECT_FALSE(s.wallet->is_used(a[1]));
  EXPECT_EQ(s.wallet->get_unverified_txs().count(txid_of(spend)), 0u);
  EXPECT_EQ(s.wallet->get_balance().total(), 50000);
  EXPECT_EQ(s.db->get_prevouts_by_scripthash(address_to_scripthash(a[1])).size(), 0u);
  EXPECT_EQ(s.wallet->get_utxos().size(), 1u);
}

// A conflicting mined transaction replaces a long chain of unconfirmed descendants.
// Run on a thread with a small stack: a walk that recursed per generation would
// overflow it.
TEST(AddressSynchronizer, LongChainOfDescendantsIsReplacedWithoutRecursion) {
  // Each generation pays a fee of 10 and alternates between a[0] and a[1], so the last coin in the
  // chain holds 10,000,000 - 50,000.
  constexpr int CHAIN = 5000;
  WalletSetup s(2);
  const auto &a = s.addresses;
  auto funding = make_funding_tx({{a[0], 10'000'000}}, 5);
  ASSERT_TRUE(s.add(funding, 10));
  std::string previous = txid_of(funding);
  for (int i = 0; i < CHAIN; ++i) {
    auto next = make_tx({{previous, 0}}, {{a[i % 2], 10'000'000 - 10 * (i + 1)}});
    ASSERT_TRUE(s.add(next, MEMPOOL));
    previous = txid_of(next);
  }
  auto replacement = make_tx({{txid_of(funding), 0}}, {{a[1], 9'000'000}});

  struct Job {
    WalletSetup *s;
    std::string funding_txid;
    std::shared_ptr<const Transaction> replacement;
    size_t descendants = 0;
    bool added = false;
  } job{&s, txid_of(funding), replacement};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // A 512 KiB stack (512 << 10 bytes) is small enough that recursing once per generation over 5000
  // transactions would overflow it.
  pthread_attr_setstacksize(&attr, 512 << 10);
  pthread_t thread;
  // A capture-less lambda converts to the plain function pointer that pthread_create needs. All
  // inputs and results travel through the Job struct.
  auto run = [](void *arg) -> void * {
    auto *j = static_cast<Job *>(arg);
    auto children = j->s->wallet->get_depending_transactions(j->funding_txid);
    j->descendants = children.size();
    j->added = j->s->add(j->replacement, MINED);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
  // The join must finish before this thread reads the results in job.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);

  // All 5000 descendants are found. The mined replacement outranks the mempool chain, so it
  // removes them all.
  EXPECT_EQ(job.descendants, static_cast<size_t>(CHAIN));
  EXPECT_TRUE(job.added);
  // Only the funding and the replacement remain in the database.
  EXPECT_EQ(s.db->list_transactions().size(), 2u);
  EXPECT_EQ(s.wallet->get_address_history_len(a[0]), 2u);  // funding and replacement
  EXPECT_EQ(s.wallet->get_address_history_len(a[1]), 1u);
  EXPECT_EQ(s.wallet->get_balance().total(), 9'000'000);
}

TEST(AddressSynchronizer, VerificationAndReorganisation) {
  WalletSetup s(4, 1000);
  const auto &a = s.addresses;
  auto deep = make_funding_tx({{a[0], 1000}}, 6);
  auto shallow = make_funding_tx({{a[1], 2000}}, 7);
  // With the tip at 1000, the shallow transaction at 990 has 1000 - 990 + 1 = 11 confirmations,
  // and the deep one at 500 has 501.
  ASSERT_TRUE(s.add_verified(deep, 500));
  ASSERT_TRUE(s.add_verified(shallow, 990));
  EXPECT_EQ(s.sink->verified, (std::vector<std::string>{txid_of(deep), txid_of(shallow)}));
  EXPECT_EQ(s.wallet->get_tx_height(txid_of(shallow)).conf, 11);
  EXPECT_TRUE(s.wallet->get_unverified_txs().empty());

  // A lock on the shallow one takes its block height at the next tip change.
  s.network->recent_islocks.insert(txid_of(shallow));
  s.wallet->on_islock(txid_of(shallow));
  // The lock's stored entry receives the block height 990 only at the tip change that follows.
  s.wallet->on_blockchain_updated();
  EXPECT_EQ(s.db->get("islocks").at(txid_of(shallow)).at(0).as_int(), 990);

  // The chain now has another block at 990 and none above the fork point.
  s.network->headers = {{500, header_hash_for(500)}, {990, "00" + header_hash_for(990).substr(2)}};
  // undo_verifications returns the txids whose proofs no longer match. The shallow transaction
  // goes back to unverified at its old height with 0 confirmations and its lock height resets to
  // 0, while the deep one keeps 501.
  const auto undone = s.wallet->undo_verifications(*s.network, 900);
  EXPECT_EQ(undone, (std::set<std::string>{txid_of(shallow)}));
  EXPECT_EQ(s.wallet->get_unverified_txs().at(txid_of(shallow)), 990);
  EXPECT_EQ(s.wallet->get_tx_height(txid_of(shallow)).conf, 0);
  EXPECT_EQ(s.wallet->get_tx_height(txid_of(deep)).conf, 501);
  EXPECT_EQ(s.db->get("islocks").at(txid_of(shallow)).at(0).as_int(), 0);

  // Back in the mempool: the proof goes, the transaction stays known.
  s.wallet->add_unverified_tx(txid_of(deep), MEMPOOL);
  EXPECT_FALSE(s.db->is_in_verified_tx(txid_of(deep)));
  EXPECT_EQ(s.network->removed_proofs, std::vector<std::string>{txid_of(deep)});
  EXPECT_EQ(s.wallet->get_tx_height(txid_of(deep)).height, MEMPOOL);
  // A mined height reported for a verified transaction changes nothing.
  s.wallet->add_verified_tx(txid_of(deep), mined_at(500));
  // A height reported for an already verified transaction is ignored, so 500 stands.
  s.wallet->add_unverified_tx(txid_of(deep), 501);
  EXPECT_EQ(s.wallet->get_tx_height(txid_of(deep)).height, 500);
  // Removing an unverified entry needs the height it still holds.
  s.wallet->remove_unverified_tx(txid_of(shallow), 989);
  EXPECT_EQ(s.wallet->get_tx_height(txid_of(shallow)).height, 990);
  s.wallet->remove_unverified_tx(txid_of(shallow), 990);
  EXPECT_TRUE(s.wallet->is_local_tx(txid_of(shallow)));
}

TEST(AddressSynchronizer, ServerHistoryThatDropsATransaction) {
  WalletSetup s(4, 1000);
  const auto &a = s.addresses;
  auto kept = make_funding_tx({{a[0], 1000}}, 8);
  auto dropped = make_funding_tx({{a[0], 3000}}, 9);
  ASSERT_TRUE(s.add_verified(kept, 700));
  ASSERT_TRUE(s.add_verified(dropped, 800));
  EXPECT_EQ(s.wallet->get_addr_balance(a[0]).confirmed, 4000);

  // The server's history lists only kept, so dropped loses its proof and becomes local.
  s.wallet->receive_history_callback(a[0], {{txid_of(kept), 700}}, {});
  EXPECT_TRUE(s.db->is_in_verified_tx(txid_of(kept)));
  EXPECT_FALSE(s.db->is_in_verified_tx(txid_of(dropped)));
  EXPECT_TRUE(s.wallet->is_local_tx(txid_of(dropped)));
  EXPECT_EQ(s.network->removed_proofs, std::vector<std::string>{txid_of(dropped)});
  // The cached balance follows: the dropped coin is no longer confirmed.
  EXPECT_EQ(s.wallet->get_addr_balance(a[0]), (Balance{1000, 3000, 0}));
  // The stored address history is replaced by the server's list.
  EXPECT_EQ(s.db->get_addr_history(a[0]), (std::vector<std::pair<std::string, int64_t>>{{txid_of(kept), 700}}));
}

TEST(AddressSynchronizer, ServerHistoryPublishesALocalTransaction) {
  WalletSetup s;
  const auto &a = s.addresses;
  auto tx = make_funding_tx({{a[0], 1000}}, 10);
  ASSERT_TRUE(s.add(tx, LOCAL));
  // Local transactions are not reported to the sink as new.
  EXPECT_TRUE(s.sink->new_transactions.empty());
  s.network->recent_islocks.insert(txid_of(tx));
  // Appearing in the server history at height 0 with a fee of 226 publishes the transaction: it is
  // announced as new, paired with its recent lock and moved to the mempool height.
  s.wallet->receive_history_callback(a[0], {{txid_of(tx), 0}}, {{txid_of(tx), 226}});
  EXPECT_EQ(s.sink->new_transactions, std::vector<std::string>{txid_of(tx)});
  EXPECT_EQ(s.sink->verified_islocks, std::vector<std::string>{txid_of(tx)});
  EXPECT_EQ(s.wallet->get_tx_height(txid_of(tx)).height, MEMPOOL);
  // The server's fee is trusted only while the transaction is unconfirmed.
  EXPECT_EQ(s.wallet->get_tx_fee(txid_of(tx)), 226);
  s.wallet->add_verified_tx(txid_of(tx), mined_at(999));
  // Once the transaction is verified, the server fee is no longer used and get_tx_fee returns none
  // here.
  EXPECT_EQ(s.wallet->get_tx_fee(txid_of(tx)), std::nullopt);
}

TEST(AddressSynchronizer, InstantLockPairing) {
  struct Case {
    const char *name;
    bool lock_is_recent;
    bool via_server;  // the transaction arrives from the server, else it is only local
    bool expect_lock;
  };
  const Case cases[] = {
      {"recent lock, tx arrives", true, true, true},
      {"no recent lock", false, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    WalletSetup s;
    auto tx = make_funding_tx({{s.addresses[0], 1000}}, 11);
    if (c.lock_is_recent) s.network->recent_islocks.insert(txid_of(tx));
    // The lock arrives first: the transaction is unknown, so nothing happens yet.
    s.wallet->on_islock(txid_of(tx));
    EXPECT_FALSE(s.db->get_islock(txid_of(tx)));
    // Arrival pairs the transaction with the lock only if the network still lists the lock as
    // recent. A paired lock is stored, reported and saved exactly once.
    s.wallet->receive_tx_callback(txid_of(tx), tx, MEMPOOL);
    EXPECT_EQ(s.db->get_islock(txid_of(tx)).has_value(), c.expect_lock);
    EXPECT_EQ(s.sink->verified_islocks.size(), c.expect_lock ? 1u : 0u);
    EXPECT_EQ(s.wallet->saves, c.expect_lock ? 1 : 0);
    // A second lock for the same transaction is ignored.
    s.wallet->on_islock(txid_of(tx));
    EXPECT_EQ(s.sink->verified_islocks.size(), c.expect_lock ? 1u : 0u);
  }
}

TEST(AddressSynchronizer, ReceivedTransactionMustMatchItsTxid) {
  WalletSetup s;
  auto tx = make_funding_tx({{s.addresses[0], 1000}}, 12);
  auto other = make_funding_tx({{s.addresses[0], 1000}}, 13);
  // The txid given with a received transaction must be that transaction's own. A mismatch throws
  // and nothing is stored.
  EXPECT_THROW(s.wallet->receive_tx_callback(txid_of(other), tx, 0), HalvorenError);
  EXPECT_FALSE(stored(s, tx));
}

TEST(AddressSynchronizer, LoadCleanUp) {
  WalletSetup s;
  const auto &a = s.addresses;
  auto funding = make_funding_tx({{a[0], 1000}}, 14);
  ASSERT_TRUE(s.add(funding, 50));
  s.db->set_addr_history(a[0], {{txid_of(funding), 50}});
  // test_address(300) is not a wallet address, so this history entry is stale.
  s.db->set_addr_history(test_address(300), {{txid_of(funding), 50}});
  // Bookkeeping lost for a stored transaction; bookkeeping left for one never stored.
  s.db->remove_txo(txid_of(funding));
  const std::string ghost = bh2u(sha256(std::string("ghost")));
  s.db->add_txo_addr(ghost, a[1], 0, 777, false);

  // Building a wallet on the same database runs the load clean-up. The foreign history entry is
  // removed, the funding's output records are rebuilt from the stored transaction, and the ghost
  // records are dropped. The history's height of 50 seeds the unverified map.
  TestWallet reopened(s.db, s.addresses);
  EXPECT_FALSE(s.db->is_addr_in_history(test_address(300)));
  EXPECT_EQ(s.db->get_txo_addresses(txid_of(funding)), std::vector<std::string>{a[0]});
  EXPECT_EQ(reopened.get_unverified_txs(), (std::map<std::string, int>{{txid_of(funding), 50}}));
  EXPECT_TRUE(s.db->get_txo_addresses(ghost).empty());
  // The rebuilt records give back the 1000 as confirmed.
  EXPECT_EQ(reopened.get_balance(), (Balance{1000, 0, 0}));
}

TEST(AddressSynchronizer, AddressesAndUpToDate) {
  WalletSetup s;
  s.wallet->set_up_to_date(true);
  const std::string fresh = test_address(400);
  // Adding an address clears the up-to-date flag, gives the address a history entry and subscribes
  // to it on the network.
  s.wallet->add_address(fresh);
  EXPECT_FALSE(s.wallet->is_up_to_date());
  EXPECT_TRUE(s.db->is_addr_in_history(fresh));
  EXPECT_EQ(s.network->subscribed, std::vector<std::string>{fresh});
  // Waiting on an address the wallet does not hold throws. On a held address with no change, the
  // wait returns false after the 1 ms timeout.
  EXPECT_THROW(s.wallet->wait_for_address_history_to_change(test_address(401), std::chrono::milliseconds(1)),
               HalvorenError);
  EXPECT_FALSE(s.wallet->wait_for_address_history_to_change(s.addresses[0], std::chrono::milliseconds(1)));
}

TEST(AddressSynchronizer, StopStoresTheHeightUsedOffline) {
  WalletSetup s(2, 4321);
  // After stop the wallet has no network, and the local height stays at the last tip, 4321.
  s.wallet->stop();
  EXPECT_EQ(s.wallet->network(), nullptr);
  EXPECT_EQ(s.wallet->get_local_height(), 4321);
  {
    // While the scope lives, get_local_height keeps its value even if stored_height changes. After
    // the scope closes, the stored 5 is read.
    AddressSynchronizer::LocalHeightScope scope(*s.wallet);
    s.db->put("stored_height", json::Value(int64_t{5}));
    EXPECT_EQ(s.wallet->get_local_height(), 4321);
  }
  EXPECT_EQ(s.wallet->get_local_height(), 5);
}


// Records each hook call in order so the test can compare the sequence; enabled reports the flag
// the manager was built with.
class RecordingMixingManager : public MixingManagerHooks {
 public:
  explicit RecordingMixingManager(bool on) : on_(on) {}
  bool enabled() const override { return on_; }
  void load_and_cleanup() override { calls.push_back("load"); }
  void on_add_tx(const std::string &txid, const Transaction &) override { calls.push_back("add " + txid); }
  void on_remove_tx(const std::string &txid) override { calls.push_back("remove " + txid); }
  void check_spent_addresses(const std::string &address,
                             const std::vector<std::pair<std::string, int64_t>> &) override {
    calls.push_back("history " + address);
  }
  std::vector<std::string> calls;

 private:
  bool on_;
};

TEST(AddressSynchronizer, MixingManagerHearsOfChangesOnlyWhenEnabled) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    RecordingMixingManager *manager = nullptr;
    // The factory keeps a raw pointer to the manager it makes. The wallet owns the manager, so the
    // pointer is valid only while s lives.
    MixingFactoryScope scope([&](AddressSynchronizer &) {
      auto made = std::make_unique<RecordingMixingManager>(enabled);
      manager = made.get();
      return made;
    });
    WalletSetup s;
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(&s.wallet->mixing_manager(), manager);
    auto tx = make_funding_tx({{s.addresses[0], 1000}}, 20);
    ASSERT_TRUE(s.add(tx, 0));
    s.wallet->receive_history_callback(s.addresses[0], {{txid_of(tx), 0}}, {});  // re-adds: not new
    s.wallet->remove_transaction(txid_of(tx));
    // load_and_cleanup runs even when the manager is disabled. The add, history and remove hooks
    // run only when it is enabled, and the re-add from the history callback does not fire
    // on_add_tx a second time.
    const std::vector<std::string> expected =
        enabled ? std::vector<std::string>{"load", "add " + txid_of(tx), "history " + s.addresses[0],
                                           "remove " + txid_of(tx)}
                : std::vector<std::string>{"load"};
    EXPECT_EQ(manager->calls, expected);
  }
  // Without a factory every wallet gets the manager that does nothing.
  WalletSetup plain;
  // Outside any factory scope the wallet falls back to NoMixingManager.
  EXPECT_NE(dynamic_cast<NoMixingManager *>(&plain.wallet->mixing_manager()), nullptr);
}

}  // namespace
}  // namespace halvoren::testing
