/*
 * Drives a two-server regtest network through its JSON-line protocol and checks each area the
 * servers offer: version exchange over TCP and certificate-pinned TLS, header chunks and tip
 * notifications, script-hash histories with merkle proofs, broadcast refusals, the history limit,
 * malformed input, fault switches, divergence and reorganisation, and the token-guarded control
 * port. SetUp builds a fresh network for every test and keeps the state snapshot read right after
 * start, which supplies ports, the certificate fingerprint and the control token. Clients from
 * connect() have already done the version exchange. notification() skips unrelated messages until
 * the wanted method arrives.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/foundations/decimal.h"
#include "regtest/control_client.h"
#include "regtest/index_server.h"
#include "regtest/network.h"
#include "regtest_fixtures.h"
#include "support/json_line_client.h"

namespace halvoren::regtest {
namespace {

using namespace halvoren::regtest::test;
using halvoren::testing::JsonLineClient;
using namespace std::chrono_literals;

class RegtestServers : public ::testing::Test {
 protected:
  // Runs once for the whole suite, before the first SetUp builds a network.
  static void SetUpTestSuite() { chain_test::load_x11(); }
  void SetUp() override {
    NetworkOptions o;
    o.servers = 2;
    // The assertions depend on this: the tip starts at height 101, so the first block mined in a
    // test is 102 and the second is 103.
    o.initial_blocks = 101;
    network_ = std::make_unique<RegtestNetwork>(o);
    network_->start();
    // A snapshot only: it does not follow later control calls, which is why the certificate test
    // reads network_->state() again after renewing.
    state_ = network_->state();
  }
  // Port of server i from the snapshot; i is 0 or 1 because SetUp asks for two servers.
  uint16_t tcp(int i) const { return static_cast<uint16_t>(state_.at("servers").at(static_cast<size_t>(i)).at("tcp_port").as_int()); }
  uint16_t ssl(int i) const { return static_cast<uint16_t>(state_.at("servers").at(static_cast<size_t>(i)).at("ssl_port").as_int()); }
  std::unique_ptr<JsonLineClient> connect(int i = 0) {
    auto c = std::make_unique<JsonLineClient>(tcp(i));
    // Every client handed out here has already agreed on version 1.4.2, so tests can call other
    // methods at once.
    c->result("server.version", {"test", "1.4.2"});
    return c;
  }
  // The next notification of `method`, skipping others.
  static json::Value notification(JsonLineClient &c, const std::string &method) {
    // Gives up after 20 unrelated messages, or as soon as no message arrives within 10 s.
    for (int i = 0; i < 20; ++i) {
      auto m = c.next_message(10s);
      if (!m) break;
      if (m->find("method") && m->at("method").as_string() == method) return m->at("params");
    }
    // A non-fatal failure: the test goes on with a default Value, and its later checks on it fail
    // on their own.
    ADD_FAILURE() << "no " << method << " notification";
    return json::Value();
  }

  std::unique_ptr<RegtestNetwork> network_;
  json::Value state_;
  // Two separate keys, so payments between them and a key swapped into the other's identity can be
  // built.
  TestKey alice_{0x41}, bob_{0x42};
};

TEST_F(RegtestServers, SpeaksTheProtocolOverTcpAndPinnedTls) {
  JsonLineClient plain(tcp(0));
  const json::Value version = plain.result("server.version", {"halvoren-test/1", "1.4.2"});
  ASSERT_EQ(version.size(), 2u);
  EXPECT_EQ(version.at(1).as_string(), "1.4.2");
  EXPECT_TRUE(plain.result("server.ping").is_null());
  EXPECT_TRUE(plain.result("server.banner").is_string());
  EXPECT_EQ(plain.result("server.donation_address").as_string(), network_->faucet_address());
  EXPECT_EQ(plain.result("blockchain.relayfee").as_decimal(), Decimal(1, -5));
  EXPECT_EQ(plain.result("blockchain.estimatefee", {2}).as_decimal(), Decimal(4, -5));
  EXPECT_EQ(plain.result("blockchain.estimatefee", {25}).as_decimal(), Decimal(1, -5));
  const json::Value peers = plain.result("server.peers.subscribe");
  // Only one entry, because the network has just one server besides this one.
  ASSERT_EQ(peers.size(), 1u);  // the other server
  // The third field of the peer entry holds its features; the second of those must be "t" followed
  // by server 1's TCP port.
  EXPECT_EQ(peers.at(0).at(2).at(1).as_string(), "t" + std::to_string(tcp(1)));

  // Pinned to the fingerprint from the snapshot; the client accepts only that certificate.
  JsonLineClient tls(ssl(0), state_.at("certificate_sha256").as_string());
  EXPECT_EQ(tls.result("server.version", {"x", "1.4.2"}).at(1).as_string(), "1.4.2");
  // A fingerprint that does not match the served certificate makes the constructor throw, before
  // any request is sent.
  EXPECT_THROW(JsonLineClient(ssl(0), std::string(64, '0')), std::runtime_error);
}

TEST_F(RegtestServers, ANewCertificateIsShownToNewConnections) {
  const std::string old_fingerprint = state_.at("certificate_sha256").as_string();
  JsonLineClient before(ssl(0), old_fingerprint);
  // The control call returns the fingerprint of the certificate now in use.
  const std::string expired = network_->control("new_certificate", {true}).as_string();
  EXPECT_NE(expired, old_fingerprint);
  // The new certificate is in use on server 1 as well, not only on server 0.
  EXPECT_EQ(JsonLineClient(ssl(1), expired).result("server.version", {"x", "1.4.2"}).at(1).as_string(), "1.4.2");
  // New connections to server 0 no longer show the old certificate, so the old pin fails.
  EXPECT_THROW(JsonLineClient(ssl(0), old_fingerprint), std::runtime_error);
  EXPECT_TRUE(before.result("server.ping").is_null());  // a session already open keeps going
  // The live state reports the new fingerprint, while state_ still holds the old one.
  EXPECT_EQ(network_->state().at("certificate_sha256").as_string(), expired);
}

TEST_F(RegtestServers, HeadersInChunksAndATipNotificationPerBlock) {
  auto c = connect();
  const json::Value tip = c->result("blockchain.headers.subscribe");
  EXPECT_EQ(tip.at("height").as_int(), 101);
  // The subscription's hex must equal the header fetched by height, so both describe the same tip.
  EXPECT_EQ(tip.at("hex"), c->result("blockchain.block.header", {101}));

  const json::Value chunk = c->result("blockchain.block.headers", {0, 2016});
  // Heights 0 through 101 are 102 headers, fewer than the 2016 asked for.
  EXPECT_EQ(chunk.at("count").as_int(), 102);  // clipped at the tip
  EXPECT_EQ(chunk.at("max").as_int(), 2016);
  // Each header is 160 hex characters, so the length is exactly 102 headers' worth.
  EXPECT_EQ(chunk.at("hex").as_string().size(), 102u * 160);
  // The first 160 characters are the header at height 0, so they must hash to the genesis hash.
  EXPECT_EQ(hash_raw_header(chunk.at("hex").as_string().substr(0, 160)), BitcoinRegtest().GENESIS);
  // A start above the tip gives an empty chunk rather than an error.
  EXPECT_EQ(c->result("blockchain.block.headers", {500, 10}).at("count").as_int(), 0);

  network_->mine(2);
  // Two blocks give two notifications, in height order, with none merged or skipped.
  for (int expected : {102, 103}) {
    const json::Value params = notification(*c, "blockchain.headers.subscribe");
    EXPECT_EQ(params.at(0).at("height").as_int(), expected);
  }
  // The other server follows the same chain.
  EXPECT_EQ(connect(1)->result("blockchain.headers.subscribe").at("height").as_int(), 103);
}

TEST_F(RegtestServers, ScriptHashesGetHistoriesStatusesProofsAndNotifications) {
  auto c = connect();
  // A script hash with no history subscribes with a null status.
  EXPECT_TRUE(c->result("blockchain.scripthash.subscribe", {alice_.scripthash}).is_null());
  const std::string txid = network_->send(alice_.address, 3 * COIN);
  json::Value note = notification(*c, "blockchain.scripthash.subscribe");
  EXPECT_EQ(note.at(0).as_string(), alice_.scripthash);
  // Height 0 marks a transaction still in the mempool; the status must match that single entry.
  EXPECT_EQ(note.at(1).as_string(), status_of({{txid, 0}}));
  json::Value history = c->result("blockchain.scripthash.get_history", {alice_.scripthash});
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history.at(0).at("tx_hash").as_string(), txid);
  EXPECT_EQ(history.at(0).at("height").as_int(), 0);
  EXPECT_GT(history.at(0).at("fee").as_int(), 0);
  // Unconfirmed, so the whole 3 coins count in the unconfirmed balance.
  EXPECT_EQ(c->result("blockchain.scripthash.get_balance", {alice_.scripthash}).at("unconfirmed").as_int(), 3 * COIN);

  // Confirms the payment at height 102, which changes the status and brings a second notification.
  network_->mine(1);
  note = notification(*c, "blockchain.scripthash.subscribe");
  EXPECT_EQ(note.at(1).as_string(), status_of({{txid, 102}}));
  const json::Value proof = c->result("blockchain.transaction.get_merkle", {txid, 102});
  EXPECT_EQ(proof.at("block_height").as_int(), 102);
  std::vector<std::string> branch;
  for (const json::Value &h : proof.at("merkle").as_array()) branch.push_back(h.as_string());
  const std::string header = c->result("blockchain.block.header", {102}).as_string();
  // Folding the branch from the txid at its position must give the merkle root stored in block
  // 102's header.
  EXPECT_EQ(fold_branch(txid, static_cast<size_t>(proof.at("pos").as_int()), branch),
            deserialize_header(bfh(header), 102).merkle_root);
  // The reverse lookup: block 102 at that position names the same transaction.
  EXPECT_EQ(c->result("blockchain.transaction.id_from_pos", {102, proof.at("pos")}).as_string(), txid);
  // With the third argument true, the reply carries the same branch as get_merkle.
  const json::Value with_proof = c->result("blockchain.transaction.id_from_pos", {102, proof.at("pos"), true});
  EXPECT_EQ(with_proof.at("merkle"), proof.at("merkle"));
  const Transaction raw(c->result("blockchain.transaction.get", {txid}).as_string());
  EXPECT_EQ(raw.txid(), txid);
  const json::Value unspent = c->result("blockchain.scripthash.listunspent", {alice_.scripthash});
  ASSERT_EQ(unspent.size(), 1u);
  EXPECT_EQ(unspent.at(0).at("value").as_int(), 3 * COIN);
  EXPECT_EQ(unspent.at(0).at("height").as_int(), 102);
  EXPECT_EQ(c->result("blockchain.scripthash.unsubscribe", {alice_.scripthash}).as_bool(), true);

  // Not at that height, unknown transactions: errors, not silence.
  EXPECT_TRUE(c->request("blockchain.transaction.get_merkle", {txid, 101}).contains("error"));
  // No transaction with this id exists, so the server must answer with an error.
  EXPECT_TRUE(c->request("blockchain.transaction.get", {std::string(64, 'a')}).contains("error"));
}

TEST_F(RegtestServers, BroadcastAcceptsPaymentsAndPassesOnTheNodesRefusals) {
  auto c = connect();
  const std::string funding = network_->send(alice_.address, 5 * COIN);
  const Transaction funding_tx(c->result("blockchain.transaction.get", {funding}).as_string());
  auto shared = std::make_shared<Transaction>(funding_tx);
  // Index of the funding output that pays alice's script; every transaction below spends it.
  const uint32_t out = output_to(*shared, alice_.script);
  // Leaves a fee of 1000 out of the 5 coins.
  const Bytes good = pay(alice_, {{shared, out}}, {{bob_.script, 5 * COIN - 1000}});
  // Spends the same output as good, with a different payee and fee.
  const Bytes conflicting = pay(alice_, {{shared, out}}, {{alice_.script, 5 * COIN - 2000}});
  // Alice's address and script with bob's secret, so the signature cannot satisfy alice's script.
  TestKey impostor = alice_;
  impostor.secret = bob_.secret;
  const Bytes forged = pay(impostor, {{shared, out}}, {{bob_.script, 5 * COIN - 1000}});
  // Leaves a fee of only 5, which the node refuses as below the minimum relay fee.
  const Bytes stingy = pay(alice_, {{shared, out}}, {{bob_.script, 5 * COIN - 5}});

  // The node's refusal message, or "accepted" when the reply carries no error.
  auto error_of = [&](const Bytes &raw) {
    const json::Value reply = c->request("blockchain.transaction.broadcast", {bh2u(raw)});
    return reply.contains("error") ? reply.at("error").at("message").as_string() : std::string("accepted");
  };
  // Forged and stingy go first, while nothing else spends the output, so each is refused for its
  // own fault; conflicting is sent only after good is in the mempool, which is what makes it a
  // conflict.
  EXPECT_NE(error_of(forged).find("mandatory-script-verify-flag-failed"), std::string::npos);
  EXPECT_NE(error_of(stingy).find("min relay fee not met"), std::string::npos);
  EXPECT_EQ(c->result("blockchain.transaction.broadcast", {bh2u(good)}).as_string(), *Transaction(good).txid());
  EXPECT_NE(error_of(conflicting).find("txn-mempool-conflict"), std::string::npos);
  EXPECT_NE(error_of(Bytes{0xde, 0xad}).find("TX decode failed"), std::string::npos);
  EXPECT_TRUE(c->request("blockchain.transaction.broadcast", {"not hex"}).contains("error"));
  // Good is in bob's history as soon as it is accepted.
  EXPECT_EQ(c->result("blockchain.scripthash.get_history", {bob_.scripthash}).size(), 1u);
}

TEST_F(RegtestServers, AHistoryLongerThanAnyWalletsIsRefused) {
  // Exactly MAX_HISTORY_ITEMS blocks paying alice give a history at the limit, which is still
  // served.
  network_->mine(static_cast<int>(MAX_HISTORY_ITEMS), alice_.address);
  auto c = connect();
  EXPECT_EQ(c->result("blockchain.scripthash.get_history", {alice_.scripthash}).size(), MAX_HISTORY_ITEMS);
  // One more block takes the history past the limit.
  network_->mine(1, alice_.address);
  // Each of the three methods refuses with the same message rather than a truncated list.
  for (const char *method : {"blockchain.scripthash.subscribe", "blockchain.scripthash.get_history",
                             "blockchain.scripthash.listunspent"}) {
    const json::Value reply = c->request(method, {alice_.scripthash});
    ASSERT_TRUE(reply.contains("error")) << method;
    EXPECT_EQ(reply.at("error").at("message").as_string(), "history too large");
  }
}

TEST_F(RegtestServers, BadInputGetsErrorsAndOtherClientsAreStillServed) {
  auto c = connect();
  auto other = connect();
  // Sent raw, without an id, so the reply is read as a line instead of through request().
  c->send_raw("this is not json\n");
  json::Value reply = json::parse(*c->read_line());
  EXPECT_EQ(reply.at("error").at("code").as_int(), RPC_PARSE_ERROR);
  EXPECT_EQ(c->request("no.such.method").at("error").at("code").as_int(), RPC_METHOD_NOT_FOUND);
  EXPECT_EQ(c->request("blockchain.block.header", {"ten"}).at("error").at("code").as_int(), RPC_INVALID_PARAMS);
  // Well-formed but out of range: a negative height, and a height far above the tip.
  EXPECT_EQ(c->request("blockchain.block.header", {-1}).at("error").at("code").as_int(), RPC_BAD_REQUEST);
  EXPECT_EQ(c->request("blockchain.block.header", {99999}).at("error").at("code").as_int(), RPC_BAD_REQUEST);
  EXPECT_EQ(c->request("blockchain.scripthash.get_history", {"abc"}).at("error").at("code").as_int(), RPC_BAD_REQUEST);
  // One parameter too many gives invalid params, unlike the bad values above.
  EXPECT_EQ(c->request("blockchain.block.headers", {0, 1, 2, 3}).at("error").at("code").as_int(), RPC_INVALID_PARAMS);
  // A batch gets one reply per request.
  c->send_raw(R"([{"jsonrpc":"2.0","id":7,"method":"server.ping"},{"jsonrpc":"2.0","id":8,"method":"nope"}])" "\n");
  reply = json::parse(*c->read_line());
  ASSERT_TRUE(reply.is_array());
  EXPECT_EQ(reply.size(), 2u);
  // The session still works after the errors and the batch.
  EXPECT_TRUE(c->result("server.ping").is_null());

  // A line over the limit ends that session only; one that leaves mid-request changes nothing.
  auto flooder = connect();
  // No newline at all: the line passes MAX_REQUEST_LINE before it ends, and the server closes that
  // session.
  flooder->send_raw(std::string(MAX_REQUEST_LINE + 10, 'x'));
  EXPECT_TRUE(flooder->closed_within(10s));
  {
    auto leaver = connect();
    // An unfinished request; the client is destroyed at the end of this block with it still
    // pending.
    leaver->send_raw(R"({"jsonrpc":"2.0","id":1,"method":"blockchain.block.hea)");
  }
  EXPECT_TRUE(other->result("server.ping").is_null());
  // The tip is unchanged at 101, and the other client is still answered.
  EXPECT_EQ(other->result("blockchain.headers.subscribe").at("height").as_int(), 101);
}

TEST_F(RegtestServers, FaultSwitchesMakeAServerMisbehave) {
  // Every fault goes to server 0 only; value defaults to true for switches that need no argument.
  auto fault = [&](const std::string &name, json::Value value = true) {
    network_->control("fault", {0, name, std::move(value)});
  };
  const std::string txid = network_->send(alice_.address, COIN);
  network_->mine(1);
  // Leaves one unconfirmed transaction in the mempool, while txid is confirmed at height 102.
  network_->send(bob_.address, COIN);  // one mempool transaction for the fee histogram

  fault("protocol_version", "1.2");
  // A new connection is told 1.2 even though it asked for 1.4.2.
  EXPECT_EQ(JsonLineClient(tcp(0)).result("server.version", {"x", "1.4.2"}).at(1).as_string(), "1.2");
  auto c = connect();
  fault("short_chunk");
  // Asked for 50 headers, the faulty server sends one fewer.
  EXPECT_EQ(c->result("blockchain.block.headers", {0, 50}).at("count").as_int(), 49);
  fault("history_without_fee");
  // Bob's history holds the mempool transaction, whose entry now lacks its fee.
  EXPECT_FALSE(c->result("blockchain.scripthash.get_history", {bob_.scripthash}).at(0).contains("fee"));
  fault("equal_fee_rates");
  const json::Value histogram = c->result("mempool.get_fee_histogram");
  ASSERT_GE(histogram.size(), 2u);
  // The last two histogram entries show the same fee rate.
  EXPECT_EQ(histogram.at(histogram.size() - 1).at(0), histogram.at(histogram.size() - 2).at(0));
  fault("wrong_transaction");
  // The server returns a transaction whose id is not the one asked for.
  EXPECT_NE(Transaction(c->result("blockchain.transaction.get", {txid}).as_string()).txid(), txid);
  fault("bad_merkle");
  const json::Value proof = c->result("blockchain.transaction.get_merkle", {txid, 102});
  std::vector<std::string> branch;
  for (const json::Value &h : proof.at("merkle").as_array()) branch.push_back(h.as_string());
  // The faulty branch no longer folds to the merkle root in block 102's header.
  EXPECT_NE(fold_branch(txid, static_cast<size_t>(proof.at("pos").as_int()), branch),
            deserialize_header(bfh(c->result("blockchain.block.header", {102}).as_string()), 102).merkle_root);
  fault("no_fee_estimates");
  // Without estimates the server answers -1.
  EXPECT_EQ(c->result("blockchain.estimatefee", {2}).as_int(), -1);
  // The code is given by name and maps to the matching RPC error code.
  fault("error", json::Object{{"method", "blockchain.relayfee"}, {"code", "busy"}});
  EXPECT_EQ(c->request("blockchain.relayfee").at("error").at("code").as_int(), RPC_SERVER_BUSY);
  fault("error", json::Object{{"method", "server.banner"}, {"code", "method_not_found"}});
  EXPECT_EQ(c->request("server.banner").at("error").at("code").as_int(), RPC_METHOD_NOT_FOUND);
  // Every reply is padded to at least 2,000,000 bytes; the next call switches this off again.
  fault("overlong_reply", 2000000);
  c->send(json::Object{{"jsonrpc", "2.0"}, {"id", 99}, {"method", "server.ping"}});
  EXPECT_GE(c->read_line()->size(), 2000000u);
  fault("overlong_reply", 0);
  fault("stall", json::Object{{"method", "server.ping"}, {"on", true}});
  c->send(json::Object{{"jsonrpc", "2.0"}, {"id", 100}, {"method", "server.ping"}});
  // The stalled method gets no reply within 300 ms; the switch is turned off right after.
  EXPECT_FALSE(c->read_line(300ms));
  fault("stall", json::Object{{"method", "server.ping"}, {"on", false}});

  fault("unsolicited_request");
  // A fresh connection made after the switch, so the server's request reaches it after the version
  // reply.
  JsonLineClient d(tcp(0));
  d.result("server.version", {"x", "1.4.2"});
  const auto request = d.next_message(10s);
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->contains("method"));
  EXPECT_TRUE(request->contains("id"));

  // An unknown fault name is refused with an error, not ignored.
  EXPECT_THROW(network_->control("fault", {0, "no_such_fault", true}), RpcError);
  network_->control("clear_faults", {0});
  // After clear_faults a new connection is told 1.4.2 again.
  EXPECT_EQ(JsonLineClient(tcp(0)).result("server.version", {"x", "1.4.2"}).at(1).as_string(), "1.4.2");
}

TEST_F(RegtestServers, ServersDivergeReorganiseAndJoinAgain) {
  auto c0 = connect(0);
  auto c1 = connect(1);
  // Subscribing first makes server 1 send tip notifications for the divergence below.
  c1->result("blockchain.headers.subscribe");
  // According to the checks below, server 1 then keeps the headers up to 98, differs from 99 on,
  // and reaches 103.
  network_->control("diverge", {1, 3, 5});
  const json::Value tip1 = notification(*c1, "blockchain.headers.subscribe");
  EXPECT_EQ(tip1.at(0).at("height").as_int(), 103);
  EXPECT_EQ(c1->result("blockchain.block.header", {98}), c0->result("blockchain.block.header", {98}));
  EXPECT_NE(c1->result("blockchain.block.header", {99}), c0->result("blockchain.block.header", {99}));
  // The third argument sends the block to server 0 only, so it goes to 102 while server 1 stays at
  // 103.
  network_->mine(1, std::nullopt, 0);
  EXPECT_EQ(network_->height(0), 102);
  EXPECT_EQ(network_->height(1), 103);

  // A reorganisation on the shared chain of server 0 takes a payment back to the mempool.
  c0->result("blockchain.scripthash.subscribe", {alice_.scripthash});
  network_->send(alice_.address, COIN);
  network_->mine(1);
  // After this reorganisation the confirmed payment is back in server 0's mempool at height 0.
  network_->control("reorg", {1, 2, "to_mempool"});
  EXPECT_EQ(c0->result("blockchain.scripthash.get_history", {alice_.scripthash}).at(0).at("height").as_int(), 0);
  network_->control("join", {1, 0});
  // After joining, server 1 serves server 0's tip.
  EXPECT_EQ(c1->result("blockchain.headers.subscribe").at("height").as_int(), network_->height(0));
}

TEST_F(RegtestServers, ControlClientsAuthenticateFirst) {
  const uint16_t port = static_cast<uint16_t>(state_.at("control_port").as_int());
  JsonLineClient c(port);
  // Any call before auth is refused.
  EXPECT_TRUE(c.request("info").contains("error"));
  EXPECT_TRUE(c.request("auth", {"wrong"}).contains("error"));
  // A wrong token gets an error and then the connection is closed.
  EXPECT_TRUE(c.closed_within(5s));
  const ControlClient good("127.0.0.1", port, state_.at("control_token").as_string());
  // Two blocks on top of 101 give height 103.
  EXPECT_EQ(good.call("mine", {2}).at("height").as_int(), 103);
  EXPECT_EQ(good.call("info").at("height").as_int(), 103);
  // Refused sends: a negative amount, an amount finer than eight decimal places, and an invalid
  // address.
  EXPECT_THROW(good.call("send", {alice_.address, "-1"}), RpcError);
  EXPECT_THROW(good.call("send", {alice_.address, "0.000000001"}), RpcError);
  EXPECT_THROW(good.call("send", {"not an address", "1"}), RpcError);
  // A client with the wrong token gets an RpcError on its first call.
  EXPECT_THROW(ControlClient("127.0.0.1", port, "nope").call("info"), RpcError);
}

}  // namespace
}  // namespace halvoren::regtest
