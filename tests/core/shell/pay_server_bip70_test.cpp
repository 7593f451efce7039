// The pay server's BIP 70 route, fetched with curl: a wallet's request as payment-request
// bytes (signed when the server has its TLS key and chain), and 404 for anything else.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/foundations/address.h"
#include "core/shell/pay_server.h"
#include "core/wallet/payment_request.h"
#include "core/wallet/wallet.h"
#include "support/program_runner.h"
#include "support/test_certificates.h"
#include "support/test_files.h"

namespace halvoren {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

class NoSettings final : public WalletConfigView {
 public:
  std::optional<json::Value> get(std::string_view) const override { return std::nullopt; }
};

// A pay server on a loop thread of its own, stopped on destruction.
class RunningPayServer {
 public:
  RunningPayServer(PayServerOptions options, std::shared_ptr<Abstract_Wallet> wallet)
      : server_(io_.get_executor(), std::move(options), [wallet] { return wallet; }) {
    port_ = server_.listen().port();
    asio::co_spawn(io_, server_.run(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RunningPayServer() {
    asio::post(io_, [this] {
      server_.stop();
      io_.stop();
    });
    thread_.join();
  }
  RunningPayServer(const RunningPayServer &) = delete;
  RunningPayServer &operator=(const RunningPayServer &) = delete;

  uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  PayServer server_;
  uint16_t port_ = 0;
  std::thread thread_;
};

struct Fetched {
  std::string status;  // "<code> <content type>"
  std::string body;
};

class PayServerBip70 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    chain_ = new testing::TestCertificateChain(testing::make_test_certificate_chain(dir_->path(), "shop.example"));
  }
  static void TearDownTestSuite() {
    delete chain_;
    delete dir_;
  }

  void SetUp() override {
    address_ = hash160_to_p2pkh(Bytes(20, 0x33));
    other_address_ = hash160_to_p2pkh(Bytes(20, 0x44));
    wallet_ = restore_wallet_from_text(address_ + " " + other_address_, wallet_dir_.path() / "wallet",
                                       std::make_shared<NoSettings>())
                  .wallet;
    wallet_->add_payment_request(wallet_->make_payment_request(address_, 150000, "tea", 3600));
    web_dir_ = wallet_dir_.path() / "www";
    fs::create_directories(web_dir_);
  }

  PayServerOptions options(bool tls) const {
    PayServerOptions o;
    o.web_dir = web_dir_;
    if (tls) {
      o.private_key_file = chain_->pkcs8_key;
      o.certificate_chain_file = chain_->chain;
    }
    return o;
  }

  Fetched fetch(const std::string &url) const {
    const fs::path out = wallet_dir_.path() / "body";
    fs::remove(out);
    const testing::RunResult r = testing::run_executable(
        "/usr/bin/curl", {"-sS", "-k", "--path-as-is", "--max-time", "30", "-o", out.string(), "-w",
                          "%{http_code} %{content_type}", url});
    return {r.out, testing::slurp(out)};
  }

  static inline testing::TempDir *dir_ = nullptr;
  static inline testing::TestCertificateChain *chain_ = nullptr;
  testing::TempDir wallet_dir_;
  fs::path web_dir_;
  std::string address_, other_address_;
  std::shared_ptr<Abstract_Wallet> wallet_;
};

TEST_F(PayServerBip70, RequestBytesSignedOnlyOverHttps) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    RunningPayServer server(options(tls), wallet_);
    const std::string url =
        std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port()) + "/bip70/" + address_ + ".bip70";
    const Fetched got = fetch(url);
    EXPECT_EQ(got.status, "200 application/zuno-paymentrequest");
    const Bytes raw(got.body.begin(), got.body.end());
    const json::Value record = *wallet_->get_request(address_);
    EXPECT_EQ(raw, tls ? make_request(record, chain_->pkcs8_key, chain_->chain) : make_unsigned_request(record));

    const ParsedPaymentRequest parsed = parse_payment_request(raw);
    EXPECT_EQ(parsed.details.outputs, (std::vector<PaymentRequestOutput>{{bfh(address_to_script(address_)), 150000}}));
    EXPECT_EQ(parsed.details.memo, "tea");
    EXPECT_EQ(parsed.details.expires, parsed.details.time + 3600);
    EXPECT_EQ(parsed.pki_type, tls ? "x509+sha256" : "none");
    EXPECT_EQ(verify_x509_signature(raw).valid, tls);
  }
}

TEST_F(PayServerBip70, KeyThatCannotSignIsAServerError) {
  // HTTPS works with an EC key; BIP 70 requests are signed with RSA keys only.
  testing::TempDir ec_dir;
  const testing::TestCertificateChain ec = testing::make_test_certificate_chain(ec_dir.path(), "shop.example", true);
  PayServerOptions o = options(false);
  o.private_key_file = ec.pkcs8_key;
  o.certificate_chain_file = ec.chain;
  RunningPayServer server(o, wallet_);
  const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(fetch(base + "/bip70/" + address_ + ".bip70").status, "500 text/plain; charset=utf-8");
  EXPECT_EQ(fetch(base + "/api/get_invoice?" + address_).status, "200 application/json");
}

TEST_F(PayServerBip70, UnknownAndMalformedKeysAreNotFound) {
  RunningPayServer server(options(false), wallet_);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  for (const std::string &path : std::vector<std::string>{
           "/bip70/" + other_address_ + ".bip70",  // the wallet's, but never requested
           "/bip70/nosuch.bip70",
           "/bip70/.bip70",
           "/bip70/" + address_,
           "/bip70/" + address_ + ".bip70x",
           "/bip70/" + address_ + "/.bip70",
           "/bip70/../bip70/" + address_ + ".bip70",
           "/bip70/%" + bh2u(to_bytes(address_.substr(0, 1))) + address_.substr(1) + ".bip70",  // not decoded
           "/bip70/" + std::string(200, 'a') + ".bip70",
       })
    EXPECT_EQ(fetch(base + path).status, "404 text/plain; charset=utf-8") << path;

  // A request known to the wallet, but no wallet loaded.
  RunningPayServer without_wallet(options(false), nullptr);
  EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(without_wallet.port()) + "/bip70/" + address_ + ".bip70").status,
            "404 text/plain; charset=utf-8");
}

}  // namespace
}  // namespace halvoren
