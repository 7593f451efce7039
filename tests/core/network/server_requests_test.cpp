// Requests to an index server with their checks: argument refusals, reply checks, the
// exact fee conversions, and the local network's fault switches turned into errors.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/foundations/chain_params.h"
#include "core/network/notification_session.h"
#include "core/network/server_requests.h"
#include "regtest/index_server.h"
#include "regtest/network.h"
#include "regtest/regtest_fixtures.h"
#include "support/run_coroutine.h"
#include "core/foundations/coroutine_frames.h"

namespace halvoren {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using regtest::test::TestKey;

// ---------------------------------------------------------------- without a server

TEST(ServerRequestsConversion, CoinRatesBecomeMivsExactlyAndTruncated) {
  const struct {
    const char *coins;
    int64_t mivs;
  } cases[] = {
      {"0.29", 29000000},  // 0.29 × 1e8 in binary floating point is 28999999.99...
      {"0.000000019", 1},  // below one mivs: truncated, not rounded
      {"0.000000009", 0},
      {"0.00004", 4000},
      {"1E-8", 1},
      {"0.0001000", 10000},
      {"21000000", 2100000000000000},
      {"0", 0},
  };
  // The rate is scaled by 1e8 as an exact decimal and cut toward zero. For example, 0.000000019
  // coins is 1.9 mivs, giving 1, and 21000000 coins gives 2100000000000000.
  for (const auto &c : cases)
    EXPECT_EQ(coins_per_kb_to_mivs_per_kb(Decimal::from_string(c.coins)), c.mivs) << c.coins;
  // 1E+20 coins would be 1E+28 mivs, beyond the range of int64_t, so the conversion throws
  // overflow_error.
  EXPECT_THROW(coins_per_kb_to_mivs_per_kb(Decimal::from_string("1E+20")), std::overflow_error);
}

TEST(ServerRequestsChecks, EachKindAcceptsItsValuesAndNamesWhatItRefuses) {
  using Check = std::function<void(const json::Value &)>;
  // Each Check wraps one reply_check function so the table can pair any of them with an input;
  // field_b requires a record first, then its field "b".
  const Check integer = [](const json::Value &v) { reply_check::integer(v); };
  const Check non_negative_integer = [](const json::Value &v) { reply_check::non_negative_integer(v); };
  const Check number = [](const json::Value &v) { reply_check::number(v); };
  const Check non_negative_number = [](const json::Value &v) { reply_check::non_negative_number(v); };
  const Check hash = [](const json::Value &v) { reply_check::hash(v); };
  const Check hex = [](const json::Value &v) { reply_check::hex(v); };
  const Check text = [](const json::Value &v) { reply_check::text(v); };
  const Check record = [](const json::Value &v) { reply_check::record(v); };
  const Check list = [](const json::Value &v) { reply_check::list(v); };
  const Check field_b = [](const json::Value &v) { reply_check::field(reply_check::record(v), "b"); };
  const std::string h64(64, 'A');
  // The rows show the rules. An integer beyond 64 bits is out of range, yet a huge negative one is
  // refused as negative. A hash needs exactly 64 hex characters, and hex text needs an even count
  // of hex digits but may be empty. A field holding null counts as present.
  const struct {
    // Refers to one of the named Checks above, which outlive the table.
    const Check &check;
    std::string json;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {integer, "-7", ""},
      {integer, "1.5", "1.5 should be an integer"},
      {integer, "\"3\"", "\"3\" should be an integer"},
      {integer, "99999999999999999999", "99999999999999999999 is out of range"},
      {non_negative_integer, "0", ""},
      {non_negative_integer, "-1", "-1 should be a non-negative integer"},
      {non_negative_integer, "-99999999999999999999", "-99999999999999999999 should be a non-negative integer"},
      {non_negative_integer, "true", "true should be a non-negative integer"},
      {number, "-1e-8", ""},
      {number, "7", ""},
      {number, "null", "null should be an integer or fractional number"},
      {number, "\"0.1\"", "\"0.1\" should be an integer or fractional number"},
      {non_negative_number, "0.00001", ""},
      {non_negative_number, "0", ""},
      {non_negative_number, "-0.5", "-0.5 should be a non-negative integer or fractional number"},
      {hash, "\"" + h64 + "\"", ""},
      {hash, "\"" + h64.substr(1) + "\"", "\"" + h64.substr(1) + "\" should be a hash of 64 hex characters"},
      {hash, "\"" + h64.substr(1) + "g\"", "\"" + h64.substr(1) + "g\" should be a hash of 64 hex characters"},
      {hash, "1", "1 should be a hash of 64 hex characters"},
      {hex, "\"\"", ""},
      {hex, "\"00ff\"", ""},
      {hex, "\"abc\"", "\"abc\" should be hex text"},
      {hex, "\"zz\"", "\"zz\" should be hex text"},
      {text, "\"\"", ""},
      {text, "5", "5 should be text"},
      {record, "{}", ""},
      {record, "[]", "[] should be a record"},
      {list, "[]", ""},
      {list, "{}", "{} should be a list"},
      {field_b, "{\"b\":null}", ""},
      {field_b, "{\"a\":1}", "field \"b\" missing from {\"a\":1}"},
  };
  // An empty refusal means the value must pass. Otherwise the check must throw RequestCorrupted
  // whose message equals the refusal exactly, with the value shown as JSON. Other exception types
  // are not caught here and fail the test as they escape.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    const json::Value value = json::parse(c.json);
    if (c.refusal.empty()) {
      EXPECT_NO_THROW(c.check(value));
      continue;
    }
    try {
      c.check(value);
      ADD_FAILURE() << "accepted";
    } catch (const RequestCorrupted &e) {
      EXPECT_EQ(e.what(), c.refusal);
    }
  }
  // Hashes come back in one case; exact decimals stay exact.
  EXPECT_EQ(reply_check::hash(json::Value(h64)), std::string(64, 'a'));
  // "0.10" must equal Decimal(1, -1), so the number keeps its exact decimal value.
  EXPECT_EQ(reply_check::non_negative_number(json::parse("0.10")), Decimal(1, -1));
}

TEST(ServerRequestsChecks, ServerTextInAnErrorIsEscapedAndShortened) {
  const json::Value sent(std::string("\x1b[2J") + std::string(300, 'x'));
  const std::string shown = reply_check::repr(sent);
  EXPECT_EQ(shown.substr(0, 12), "\"\\u001b[2Jxx");
  EXPECT_EQ(shown.size(), 103u);
  EXPECT_EQ(shown.substr(100), "...");
  try {
    reply_check::integer(sent);
    ADD_FAILURE() << "accepted";
  } catch (const RequestCorrupted &e) {
    // Refusal messages embed the same shortened text.
    EXPECT_EQ(std::string(e.what()), shown + " should be an integer");
  }
}

// ---------------------------------------------------------------- against the local network

template <typename T>
asio::awaitable<void> discard(asio::awaitable<T> call) {
  // Awaits a call and drops its result, so requests of any return type fit a Call returning
  // awaitable<void>.
  co_await std::move(call);
}

// One network for the suite: mining the 101 blocks that ripen the faucet's coins is the
// slow part. Each test pays keys of its own and clears the faults it set.
class ServerRequestsWithRegtest : public ::testing::Test {
 public:
  // Runs once before the suite's first test: one index server over 101 mined blocks, started here
  // and shared by every test.
  static void SetUpTestSuite() {
    chain_test::load_x11();
    regtest::NetworkOptions o;
    o.servers = 1;
    o.initial_blocks = 101;
    o.control = false;
    network_ = std::make_unique<regtest::RegtestNetwork>(o);
    network_->start();
  }
  static void TearDownTestSuite() { network_.reset(); }
  // Since the network is shared, clearing server 0's faults after each test keeps a fault left by
  // a failing test from reaching the next.
  void TearDown() override { network_->control("clear_faults", {0}); }

  static uint16_t tcp() {
    // Server 0's TCP port is read from the network's state record and narrowed to 16 bits.
    return static_cast<uint16_t>(network_->state().at("servers").at(0).at("tcp_port").as_int());
  }
  static void fault(const std::string &name, json::Value value) {
    // Turns on the named fault of server 0 with the given value; TearDown turns it off again.
    network_->control("fault", {0, name, std::move(value)});
  }

  // Bodies are named coroutines: g++ 12 warns wrongly about the frames of coroutine lambdas.
  void run(asio::awaitable<void> body) { testing::run_coroutine(io_, std::move(body), std::chrono::seconds(60)); }
  // Opens a session to server 0 with a 20 s default timeout and wraps it for the given network's
  // parameters. It then negotiates the protocol, expecting version 1.4.2 at index 1 of the reply.
  // Other parameters change how replies are judged, as the donation address check shows.
  asio::awaitable<ServerRequests> connect(const NetworkParams *net = &BitcoinRegtest()) {
    SessionOptions o;
    o.default_timeout = 20s;
    auto session = co_await NotificationSession::open("127.0.0.1", tcp(), std::move(o));
    ServerRequests requests(session, net);
    const json::Array version = co_await requests.server_version("halvoren-test");
    EXPECT_EQ(version.at(1).as_string(), "1.4.2");
    co_return requests;
  }

  // Static so the one network outlives each test, while io_ is new for every test.
  static inline std::unique_ptr<regtest::RegtestNetwork> network_;
  asio::io_context io_;
};

asio::awaitable<void> chainFeesAndServerFacts(ServerRequestsWithRegtest &t) {
  ServerRequests r = co_await t.connect();
  co_await r.ping();

  const BlockHeader third = co_await r.get_block_header(3);
  EXPECT_EQ(third.block_height, 3);
  // Fifty headers from height 0 come back as one run of raw bytes, HEADER_SIZE each, under a 10 s
  // limit.
  const HeaderChunk chunk = co_await r.get_block_headers(0, 50, 10s);
  EXPECT_EQ(chunk.count, 50);
  EXPECT_EQ(chunk.raw.size(), 50u * HEADER_SIZE);
  // The guard keeps the byte reads below inside the buffer when the size check has failed.
  if (chunk.raw.size() == 50u * HEADER_SIZE) {
    EXPECT_EQ(hash_raw_header_bytes(chunk.raw.data()), BitcoinRegtest().GENESIS);
    // Header 3 starts 3 × HEADER_SIZE bytes into the chunk and must match the separately fetched
    // header once serialized.
    EXPECT_EQ(serialize_header(third), bh2u(chunk.raw.data() + 3 * HEADER_SIZE, HEADER_SIZE));
  }
  // Near the tip an honest server sends what it has: fewer than asked is still refused.
  const int tip = t.network_->height();
  try {
    co_await r.get_block_headers(tip - 1, 10);
    ADD_FAILURE() << "a short chunk was taken";
  } catch (const RequestCorrupted &e) {
    // Asking for ten headers from tip - 1 can return only tip - 1 and tip, hence the count of 2.
    EXPECT_STREQ(e.what(), "expected 10 headers but only got 2");
  }

  // The server answers coins per kB as exact decimals: 0.00004, 0.00003, 0.00002, 0.00001.
  EXPECT_EQ(co_await r.estimatefee(2), 4000);
  EXPECT_EQ(co_await r.estimatefee(5), 3000);
  EXPECT_EQ(co_await r.estimatefee(10), 2000);
  EXPECT_EQ(co_await r.estimatefee(25), 1000);
  // A target of 0 gives -1, and so does any target once the no_fee_estimates fault is on, rather
  // than an error.
  EXPECT_EQ(co_await r.estimatefee(0), -1);
  EXPECT_EQ(co_await r.relayfee(), 1000);
  t.fault("no_fee_estimates", true);
  EXPECT_EQ(co_await r.estimatefee(2), -1);

  const std::string banner = co_await r.get_banner();
  // rfind at position 0 checks that the banner starts with the expected text.
  EXPECT_EQ(banner.rfind("Zuno Halvoren regtest server 0", 0), 0u) << banner;
  EXPECT_EQ(co_await r.get_donation_address(), t.network_->faucet_address());
  // The same address is not one of the main network's: dropped.
  ServerRequests mainnet = co_await t.connect(&BitcoinMainnet());
  EXPECT_EQ(co_await mainnet.get_donation_address(), "");
  const json::Value peers = co_await r.get_server_peers();
  EXPECT_TRUE(peers.is_array());
  EXPECT_EQ(peers.size(), 0u);  // the only server
}

TEST_F(ServerRequestsWithRegtest, ChainFeesAndServerFacts) { run(chainFeesAndServerFacts(*this)); }

asio::awaitable<void> aPaymentFromMempoolToBlockAndSpentAgain(ServerRequestsWithRegtest &t) {
  // Each test pays keys of its own, so the history and balance seen here come only from this
  // test's payments.
  const TestKey alice(0x51), bob(0x52);
  ServerRequests r = co_await t.connect();
  const std::string txid = t.network_->send(alice.address, 3 * COIN);

  const std::vector<HistoryEntry> history = co_await r.get_history_for_scripthash(alice.scripthash);
  EXPECT_EQ(history.size(), 1u);
  if (!history.empty()) {
    EXPECT_EQ(history[0].txid, txid);
    // Height 0 marks a transaction still in the mempool, and its entry carries a fee.
    EXPECT_EQ(history[0].height, 0);
    EXPECT_GT(history[0].fee.value_or(0), 0);
  }
  // Expected values are named, not braced in place: g++ 12 cannot take a braced list in
  // an expression with a co_await.
  const ServerBalance all_unconfirmed{0, 3 * COIN};
  EXPECT_EQ(co_await r.get_balance_for_scripthash(alice.scripthash), all_unconfirmed);
  const std::string raw = co_await r.get_transaction(txid, 10s);
  const auto funding = std::make_shared<Transaction>(raw);
  EXPECT_EQ(funding->txid(), txid);
  // The index of the output paying Alice is found by script rather than assumed.
  const uint32_t out = regtest::test::output_to(*funding, alice.script);
  const std::vector<Unspent> in_mempool{{txid, out, 3 * COIN, 0}};
  EXPECT_EQ(co_await r.listunspent_for_scripthash(alice.scripthash), in_mempool);

  t.network_->mine(1);
  const int height = t.network_->height();
  // Once mined, the entry takes the block's height and drops its fee.
  const std::vector<HistoryEntry> confirmed_history{{txid, height, std::nullopt}};
  EXPECT_EQ(co_await r.get_history_for_scripthash(alice.scripthash), confirmed_history);
  const std::vector<Unspent> in_block{{txid, out, 3 * COIN, height}};
  EXPECT_EQ(co_await r.listunspent_for_scripthash(alice.scripthash), in_block);

  const MerkleProof proof = co_await r.get_merkle_for_transaction(txid, height);
  EXPECT_EQ(proof.block_height, height);
  const BlockHeader header = co_await r.get_block_header(height);
  // Folding the branch from the txid at its position must give the block's merkle root, tying the
  // proof to the header.
  EXPECT_EQ(regtest::test::fold_branch(txid, static_cast<size_t>(proof.pos), proof.merkle), header.merkle_root);
  const TxAtPosition with_branch = co_await r.get_txid_from_txpos(height, proof.pos, true);
  EXPECT_EQ(with_branch.txid, txid);
  EXPECT_EQ(with_branch.merkle, proof.merkle);
  const TxAtPosition bare = co_await r.get_txid_from_txpos(height, proof.pos, false);
  EXPECT_EQ(bare.txid, txid);
  // Asked without the branch, the reply holds only the txid.
  EXPECT_FALSE(bare.merkle);

  // Alice spends her confirmed coins in the mempool: 1 to Bob, change less the fee to herself.
  constexpr int64_t kFee = 10000;
  // Inputs total 3 coins. Outputs are 1 coin to Bob and 2 coins less kFee to Alice, so the fee is
  // exactly kFee.
  const Bytes spend = regtest::test::pay(alice, {{funding, out}}, {{bob.script, COIN}, {alice.script, 2 * COIN - kFee}});
  const json::Value ack = co_await r.broadcast_transaction_raw(bh2u(spend));
  const std::string spend_id = *Transaction(spend).txid();
  EXPECT_EQ(ack, json::Value(spend_id));
  // Honest servers report the spent confirmed coins as a negative unconfirmed amount.
  const ServerBalance spent_in_mempool{3 * COIN, -(COIN + kFee)};
  EXPECT_EQ(co_await r.get_balance_for_scripthash(alice.scripthash), spent_in_mempool);
  const std::vector<HistoryEntry> both{{txid, height, std::nullopt}, {spend_id, 0, kFee}};
  EXPECT_EQ(co_await r.get_history_for_scripthash(alice.scripthash), both);
  const FeeHistogram fees = co_await r.get_fee_histogram();
  // The spend waiting in the mempool gives the histogram at least one entry.
  EXPECT_FALSE(fees.empty());
}

TEST_F(ServerRequestsWithRegtest, APaymentFromMempoolToBlockAndSpentAgain) {
  run(aPaymentFromMempoolToBlockAndSpentAgain(*this));
}

using Call = std::function<asio::awaitable<void>(ServerRequests &)>;

asio::awaitable<void> faultsOfTheServerBecomeRequestCorrupted(ServerRequestsWithRegtest &t) {
  const TestKey carol(0x53);
  ServerRequests r = co_await t.connect();
  const std::string paid = t.network_->send(carol.address, COIN);  // stays in the mempool
  // Position 0 of a block holds its coinbase, so these are the coinbase txids of blocks 3 and 1,
  // which differ.
  const std::string third = (co_await r.get_txid_from_txpos(3, 0, false)).txid;
  const std::string first = (co_await r.get_txid_from_txpos(1, 0, false)).txid;

  // The faulty replies are a chunk one header short, a mempool history entry without its fee, and
  // a fee histogram with equal rates, showing rates must strictly decrease. The last is a
  // transaction other than the one asked for, named in the message beside the expected txid.
  const struct {
    const char *fault;
    Call call;
    std::string text;
  } cases[] = {
      {"short_chunk", [](ServerRequests &s) { return discard(s.get_block_headers(0, 50)); },
       "expected 50 headers but only got 49"},
      {"history_without_fee", [&](ServerRequests &s) { return discard(s.get_history_for_scripthash(carol.scripthash)); },
       "field \"fee\" missing from {\"tx_hash\":\"" + paid + "\",\"height\":0}"},
      {"equal_fee_rates", [](ServerRequests &s) { return discard(s.get_fee_histogram()); },
       "fees must be in decreasing order"},
      // Asked for the coinbase of block 3, the server sends that of block 1.
      {"wrong_transaction", [&](ServerRequests &s) { return discard(s.get_transaction(third)); },
       "received tx does not match expected txid " + third + " (" + first + ")"},
  };
  // Each row runs twice: honestly, then with its fault on, when it must throw RequestCorrupted
  // with the exact text. Faults are cleared before the next row so only one is ever on.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fault);
    co_await c.call(r);  // the honest answer passes
    t.fault(c.fault, true);
    try {
      co_await c.call(r);
      ADD_FAILURE() << "the faulty reply was taken";
    } catch (const RequestCorrupted &e) {
      EXPECT_EQ(e.what(), c.text);
    }
    t.network_->control("clear_faults", {0});
  }
}

TEST_F(ServerRequestsWithRegtest, FaultsOfTheServerBecomeRequestCorrupted) {
  run(faultsOfTheServerBecomeRequestCorrupted(*this));
}

asio::awaitable<void> errorRepliesAndSilenceReachTheCallerUnchanged(ServerRequestsWithRegtest &t) {
  ServerRequests r = co_await t.connect();
  // With the error fault the server answers the named method with the named error, and the
  // RPCError keeps its code and message text.
  t.fault("error", json::Object{{"method", "blockchain.estimatefee"}, {"code", "busy"}});
  try {
    co_await r.estimatefee(2);
    ADD_FAILURE() << "no error";
  } catch (const RPCError &e) {
    EXPECT_EQ(e.code(), regtest::RPC_SERVER_BUSY);
    EXPECT_EQ(e.message_text(), "server busy, try again later");
  }
  t.fault("error", json::Object{{"method", "server.banner"}, {"code", "method_not_found"}});
  try {
    co_await r.get_banner();
    ADD_FAILURE() << "no error";
  } catch (const RPCError &e) {
    EXPECT_EQ(e.code(), regtest::RPC_METHOD_NOT_FOUND);
    EXPECT_EQ(e.message_text(), "unknown method server.banner");
  }
  // With header replies stalled, the 200 ms limit given to this call ends it with RequestTimedOut;
  // the stall stays on until TearDown.
  t.fault("stall", json::Object{{"method", "blockchain.block.header"}, {"on", true}});
  try {
    co_await r.get_block_header(1, 200ms);
    ADD_FAILURE() << "no time-out";
  } catch (const RequestTimedOut &) {
  }
  co_await r.ping();  // the session goes on
}

TEST_F(ServerRequestsWithRegtest, ErrorRepliesAndSilenceReachTheCallerUnchanged) {
  run(errorRepliesAndSilenceReachTheCallerUnchanged(*this));
}

asio::awaitable<void> badArgumentsAreRefusedBeforeAnythingIsSent(ServerRequestsWithRegtest &t) {
  ServerRequests r = co_await t.connect();
  // A request sent now would fail as GracefulDisconnect, not as a refusal.
  r.session()->close("closed by the test");
  const std::string good(64, 'a');
  const std::string short_hash(63, 'a');
  const std::string not_hex = std::string(63, 'a') + "g";
  // Each row must throw invalid_argument with its text. A GracefulDisconnect instead would mean
  // the request reached the closed session before its arguments were checked. Txids and
  // scripthashes need 64 hex characters, heights must not be negative, and counts, positions and
  // fee targets must be non-negative integers.
  const struct {
    Call call;
    std::string text;
  } cases[] = {
      {[](ServerRequests &s) { return discard(s.get_transaction("abc")); }, "abc is not a txid"},
      {[&](ServerRequests &s) { return discard(s.get_transaction(not_hex)); }, not_hex + " is not a txid"},
      {[&](ServerRequests &s) { return discard(s.get_merkle_for_transaction(short_hash, 1)); },
       short_hash + " is not a txid"},
      {[&](ServerRequests &s) { return discard(s.get_merkle_for_transaction(good, -1)); }, "-1 is not a block height"},
      {[](ServerRequests &s) { return discard(s.get_block_header(-5)); }, "-5 is not a block height"},
      {[](ServerRequests &s) { return discard(s.get_block_headers(-1, 10)); }, "-1 is not a block height"},
      {[](ServerRequests &s) { return discard(s.get_block_headers(0, -3)); }, "-3 should be non-negative integer"},
      {[](ServerRequests &s) { return discard(s.get_txid_from_txpos(-2, 0, false)); }, "-2 is not a block height"},
      {[](ServerRequests &s) { return discard(s.get_txid_from_txpos(1, -2, true)); },
       "-2 should be non-negative integer"},
      {[](ServerRequests &s) { return discard(s.estimatefee(-2)); }, "-2 should be non-negative integer"},
      {[](ServerRequests &s) { return discard(s.get_history_for_scripthash("xyz")); }, "xyz is not a scripthash"},
      {[&](ServerRequests &s) { return discard(s.listunspent_for_scripthash(not_hex)); },
       not_hex + " is not a scripthash"},
      {[&](ServerRequests &s) { return discard(s.get_balance_for_scripthash(short_hash)); },
       short_hash + " is not a scripthash"},
  };
  for (const auto &c : cases) {
    try {
      co_await c.call(r);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::invalid_argument &e) {
      EXPECT_EQ(e.what(), c.text);
    } catch (const GracefulDisconnect &) {
      ADD_FAILURE() << "sent before refusing: " << c.text;
    }
  }
  // The same session refuses a good request for being closed: the refusals above came first.
  try {
    // A valid scripthash passes the checks and meets the closed session, so GracefulDisconnect
    // here shows the close took effect.
    co_await r.get_balance_for_scripthash(good);
    ADD_FAILURE() << "a closed session answered";
  } catch (const GracefulDisconnect &) {
  }
}

TEST_F(ServerRequestsWithRegtest, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  run(badArgumentsAreRefusedBeforeAnythingIsSent(*this));
}

}  // namespace
}  // namespace halvoren
