// Paying by name as a user would, through the real program: contacts, payment URIs,
// payment requests from files and from a merchant's server, DNSSEC-checked aliases, and
// requests signed with the wallet's own alias.
#include <gtest/gtest.h>

#include <ctime>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/daemon_cli.h"
#include "app/wallet_cli.h"
#include "core/foundations/address.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/decimal.h"
#include "core/wallet/payment_request.h"
#include "support/dns_test_server.h"
#include "support/http_test_server.h"
#include "support/test_certificates.h"
#include "support/test_files.h"

namespace halvoren {
namespace {

namespace fs = std::filesystem;

// Payees not in the wallet, made from constant 20-byte hashes when the program starts, before any
// test switches networks.
const std::string kShop = hash160_to_p2pkh(Bytes(20, 0x61));
const std::string kOther = hash160_to_p2pkh(Bytes(20, 0x62));

// address -> value_sats of each output of a serialized transaction.
std::map<std::string, int64_t> outputs_of(const json::Value &deserialized) {
  // Outputs to the same address add up through +=, so each map entry is the total paid there.
  std::map<std::string, int64_t> out;
  for (const json::Value &o : deserialized.at("outputs").as_array())
    out[o.at("address").as_string()] += o.at("value_sats").as_int();
  return out;
}

// Offline wallet with one unconfirmed 150000000-sat coin, for payee names resolved without the
// network.
class PayingByName : public testing::WalletCli {
 protected:
  void SetUp() override {
    create_wallet();
    ASSERT_EQ(run_text({"addtransaction", funding_tx(first_address(), 150000000)}).size(), 64u);
  }
  std::map<std::string, int64_t> paid_by(const std::vector<std::string> &args) {
    // The pay command's output is deserialized and reduced to address -> sats.
    return outputs_of(run_json({"deserialize", run_text(args)}));
  }
  std::string error_of(const std::vector<std::string> &args) {
    const testing::RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    // Only the last character, the newline, is dropped, so expected texts are written without it;
    // an empty error stays empty.
    return r.err.empty() ? r.err : r.err.substr(0, r.err.size() - 1);
  }
};

TEST_F(PayingByName, ContactsCommandsAndPayingAContact) {
  const fs::path file = data_dir() / "contacts.json";
  // Two entries are written but importcontacts reports 1: the one keyed "Old", which is no
  // address, is not among the contacts listed after.
  testing::put(file, R"({"contacts": {")" + kShop + R"(": ["address", "Corner Shop"], "Old": ["address", "x"]}})");
  EXPECT_EQ(run_text({"importcontacts", file.string()}), "1");
  const json::Value book = json::parse(R"({")" + kShop + R"(": ["address", "Corner Shop"]})");
  EXPECT_EQ(run_json({"listcontacts"}), book);
  // Searching by eight characters from inside the address finds the contact.
  EXPECT_EQ(run_json({"searchcontacts", kShop.substr(3, 8)}), book);
  EXPECT_EQ(run_json({"getalias", "Corner Shop"}),
            json::parse(R"({"address": ")" + kShop + R"(", "name": "Corner Shop", "type": "contact"})"));
  // An unknown name gets the same text as a bad address.
  EXPECT_EQ(error_of({"getalias", "Nobody"}), "Invalid Zuno address or alias: 'Nobody'");

  // A contact's name pays its address: 0.5 is 50000000 sats.
  EXPECT_EQ(paid_by({"payto", "Corner Shop", "0.5", "-f", "0.001"}).at(kShop), 50000000);
  const std::map<std::string, int64_t> many =
      paid_by({"paytomany", R"([["Corner Shop", 0.1], [")" + kOther + R"(", "0.2"]])", "-f", "0.001"});
  EXPECT_EQ(many.at(kShop), 10000000);
  EXPECT_EQ(many.at(kOther), 20000000);
  // An alias needs DNS, which offline commands do not use.
  EXPECT_EQ(error_of({"payto", "alice@example.org", "0.5", "-f", "0.001"}),
            "Invalid Zuno address or alias: 'alice@example.org'");

  const fs::path exported = data_dir() / "exported.json";
  EXPECT_EQ(run_text({"exportcontacts", exported.string()}), "true");
  // The export holds exactly what listcontacts shows.
  EXPECT_EQ(json::parse(testing::slurp(exported)), book);
}

TEST_F(PayingByName, PayingAPaymentUri) {
  // The amount given must equal the URI's amount=0.25, which is 25000000 sats.
  EXPECT_EQ(paid_by({"payto", "zuno:" + kShop + "?amount=0.25&message=tea", "0.25", "-f", "0.001"}).at(kShop),
            25000000);
  struct Case {
    std::string uri, amount, error;
  };
  // Each URI is refused before anything is built. "!" is refused like any amount that is not the
  // URI's, a repeated key is an error, an amount below one sat fails to parse, and a request URL
  // needs the daemon.
  const std::vector<Case> cases = {
      {"zuno:" + kShop + "?amount=0.25", "0.3", "The amount does not match the payment URI, which asks for 0.25 ZUNO"},
      {"zuno:" + kShop + "?amount=0.25", "!", "The amount does not match the payment URI, which asks for 0.25 ZUNO"},
      {"zuno:" + kShop + "?amount=1&amount=2", "1", "Duplicate Key: amount"},
      {"zuno:" + kShop + "?amount=0.000000001", "0", "failed to parse 'amount' field: amount must be more than 0"},
      {"zuno:nothere", "1", "Invalid Zuno address: nothere"},
      {"pay:?r=https://shop.example/r", "1",
       "Fetching a payment request needs the network: run this command through the daemon"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(error_of({"payto", c.uri, c.amount, "-f", "0.001"}), c.error);
  }
}

TEST_F(PayingByName, PayingARequestStoredInAFile) {
  json::Object record;
  record.set("address", kShop);
  // 12345678 sats is the 0.12345678 that must be given on the command line.
  record.set("amount_sat", 12345678);
  record.set("message", "box of tea");
  record.set("time", static_cast<int64_t>(std::time(nullptr)));
  record.set("exp", 3600);
  const fs::path file = data_dir() / "request.bin";
  const Bytes raw = make_unsigned_request(json::Value(record));
  testing::put(file, std::string(raw.begin(), raw.end()));
  const std::string uri = "pay:?r=file://" + file.string();
  EXPECT_EQ(paid_by({"payto", uri, "0.12345678", "-f", "0.001"}).at(kShop), 12345678);
  EXPECT_EQ(error_of({"payto", uri, "0.1", "-f", "0.001"}),
            "The amount does not match the payment request, which asks for 0.12345678 ZUNO");
  // /dev/zero is not a request file and gets its own error.
  EXPECT_EQ(error_of({"payto", "pay:?r=file:///dev/zero", "0.1", "-f", "0.001"}),
            "payment URL not pointing to a valid file");
}

// Through the daemon on the test network, with a DNS server for aliases and a merchant's
// HTTP server.
class PayingOnline : public DaemonCli {
 protected:
  // Switches the chain parameters to the test network for its lifetime and back to mainnet after,
  // so addresses made inside it are encoded for the daemon's network.
  struct RegtestScope {
    RegtestScope() { set_regtest(); }
    ~RegtestScope() { set_mainnet(); }
  };

  void SetUp() override {
    DaemonCli::SetUp();
    ASSERT_EQ(run({"-o", "create"}).exit_code, 0);
    address_ = line(run({"-o", "getunusedaddress"}));
    // The certificates are shop.example's and a root. The chain file holds both, leaf first, while
    // only the root goes into trusted.pem, the ca_bundle the daemon checks requests against.
    const std::vector<testing::TestCertificate> certificates = testing::make_test_certificates(
        dir_.path(), {{.common_name = "shop.example", .ca = false}, {.common_name = "Halvoren Test Root"}});
    key_ = certificates.at(0).pkcs8_key;
    chain_ = dir_.path() / "shop-chain.pem";
    testing::put(chain_, certificates.at(0).pem + certificates.at(1).pem);
    testing::put(dir_.path() / "trusted.pem", certificates.at(1).pem);
    {
      boost::asio::io_context io;
      // Binding port 0 lets the system pick a free port. The acceptor closes at the end of the
      // block, so the daemon's pay server can bind that port.
      boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
      pay_port_ = probe.local_endpoint().port();
    }
    // Configuration is written offline (-o) before the daemon starts. It points the daemon at the
    // test DNS server, with that server's root as trust anchor, and sets the pay server port and
    // the certificate bundle.
    for (const auto &[key, value] : std::vector<std::pair<std::string, std::string>>{
             {"payserver_address", "127.0.0.1:" + std::to_string(pay_port_)},
             {"dns_resolver", "127.0.0.1:" + std::to_string(dns_.port())},
             {"dnssec_trust_anchors", dns_.root_trust_anchor()},
             {"ca_bundle", (dir_.path() / "trusted.pem").string()}})
      ASSERT_EQ(run({"-o", "setconfig", key, value}).exit_code, 0);
    start_daemon();
    ASSERT_EQ(run({"load_wallet"}).out, "true\n");
    connected_info(110);
    // 3 coins are sent and mined in one block, then waited for until confirmed, so the tests spend
    // a confirmed coin.
    servers_->control("send", {address_, json::Value(Decimal(3))});
    servers_->control("mine", {1});
    const json::Value balance = run_json_until(
        {"getbalance"}, [](const json::Value &b) { return b.at("confirmed").as_string() == "3"; });
    ASSERT_EQ(balance.at("confirmed").as_string(), "3");
  }

  std::map<std::string, int64_t> paid_by(const std::vector<std::string> &args) {
    const testing::RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // An empty map makes the caller's .at() throw std::out_of_range, which fails the test.
    if (r.exit_code != 0) return {};
    // The first line of output is the serialized transaction.
    return outputs_of(run_json({"deserialize", line(r)}));
  }
  std::string error_of(const std::vector<std::string> &args) {
    const testing::RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    return r.err.empty() ? r.err : r.err.substr(0, r.err.size() - 1);
  }

  testing::DnsTestServer dns_;
  testing::HttpTestServer http_;
  std::string address_;
  fs::path key_, chain_;
  // Port of the daemon's own pay server, chosen in SetUp.
  uint16_t pay_port_ = 0;
};

TEST_F(PayingOnline, AliasesCheckedWithDnssec) {
  std::string shop, other;
  {
    // Built inside the scope, so encoded for the test network; mainnet is back once it ends.
    RegtestScope regtest;
    shop = hash160_to_p2pkh(Bytes(20, 0x71));
    other = hash160_to_p2pkh(Bytes(20, 0x72));
  }
  // TXT records in the oa1 form the alias lookup reads. Bob's signatures are broken, so DNSSEC
  // validation of that name fails while Alice's passes.
  dns_.add_txt("alice.example", {"oa1:zuno recipient_address=" + shop + "; recipient_name=Alice's Shop;"});
  dns_.add_txt("bob.example", {"oa1:zuno recipient_address=" + other + "; recipient_name=Bob;"});
  dns_.break_signatures("bob.example");

  EXPECT_EQ(run_json({"getalias", "alice@example"}),
            json::parse(R"({"address": ")" + shop +
                        R"(", "name": "Alice's Shop", "type": "openalias", "validated": true})"));
  EXPECT_EQ(paid_by({"payto", "alice@example", "0.5", "--fee", "0.0001"}).at(shop), 50000000);

  // A broken signature: shown as not validated, and not paid unless the user insists.
  EXPECT_EQ(run_json({"getalias", "bob@example"}).at("validated"), json::Value(false));
  EXPECT_EQ(error_of({"payto", "bob@example", "0.5", "--fee", "0.0001"}), "cannot verify alias: 'bob@example'");
  // --nocheck pays the address from the unvalidated record all the same.
  EXPECT_EQ(paid_by({"payto", "bob@example", "0.5", "--fee", "0.0001", "--nocheck"}).at(other), 50000000);
  // With no record at all, the name is an invalid alias, not an unvalidated one.
  EXPECT_EQ(error_of({"getalias", "carol@example"}), "Invalid Zuno address or alias: 'carol@example'");
}

TEST_F(PayingOnline, MerchantRequestFetchedAndChecked) {
  Bytes raw, expired;
  std::string shop;
  {
    RegtestScope regtest;
    shop = hash160_to_p2pkh(Bytes(20, 0x73));
    json::Object record;
    record.set("address", shop);
    record.set("amount_sat", 20000000);
    record.set("message", "garden chair");
    record.set("time", static_cast<int64_t>(std::time(nullptr)));
    record.set("exp", 3600);
    // Signed with the shop key and chain from SetUp, which trusted.pem lets the daemon check.
    raw = make_request(json::Value(record), key_, chain_);
    // Dated two hours back with exp 3600, so it has already run out when it is fetched.
    record.set("time", static_cast<int64_t>(std::time(nullptr)) - 7200);
    expired = make_request(json::Value(record), key_, chain_);
  }
  const std::string type(PAYMENT_REQUEST_MEDIA_TYPE);
  http_.route("/chair", testing::HttpTestReply{200, type, std::string(raw.begin(), raw.end())});
  http_.route("/old", testing::HttpTestReply{200, type, std::string(expired.begin(), expired.end())});
  Bytes tampered = raw;
  // One bit flipped at byte 20 is enough to break the request; only that some error is given is
  // checked.
  tampered[20] ^= 1;
  http_.route("/tampered", testing::HttpTestReply{200, type, std::string(tampered.begin(), tampered.end())});

  EXPECT_EQ(paid_by({"payto", "pay:?r=" + http_.url("/chair"), "0.2", "--fee", "0.0001"}).at(shop), 20000000);
  // Only the /chair fetch has reached the merchant server so far.
  EXPECT_EQ(http_.requests().size(), 1u);
  EXPECT_EQ(error_of({"payto", "pay:?r=" + http_.url("/old"), "0.2", "--fee", "0.0001"}),
            "The payment request has expired");
  EXPECT_NE(error_of({"payto", "pay:?r=" + http_.url("/tampered"), "0.2", "--fee", "0.0001"}), "");
  // An unrouted path answers 404, which is reported with the URL and the status.
  EXPECT_EQ(error_of({"payto", "pay:?r=" + http_.url("/missing"), "0.2", "--fee", "0.0001"}),
            "Error while contacting payment URL: " + http_.url("/missing") +
                ".\nThe server answered with an error.\nGot HTTP status code 404.");
}

TEST_F(PayingOnline, RequestSignedWithTheWalletsAlias) {
  dns_.add_txt("me.example", {"oa1:zuno recipient_address=" + address_ + "; recipient_name=Me;"});
  // Signing is refused while no alias is set in the configuration.
  EXPECT_EQ(error_of({"signrequest", address_}), "No alias in your configuration");
  ASSERT_EQ(run({"setconfig", "alias", "me@example"}).exit_code, 0);
  const json::Value request = run_json({"add_request", "0.3", "--memo", "lesson"});
  // A request is identified by its address, used as the key for signing and in the pay server's
  // path.
  const std::string key = request.at("address").as_string();
  const json::Value signed_request = run_json({"signrequest", key});
  const std::string uri = signed_request.at("URI").as_string();
  // The alias travels in the URI with @ encoded as %40, next to the signature.
  EXPECT_NE(uri.find("name=me%40example"), std::string::npos) << uri;
  EXPECT_NE(uri.find("&sig="), std::string::npos) << uri;

  // The URI carries the signed request: its signature is checked through the alias.
  EXPECT_EQ(paid_by({"payto", uri, "0.3", "--fee", "0.0001"}).at(key), 30000000);
  // The pay server serves the signed request; paying it checks the alias's signature.
  const std::string served = "http://127.0.0.1:" + std::to_string(pay_port_) + "/bip70/" + key + ".bip70";
  EXPECT_EQ(paid_by({"payto", "pay:?r=" + served, "0.3", "--fee", "0.0001"}).at(key), 30000000);
  std::string altered = uri;
  // The 10 characters of "amount=0.3" are swapped for "amount=0.4", changing signed content, so
  // the signature no longer verifies even when the new amount is given.
  altered.replace(altered.find("amount=0.3"), 10, "amount=0.4");
  EXPECT_EQ(error_of({"payto", altered, "0.4", "--fee", "0.0001"}), "verify failed");
}

}  // namespace
}  // namespace halvoren
