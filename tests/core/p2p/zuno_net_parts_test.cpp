// The peer network's parts on their own: static peer lists, the spork table, the ban
// list file, the kept instant locks and mixing queues, and DNS-over-HTTPS replies.
#include <gtest/gtest.h>

#include <fstream>

#include "core/foundations/address.h"
#include "core/foundations/atomic_file.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/gzip.h"
#include "core/foundations/hash.h"
#include "core/p2p/dns_over_https.h"
#include "core/p2p/recent_dsq.h"
#include "core/p2p/recent_islocks.h"
#include "core/p2p/zuno_banlist.h"
#include "core/p2p/zuno_net_params.h"
#include "core/p2p/zuno_peer_text.h"
#include "core/p2p/zuno_sporks.h"
#include "platform/bls/bls12381.h"
#include "support/program_runner.h"

namespace halvoren {
namespace {

namespace fs = std::filesystem;

// Items may be split by commas, semicolons, newlines or spaces, and empty items are skipped. A bad
// list is refused as a whole, and the message names only its first bad item, so "good, bad_host,
// other_bad" reports bad_host.
TEST(ZunoPeerList, ParsesTypedListsAndNamesTheFirstBadItem) {
  EXPECT_EQ(zuno_peers_from_str("host1, host2:19999;host3"),
            (std::vector<std::string>{"host1", "host2:19999", "host3"}));
  EXPECT_EQ(zuno_peers_from_str(" 10.0.0.1\n\nseed.example.org.:9999 ,, "),
            (std::vector<std::string>{"10.0.0.1", "seed.example.org.:9999"}));
  EXPECT_TRUE(zuno_peers_from_str("").empty());
  struct Bad {
    const char *text;
    const char *item;
  };
  for (const Bad &b : {Bad{"good, bad_host, other_bad", "bad_host"}, Bad{"-lead.org", "-lead.org"},
                       Bad{"host:0", "host:0"}, Bad{"host:65536", "host:65536"}, Bad{"host:12a", "host:12a"},
                       Bad{"a..b", "a..b"}, Bad{"host:", "host:"}}) {
    try {
      zuno_peers_from_str(b.text);
      // ADD_FAILURE records the failure without returning, so the remaining cases still run.
      ADD_FAILURE() << b.text << " was accepted";
    } catch (const PeerTextError &e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid hostname: \"") + b.item + "\"") << b.text;
    }
  }
  EXPECT_TRUE(is_valid_hostname(std::string(63, 'a') + "." + std::string(63, 'b')));
  EXPECT_FALSE(is_valid_hostname(std::string(64, 'a')));
  EXPECT_EQ(with_default_port("10.0.0.1", 9999), "10.0.0.1:9999");
  EXPECT_EQ(with_default_port("10.0.0.1:1234", 9999), "10.0.0.1:1234");
}

TEST(ZunoSporks, DefaultsReceivedValuesAndActivity) {
  ZunoSporks sporks;
  const int64_t now = 1'700'000'000;
  // The new signature mode waits for 2099: spork signatures are first checked the old way.
  EXPECT_FALSE(sporks.is_active(SporkID::SPORK_6_NEW_SIGS, now));
  EXPECT_TRUE(sporks.is_active(SporkID::SPORK_2_BLINKLOCK_ENABLED, now));
  EXPECT_FALSE(sporks.value(12345).has_value());
  // Of two values from one source for the same spork, the one set last, now - 5, is kept, and
  // since that time lies before now the spork reads as active.
  sporks.set("127.0.0.1:19999", static_cast<int32_t>(SporkID::SPORK_6_NEW_SIGS), now - 10);
  sporks.set("127.0.0.1:19999", static_cast<int32_t>(SporkID::SPORK_6_NEW_SIGS), now - 5);
  sporks.set("127.0.0.2:19999", 12345, 7);
  EXPECT_TRUE(sporks.is_active(SporkID::SPORK_6_NEW_SIGS, now));
  EXPECT_EQ(sporks.value(static_cast<int32_t>(SporkID::SPORK_6_NEW_SIGS)), now - 5);
  // Sources are counted per peer address, not per message: three sets from two addresses give 2.
  EXPECT_EQ(sporks.sources(), 2u);
  // Keyed by the spork id as a decimal string, each entry carries name, active and default, with
  // default false once a value was received. An id outside the defaults gets an entry named by its
  // number, hence defaults plus one.
  const json::Value dict = sporks.as_dict(now);
  const json::Value &six = dict.at("10005");
  EXPECT_EQ(six.at("name").as_string(), "SPORK_6_NEW_SIGS");
  EXPECT_TRUE(six.at("active").as_bool());
  EXPECT_FALSE(six.at("default").as_bool());
  EXPECT_TRUE(dict.at("10019").at("default").as_bool());
  EXPECT_EQ(dict.at("12345").at("name").as_string(), "12345");
  EXPECT_EQ(dict.as_object().size(), sporks_defaults().size() + 1);
}

TEST(ZunoBanList, SurvivesARestartAndForgivesAnUnreadableFile) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "zuno_net" / "banlist.gz";
  {
    // This list goes out of scope before the file is read below, so the checks see only what it
    // left on disk.
    ZunoBanList bans(file);
    EXPECT_EQ(bans.size(), 0u);
    // A missing third field is saved as a null "till" and the second as "msg", as the checks on
    // the saved JSON show.
    bans.add("127.0.0.3:19999", BanRecord{100, "junk", std::nullopt, "/Zuno Core:0.16/"});
    bans.add("127.0.0.4:19999", BanRecord{101, "bad spork", 200, ""});
    EXPECT_TRUE(bans.remove("127.0.0.4:19999"));
    EXPECT_FALSE(bans.remove("127.0.0.4:19999"));
  }
  const std::optional<std::string> text = read_gzip_file(file, 1 << 20);
  ASSERT_TRUE(text);
  const json::Value saved = json::parse(*text);
  EXPECT_EQ(saved.at("127.0.0.3:19999").at("msg").as_string(), "junk");
  EXPECT_TRUE(saved.at("127.0.0.3:19999").at("till").is_null());
  EXPECT_NE(text->find("\n    \""), std::string::npos);  // indented by four
  ZunoBanList again(file);
  EXPECT_TRUE(again.contains("127.0.0.3:19999"));
  EXPECT_EQ(again.snapshot().at("127.0.0.3:19999").ua, "/Zuno Core:0.16/");
  EXPECT_FALSE(again.contains("127.0.0.4:19999"));

  // Bytes that are not gzip, a gzipped JSON array and a gzipped object whose value is no ban
  // record each load as an empty list instead of throwing.
  for (const std::string &junk : {std::string("not gzip at all"), gzip_compress("[1, 2]"), gzip_compress("{\"x\": 3}")}) {
    write_file_atomically(file, junk);
    ZunoBanList broken(file);
    EXPECT_EQ(broken.size(), 0u) << junk;
  }
}

// The byte fills all 32 bytes of the masternode outpoint hash, so the lookup below can tell queues
// apart by hash[0].
ZunoDsqMsg dsq(int32_t denom, int64_t time, uint8_t first_byte = 1) {
  ZunoDsqMsg m;
  m.nDenom = denom;
  m.nTime = time;
  m.masternodeOutPoint = TxOutPoint{Bytes(32, first_byte), 0};
  return m;
}

TEST(RecentDsq, KeepsEachQueueOnceAndHandsOutOnlyUsableOnes) {
  RecentDsq recent;
  const int64_t now = 1'700'000'000;
  EXPECT_FALSE(recent.add(dsq(3, now)));  // not a denomination
  EXPECT_TRUE(recent.add(dsq(2, now - 31, 1)));
  EXPECT_FALSE(recent.add(dsq(2, now - 31, 1)));  // the same queue again
  EXPECT_TRUE(recent.add(dsq(4, now - 1, 2)));
  EXPECT_TRUE(recent.add(dsq(8, now - 2, 3)));
  EXPECT_TRUE(recent.add(dsq(16, now - 3, 4)));
  EXPECT_EQ(recent.size(), 4u);
  // Outpoint 2: recently used; 3: unknown; 4: fine; 1: 31 s old.
  const RecentDsq::MasternodeLookup lookup = [](const TxOutPoint &o) -> std::optional<std::string> {
    // No address for outpoint 3 makes its masternode unknown; every other outpoint maps to
    // 10.0.0.N:19999, with N its first byte.
    if (o.hash[0] == 3) return std::nullopt;
    return "10.0.0." + std::to_string(o.hash[0]) + ":19999";
  };
  // The address of outpoint 2, so its queue counts as coming from a recently used masternode.
  const std::set<std::string> recent_mns{"10.0.0.2:19999"};
  // Newest first: 16 (outpoint 4) is usable at once.
  std::optional<ZunoDsqMsg> got = recent.take_suitable(now, lookup, recent_mns);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->nDenom, 16);
  // The rest are unusable and dropped on the way.
  EXPECT_FALSE(recent.take_suitable(now, lookup, recent_mns));
  EXPECT_EQ(recent.size(), 0u);
  // Capped at 100, newest kept.
  for (int i = 0; i < 120; ++i) recent.add(dsq(1, now - 1000 + i, static_cast<uint8_t>(i)));
  EXPECT_EQ(recent.size(), RecentDsq::MAX_MSGS);
}

// An instant lock signed by a throw-away quorum.
struct TestQuorum {
  // A BLS secret key derived from a fixed phrase, so every run signs with the same key; its public
  // key goes into the commitment the locks name.
  unsigned char sk[32];
  ZunoQFCommitMsg commit;
  TestQuorum() {
    const Bytes ikm = sha256(std::string_view("recent islocks test quorum"));
    bls12381_keygen(ikm.data(), ikm.size(), sk);
    commit.llmqType = 1;
    commit.quorumHash = sha256(std::string_view("quorum hash"));
    bls12381_public_key(sk, commit.quorumPublicKey.data());
  }
  // The txid is every byte tx and the one input hash every byte tx + 100. With good false the
  // message is built from 32 bytes of 9 in place of the request id, so the signature fails to
  // verify.
  RecentISLock lock(uint8_t tx, int64_t received, bool good = true) const {
    RecentISLock e;
    e.islock.inputs.push_back(TxOutPoint{Bytes(32, static_cast<uint8_t>(tx + 100)), 0});
    e.islock.txid = Bytes(32, tx);
    e.txid = hash_encode(e.islock.txid);
    e.received = received;
    e.quorum = commit;
    e.request_id = e.islock.calc_request_id();
    const Bytes hash = e.islock.msg_hash(commit, good ? e.request_id : Bytes(32, 9));
    bls12381_sign(sk, hash.data(), e.islock.sig.data());
    return e;
  }
};

TEST(RecentISLocks, VerifiesKeepsCapsAndPrunes) {
  const TestQuorum q;
  EXPECT_TRUE(verify_islock(q.lock(1, 0).islock, q.commit, q.lock(1, 0).request_id));
  EXPECT_FALSE(verify_islock(q.lock(1, 0, false).islock, q.commit, q.lock(1, 0).request_id));

  RecentISLocks recent;
  const int64_t t0 = 1'700'000'000;
  EXPECT_TRUE(recent.append(q.lock(1, t0), t0));
  EXPECT_FALSE(recent.append(q.lock(1, t0), t0));  // the same lock again
  // A peer sending many forged locks for one transaction fills only its share.
  size_t kept = 1;
  // Ten bad locks for txid 1, each made distinct by the last signature byte; kept starts at 1 for
  // the genuine lock, and only enough are taken to reach MAX_PER_TX.
  for (uint8_t i = 0; i < 10; ++i) {
    RecentISLock forged = q.lock(1, t0, false);
    forged.islock.sig[95] = i;
    if (recent.append(std::move(forged), t0)) ++kept;
  }
  EXPECT_EQ(kept, RecentISLocks::MAX_PER_TX);
  EXPECT_EQ(recent.for_txid(q.lock(1, 0).txid).size(), RecentISLocks::MAX_PER_TX);

  // Pruned at most once a minute: 901 s old entries go at the first pruning after that.
  EXPECT_TRUE(recent.append(q.lock(2, t0 + 850), t0 + 850));
  // The append at t0 + 850 ran the last pruning, so this call, 51 s later, does nothing and all
  // MAX_PER_TX + 1 entries remain.
  recent.prune(t0 + 901);  // within a minute of the last pruning at t0 + 850
  EXPECT_EQ(recent.size(), RecentISLocks::MAX_PER_TX + 1);
  // 61 s after that pruning it runs: the entries from t0, now 911 s old, go, and the one from t0 +
  // 850 stays.
  recent.prune(t0 + 911);
  EXPECT_EQ(recent.size(), 1u);
  EXPECT_TRUE(recent.for_txid(q.lock(1, 0).txid).empty());
}

TEST(RecentISLocks, TotalIsCappedOldestFirst) {
  RecentISLocks recent;
  const TestQuorum q;
  RecentISLock base = q.lock(1, 0);
  // Copies of one lock with txids "0", "1" and so on, all received at the same time, ten more than
  // the cap; the first added are the first evicted.
  for (size_t i = 0; i < RecentISLocks::MAX_TOTAL + 10; ++i) {
    RecentISLock e = base;
    e.txid = std::to_string(i);
    e.received = 1'700'000'000;
    recent.append(std::move(e), 1'700'000'000);
  }
  EXPECT_EQ(recent.size(), RecentISLocks::MAX_TOTAL);
  EXPECT_TRUE(recent.for_txid("0").empty());
  EXPECT_EQ(recent.for_txid(std::to_string(RecentISLocks::MAX_TOTAL + 9)).size(), 1u);
}

TEST(DnsOverHttps, TakesOnlyAddressLiteralsFromTheAnswer) {
  // The CNAME target, the address with text after it, the numeric data and the entry without data
  // are dropped; the A and AAAA literals are kept in order.
  EXPECT_EQ(doh_answer_addresses(R"({"Status":0,"Answer":[{"name":"seed.","type":5,"data":"other.seed."},
            {"type":1,"data":"10.1.2.3"},{"type":28,"data":"2001:db8::1"},{"type":1,"data":"10.1.2.3; rm -rf"},
            {"type":1,"data":7},{"type":1}]})"),
            (std::vector<std::string>{"10.1.2.3", "2001:db8::1"}));
  // An empty body, an array, an Answer that is no array, a failure status and HTML each give no
  // addresses.
  for (const char *junk : {"", "[]", "{\"Answer\": {}}", "{\"Status\": 3}", "<html>"})
    EXPECT_TRUE(doh_answer_addresses(junk).empty()) << junk;
  std::string many = R"({"Answer":[)";
  // These entries carry no type yet are taken, so the address text itself decides; the second
  // argument caps the result at 64 of the 100.
  for (int i = 0; i < 100; ++i) many += std::string(i ? "," : "") + R"({"data":"10.0.0.)" + std::to_string(i) + "\"}";
  EXPECT_EQ(doh_answer_addresses(many + "]}", 64).size(), 64u);
}

TEST(ZunoNetParams, ChainsDifferAndTheRegtestSporkKeyIsItsOwn) {
  const ZunoNetParams main = default_zuno_net_params(BitcoinMainnet());
  const ZunoNetParams test = default_zuno_net_params(BitcoinTestnet());
  const ZunoNetParams reg = default_zuno_net_params(BitcoinRegtest());
  EXPECT_EQ(main.default_port, 9999);
  EXPECT_EQ(test.default_port, 19999);
  EXPECT_EQ(main.start, MAINNET_START_STR);
  // Regtest shares the testnet start string but has no DNS seeds, and its spork address is a
  // regtest address distinct from the testnet one.
  EXPECT_EQ(reg.start, TESTNET_START_STR);
  EXPECT_EQ(main.dns_seeds.size(), 3u);
  EXPECT_EQ(test.dns_seeds.size(), 2u);
  EXPECT_TRUE(reg.dns_seeds.empty());
  EXPECT_TRUE(is_address(reg.spork_address, &BitcoinRegtest()));
  EXPECT_TRUE(is_address(main.spork_address, &BitcoinMainnet()));
  EXPECT_TRUE(is_address(test.spork_address, &BitcoinTestnet()));
  EXPECT_NE(reg.spork_address, test.spork_address);
}

}  // namespace
}  // namespace halvoren
