// Payment requests and invoices kept by the wallet: request statuses from the coins
// received, refusals, the exported form, and invoice paid detection by output script.
#include <gtest/gtest.h>

#include <ctime>

#include "core/foundations/errors.h"
#include "core/foundations/hash.h"
#include "db_upgrade_test_keys.h"
#include "support/test_files.h"
#include "wallet_test_support.h"

namespace halvoren::testing {
namespace {

// Wall-clock seconds, used to move request times into the past or the future.
int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// Requests are made at height 900, which each request records as its height.
class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    network_->height = 900;
    wallet_ = standard_wallet(standard_seed(60), config_);
    wallet_->start_network(network_);
    receiving_ = wallet_->get_receiving_addresses();
  }
  void TearDown() override { wallet_->stop(); }

  std::shared_ptr<TestConfig> config_ = std::make_shared<TestConfig>();
  std::shared_ptr<FakeNetwork> network_ = std::make_shared<FakeNetwork>();
  std::unique_ptr<Abstract_Wallet> wallet_;
  std::vector<std::string> receiving_;
};

TEST_F(Requests, StatusFromCoinsReceivedSinceTheRequest) {
  struct Delivery {
    int64_t value;
    int height;  // 0: unconfirmed
  };
  struct Case {
    std::string name;
    int64_t amount;
    bool expired;
    std::vector<Delivery> coins;
    // Worked confirmations with the chain at 1000: a coin at 950 gives 1000 − 950 + 1 = 51; for 60
    // at 990 and 40 at 950, the 950 coin is counted first and the 990 coin completes the amount,
    // giving 11.
    int status;
    std::optional<int64_t> confirmations;
  };
  // The request is made at height 900; the chain is then at 1000.
  const Case cases[] = {
      {"nothing received", 100, false, {}, PR_UNPAID, std::nullopt},
      {"one coin", 100, false, {{100, 950}}, PR_PAID, 51},
      {"most confirmed first, last needed counts", 100, false, {{60, 990}, {40, 950}}, PR_PAID, 11},
      {"more than needed stops early", 100, false, {{100, 950}, {100, 990}}, PR_PAID, 51},
      {"coin mined before the request", 100, false, {{100, 850}}, PR_UNPAID, std::nullopt},
      {"coin at the request's height", 100, false, {{100, 900}}, PR_PAID, 101},
      {"unconfirmed coin", 100, false, {{100, 0}}, PR_PAID, 0},
      {"short of the amount", 100, false, {{99, 950}}, PR_UNPAID, std::nullopt},
      {"short and past its expiry", 100, true, {{99, 950}}, PR_EXPIRED, std::nullopt},
      {"paid wins over expiry", 100, true, {{100, 950}}, PR_PAID, 51},
  };
  // A running tag keeps every funding transaction distinct across cases.
  int tag = 1;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case uses its own address, so coins from earlier cases never count toward later ones.
    const std::string address = receiving_.at(i);
    json::Value request = wallet_->make_payment_request(address, c.amount, "m", 3600);
    // A time 7200 seconds back is past the 3600-second expiry.
    if (c.expired) request.as_object().set("time", now() - 7200);
    // The chain moves to 1000 only after the request has recorded 900, and goes back to 900 at the
    // end of the loop.
    network_->height = 1000;
    for (const Delivery &d : c.coins) deliver(*wallet_, make_funding_tx({{address, d.value}}, tag++), d.height);
    const PaymentStatus status = wallet_->get_onchain_request_status(request);
    EXPECT_EQ(status.status, c.status);
    EXPECT_EQ(status.confirmations, c.confirmations);
    json::Value exported = wallet_->export_request(request);
    EXPECT_EQ(exported.at("status_str").as_string(), invoice_status_text(c.status));
    // The exported request carries "confirmations" only when the status has a count.
    EXPECT_EQ(exported.find("confirmations") != nullptr, c.confirmations.has_value());
    network_->height = 900;
  }
}

// Each refusal is a HalvorenError with exactly this text, and the refused request is not stored.
TEST_F(Requests, RefusedAddresses) {
  wallet_->db().add_fuzo_reserved(receiving_[1], json::Value(true));
  const std::pair<std::string, std::string> cases[] = {
      {"not an address", "Invalid Zuno address."},
      {test_address(7), "Address not in wallet."},
      {receiving_[1], "Address is reserved for Fuzo use."},
  };
  for (const auto &[address, refusal] : cases) {
    SCOPED_TRACE(address);
    try {
      wallet_->add_payment_request(wallet_->make_payment_request(address, 1, "m"));
      ADD_FAILURE() << "accepted";
    } catch (const HalvorenError &e) {
      EXPECT_EQ(std::string(e.what()), refusal);
    }
    EXPECT_FALSE(wallet_->get_request(address));
  }
}

// "later" is added first, but its time is 10 seconds ahead, so it sorts second.
TEST_F(Requests, StoredLabelledSortedAndRemoved) {
  json::Value later = wallet_->make_payment_request(receiving_[0], 5, "later");
  later.as_object().set("time", now() + 10);
  json::Value first = wallet_->make_payment_request(receiving_[1], 7, "first");
  wallet_->add_payment_request(later);
  wallet_->add_payment_request(first);
  EXPECT_EQ(wallet_->get_label(receiving_[0]), "later");
  // A new request gets a 10-character id and records the chain height of 900.
  EXPECT_EQ(first.at("id").as_string().size(), 10u);
  EXPECT_EQ(first.at("height").as_int(), 900);

  std::vector<json::Value> sorted = wallet_->get_sorted_requests();
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(sorted[0].at("message").as_string(), "first");
  EXPECT_EQ(sorted[1].at("message").as_string(), "later");

  EXPECT_EQ(wallet_->get_request_status(receiving_[0]).status, PR_UNPAID);
  // An unknown key gives PR_UNKNOWN and no formatted request rather than an error.
  EXPECT_EQ(wallet_->get_request_status("no such key").status, PR_UNKNOWN);
  EXPECT_EQ(wallet_->get_formatted_request(receiving_[0]), wallet_->export_request(later));
  EXPECT_FALSE(wallet_->get_formatted_request("no such key"));

  // Deleting returns true only when something was removed, so a second delete returns false.
  EXPECT_TRUE(wallet_->delete_request(receiving_[1]));
  EXPECT_FALSE(wallet_->delete_request(receiving_[1]));
  EXPECT_TRUE(wallet_->get_request(receiving_[0]));
  wallet_->clear_requests();
  EXPECT_TRUE(wallet_->get_sorted_requests().empty());
}

// The URI's message comes from the address label set after the request, percent-encoded: space
// becomes %20 and & becomes %26.
TEST_F(Requests, ExportedUriAndPayServerLinks) {
  json::Value request = wallet_->make_payment_request(receiving_[0], 150'000'000, "", 600);
  wallet_->add_payment_request(request);
  wallet_->set_label(receiving_[0], "rent & food");
  const std::string time = std::to_string(request.at("time").as_int());
  json::Value plain = wallet_->export_request(request);
  // 150,000,000 is written as amount=1.5, and exp is the 600-second expiry.
  EXPECT_EQ(plain.at("URI").as_string(),
            "zuno:" + receiving_[0] + "?amount=1.5&message=rent%20%26%20food&time=" + time + "&exp=600");
  EXPECT_EQ(plain.at("amount_BTC").as_string(), "1.5");
  EXPECT_EQ(plain.at("address").as_string(), receiving_[0]);
  // Without a configured pay server, no view link is exported.
  EXPECT_EQ(plain.find("view_url"), nullptr);

  config_->values["payserver_address"] = json::Value("pay.example:8080");
  json::Value served = wallet_->export_request(request);
  // Without a TLS key file, the link is http under /r with no bip70_url; setting a key file
  // switches it to https, uses payserver_root and adds the bip70 link.
  EXPECT_EQ(served.at("view_url").as_string(), "http://pay.example:8080/r/pay?id=" + receiving_[0]);
  EXPECT_EQ(served.find("bip70_url"), nullptr);

  config_->values["ssl_keyfile"] = json::Value("/keys/server.key");
  config_->values["payserver_root"] = json::Value("/shop");
  json::Value tls = wallet_->export_request(request);
  EXPECT_EQ(tls.at("view_url").as_string(), "https://pay.example:8080/shop/pay?id=" + receiving_[0]);
  EXPECT_EQ(tls.at("bip70_url").as_string(), "https://pay.example:8080/bip70/" + receiving_[0] + ".bip70");
}

// Reuses the Requests fixture, with helpers for outputs to foreign test addresses.
class Invoices : public Requests {
 protected:
  static PartialTxOutput pay(int address_tag, int64_t value, bool max = false) {
    auto out = PartialTxOutput::from_address_and_value(test_address(address_tag), value);
    out.spend_max = max;
    return out;
  }
  // A payment to `address_tag` in a transaction the wallet sees (it also pays the wallet).
  void pay_to(int address_tag, int64_t value, int height) {
    // Each payment also sends 1 to receiving address 0 so the wallet sees it, and tags from 100 up
    // keep these transactions apart from other funding transactions.
    deliver(*wallet_, make_funding_tx({{receiving_[0], 1}, {test_address(address_tag), value}}, 100 + tag_++), height);
  }
  int tag_ = 0;
};

// Worked: only 50 + 20 = 70 counts toward address 500, so 70 is paid, while 71 and 40 + 31 = 71
// are not; a spend-max output needs 1 and address 502 gets nothing.
TEST_F(Invoices, PaidCountsOnlyCoinsAboveTheInvoiceHeight) {
  // The invoices are made at height 900. 30 mined at 900 do not count; 50 mined at 901
  // and 20 unconfirmed do.
  network_->height = 900;
  struct Case {
    std::string name;
    PaymentOutputs outputs;
    bool paid;
  };
  const Case cases[] = {
      {"covered by the later coins", {pay(500, 70)}, true},
      {"needs the coin at the invoice height", {pay(500, 71)}, false},
      {"two outputs to one script add up", {pay(500, 40), pay(500, 31)}, false},
      {"two scripts each covered", {pay(500, 50), pay(501, 5)}, true},
      {"spend everything counts as 1 miv", {pay(500, 0, true)}, true},
      {"a script that received nothing", {pay(502, 0, true)}, false},
      {"one script covered, the other not", {pay(500, 1), pay(502, 0, true)}, false},
  };
  std::vector<json::Value> invoices;
  // Every invoice is created at height 900, before any payment arrives.
  for (const Case &c : cases) invoices.push_back(wallet_->create_invoice(c.outputs, c.name));
  network_->height = 1000;
  pay_to(500, 30, 900);
  pay_to(500, 50, 901);
  pay_to(500, 20, 0);
  pay_to(501, 5, 950);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(wallet_->is_onchain_invoice_paid(invoices[i]).first, cases[i].paid);
    EXPECT_EQ(wallet_->get_invoice_status(invoices[i]), cases[i].paid ? PR_PAID : PR_UNPAID);
  }
}

TEST_F(Invoices, CreatedStoredExportedAndCleared) {
  json::Value max = wallet_->create_invoice({pay(500, 10), pay(501, 0, true)}, "all");
  // An invoice with a spend-max output has "!" instead of a sum.
  EXPECT_EQ(max.at("amount_sat").as_string(), "!");
  // The explicit time of 1000 with a 60-second expiry is long past, so the export shows "Expired".
  json::Value fixed = wallet_->create_invoice({pay(500, 10), pay(501, 15)}, "fixed",
                                              json::Value(json::Object{{"time", 1'000}, {"exp", 60}}));
  // The fixed amount is 10 + 15 = 25 and is exported as 0.00000025, with eight decimals.
  EXPECT_EQ(fixed.at("amount_sat").as_int(), 25);
  EXPECT_EQ(fixed.at("time").as_int(), 1'000);
  EXPECT_EQ(fixed.at("height").as_int(), 900);
  EXPECT_NE(fixed.at("id").as_string(), max.at("id").as_string());

  wallet_->save_invoice(max);
  wallet_->save_invoice(fixed);
  EXPECT_EQ(wallet_->get_invoices().size(), 2u);
  json::Value exported = wallet_->export_invoice(*wallet_->get_invoice(fixed.at("id").as_string()));
  EXPECT_EQ(exported.at("status_str").as_string(), "Expired");
  EXPECT_EQ(exported.at("amount_BTC").as_string(), "0.00000025");
  EXPECT_EQ(exported.at("outputs").size(), 2u);
  EXPECT_EQ(exported.find("bip70"), nullptr);

  json::Value other = fixed;
  // A record with its type changed to 1 is refused by save_invoice.
  other.as_object().set("type", 1);
  EXPECT_THROW(wallet_->save_invoice(other), HalvorenError);

  EXPECT_TRUE(wallet_->delete_invoice(max.at("id").as_string()));
  EXPECT_FALSE(wallet_->get_invoice(max.at("id").as_string()));
  wallet_->clear_invoices();
  EXPECT_TRUE(wallet_->get_invoices().empty());
}


// Records each request-status event in the order it arrives.
class RequestEvents : public WalletEventSink {
 public:
  std::vector<std::pair<std::string, int>> seen;
  void on_request_status(AddressSynchronizer &, const std::string &address, int status) override {
    seen.emplace_back(address, status);
  }
};

TEST_F(Requests, IncomingPaymentsRaiseRequestStatus) {
  auto events = std::make_shared<RequestEvents>();
  LayerHooksScope scope([&](WalletLayerHooks &hooks) { hooks.event_sink = events; });
  wallet_->add_payment_request(wallet_->make_payment_request(receiving_[1], 100, "m"));
  wallet_->add_payment_request(wallet_->make_payment_request(receiving_[2], 500, "m"));
  // A payment to an address with no request raises no event.
  deliver(*wallet_, make_funding_tx({{receiving_[3], 7}}, 1), 0);
  EXPECT_TRUE(events->seen.empty());
  // One transaction pays 100 to the first request, which is then paid, and 20 to the 500 request,
  // which stays unpaid; events follow that order.
  deliver(*wallet_, make_funding_tx({{receiving_[1], 100}, {receiving_[2], 20}}, 2), 0);
  const std::vector<std::pair<std::string, int>> expected = {{receiving_[1], PR_PAID}, {receiving_[2], PR_UNPAID}};
  EXPECT_EQ(events->seen, expected);
}

// Exported requests import into a wallet with the same seed, while a wallet with another seed
// fails the import and stores nothing.
TEST_F(Requests, FilesRoundTripAndRefuseForeignAddresses) {
  TempDir dir;
  wallet_->add_payment_request(wallet_->make_payment_request(receiving_[0], 5, "a"));
  wallet_->add_payment_request(wallet_->make_payment_request(receiving_[1], 7, "b", 600));
  const auto before = wallet_->get_sorted_requests();
  wallet_->export_requests(dir.path() / "requests.json");
  // The exported file is readable and writable by its owner only.
  EXPECT_EQ(file_mode(dir.path() / "requests.json") & 0777, 0600u);

  auto other = standard_wallet(standard_seed(60), config_);
  other->import_requests(dir.path() / "requests.json");
  EXPECT_EQ(other->get_sorted_requests(), before);

  auto stranger = standard_wallet(standard_seed(61), config_);
  EXPECT_THROW(stranger->import_requests(dir.path() / "requests.json"), FileImportFailed);
  EXPECT_TRUE(stranger->get_sorted_requests().empty());
}

TEST_F(Invoices, PaidInvoicesLabelTheirTransaction) {
  network_->height = 900;
  wallet_->save_invoice(wallet_->create_invoice({pay(500, 70)}, "rent"));
  wallet_->save_invoice(wallet_->create_invoice({pay(501, 5)}, "food"));
  wallet_->save_invoice(wallet_->create_invoice({pay(501, 1)}, ""));
  wallet_->save_invoice(wallet_->create_invoice({pay(502, 1'000)}, "too much"));
  auto both = make_funding_tx({{receiving_[0], 1}, {test_address(500), 70}, {test_address(501), 5}}, 1);
  deliver(*wallet_, both, 0);
  const std::string label = wallet_->get_label(*both->txid());
  // Both invoices covered by one transaction join their messages with "; ", in either order; the
  // empty-message invoice adds nothing.
  EXPECT_TRUE(label == "rent; food" || label == "food; rent") << label;
  // Short of the invoice: no label.
  auto short_of = make_funding_tx({{receiving_[0], 1}, {test_address(502), 999}}, 2);
  deliver(*wallet_, short_of, 0);
  EXPECT_EQ(wallet_->get_label(*short_of->txid()), "");
  // A transaction labelled before it arrives keeps its label.
  auto labelled = make_funding_tx({{receiving_[0], 1}, {test_address(500), 80}}, 3);
  // A label set before the transaction arrives is kept rather than replaced by the invoice's
  // message.
  wallet_->set_label(*labelled->txid(), "mine");
  deliver(*wallet_, labelled, 0);
  EXPECT_EQ(wallet_->get_label(*labelled->txid()), "mine");
  // A deleted invoice no longer labels anything.
  for (const json::Value &invoice : wallet_->get_invoices()) wallet_->delete_invoice(invoice.at("id").as_string());
  auto later = make_funding_tx({{receiving_[0], 1}, {test_address(500), 70}}, 4);
  deliver(*wallet_, later, 0);
  EXPECT_EQ(wallet_->get_label(*later->txid()), "");
}

TEST_F(Invoices, FilesCarryExtensionsAndRefuseMalformedRecords) {
  TempDir dir;
  json::Value invoice = wallet_->create_invoice({pay(500, 70)}, "rent");
  const std::string key = invoice.at("id").as_string();
  wallet_->save_invoice(invoice);
  // The extension stored next to the invoice is written into the same record on export.
  json::Value ext = Abstract_Wallet::create_invoice_ext(key, true, 1, "00ff");
  wallet_->save_invoice_ext(key, ext);
  wallet_->export_invoices_with_ext(dir.path() / "invoices.json");
  EXPECT_EQ(file_mode(dir.path() / "invoices.json") & 0777, 0600u);
  json::Value written = json::parse(slurp(dir.path() / "invoices.json"));
  ASSERT_EQ(written.size(), 1u);
  // The file holds one record that merges the invoice's fields with its extension's flag.
  EXPECT_EQ(written.at(size_t{0}).at("is_fuzo").as_bool(), true);
  EXPECT_EQ(written.at(size_t{0}).at("message").as_string(), "rent");

  auto other = standard_wallet(standard_seed(61), config_);
  other->start_network(network_);
  other->import_invoices(dir.path() / "invoices.json");
  EXPECT_EQ(other->get_invoice(key), invoice);
  EXPECT_EQ(other->get_invoice_ext(key), ext);
  // An unknown key yields the default extension for that key instead of failing.
  EXPECT_EQ(other->get_invoice_ext("unknown"), Abstract_Wallet::create_invoice_ext("unknown"));
  // The imported invoice is watched: a payment to it labels the transaction.
  auto payment = make_funding_tx({{other->get_receiving_addresses()[0], 1}, {test_address(500), 70}}, 5);
  deliver(*other, payment, 0);
  EXPECT_EQ(other->get_label(*payment->txid()), "rent");
  other->stop();

  // One bad record and nothing is stored.
  json::Array records = written.as_array();
  json::Value bad = records[0];
  bad.as_object().set("id", "other");
  // The second record has a new id and an output with an invalid address.
  bad.as_object().set("outputs", json::Array{json::Value(json::Array{0, "not an address", 5})});
  records.push_back(bad);
  put(dir.path() / "bad.json", json::dump(json::Value(records)));
  auto third = standard_wallet(standard_seed(62), config_);
  EXPECT_THROW(third->import_invoices(dir.path() / "bad.json"), FileImportFailed);
  // A single bad record fails the import, and the valid record before it is not stored either.
  EXPECT_TRUE(third->get_invoices().empty());
  put(dir.path() / "object.json", "{}");
  // A top-level object instead of an array is also refused.
  EXPECT_THROW(third->import_invoices(dir.path() / "object.json"), FileImportFailed);
}

// Worked: the amount is 60 + 15 = 75, and exp is 1,600,000,600 − 1,600,000,000 = 600.
TEST_F(Invoices, FromBip70Requests) {
  using namespace upgrade_test;
  const Bytes raw = payment_request({{test_address(500), 60}, {test_address(501), 15}}, 1'600'000'000,
                                    1'600'000'600, "order 7");
  json::Value unverified = wallet_->create_invoice_from_bip70(raw, std::nullopt);
  EXPECT_EQ(unverified.at("amount_sat").as_int(), 75);
  EXPECT_EQ(unverified.at("message").as_string(), "order 7");
  EXPECT_EQ(unverified.at("time").as_int(), 1'600'000'000);
  EXPECT_EQ(unverified.at("exp").as_int(), 600);
  // Unverified, the id is the first output's address and the requestor is null.
  EXPECT_EQ(unverified.at("id").as_string(), test_address(500));
  EXPECT_TRUE(unverified.at("requestor").is_null());
  EXPECT_EQ(unverified.at("bip70").as_string(), bh2u(raw));
  EXPECT_EQ(unverified.at("height").as_int(), 900);
  EXPECT_EQ(unverified.at("outputs").size(), 2u);

  json::Value verified = wallet_->create_invoice_from_bip70(raw, std::string("shop.example"));
  // Verified, the id is the hex of the first 16 bytes of the SHA-256 of the raw request.
  EXPECT_EQ(verified.at("id").as_string(), bh2u(sha256(raw).data(), 16));
  wallet_->save_invoice(verified);
  json::Value exported = wallet_->export_invoice(verified);
  EXPECT_EQ(exported.at("requestor").as_string(), "shop.example");
  EXPECT_EQ(exported.at("bip70").as_string(), bh2u(raw));

  const Bytes never = payment_request({{test_address(500), 1}}, 1'600'000'000, 0, "");
  // A zero expiry time gives exp 0, while bytes that do not parse throw HalvorenError.
  EXPECT_EQ(wallet_->create_invoice_from_bip70(never, std::nullopt).at("exp").as_int(), 0);
  EXPECT_THROW(wallet_->create_invoice_from_bip70(Bytes{1, 2, 3}, std::nullopt), HalvorenError);
}

}  // namespace
}  // namespace halvoren::testing
