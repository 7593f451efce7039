// Payment requests fetched from a merchant's loopback server, checked, and paid with the
// Payment/PaymentACK exchange; requests read from files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <ctime>

#include <boost/asio/io_context.hpp>

#include "core/foundations/address.h"
#include "core/network/payment_request_http.h"
#include "core/wallet/x509_chain.h"
#include "support/http_test_server.h"
#include "support/program_runner.h"
#include "support/run_coroutine.h"
#include "support/test_certificates.h"
#include "support/test_files.h"

namespace halvoren {
namespace {

namespace fs = std::filesystem;
using testing::HttpTestReply;
using testing::HttpTestRequest;

// ---- messages written field by field, as a merchant's software would send them

Bytes varint(uint64_t v) {
  Bytes out;
  // Base-128 varint: seven bits per byte, low group first, with the high bit set on every byte but
  // the last; 300 gives 0xAC 0x02.
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v | 0x80));
  out.push_back(static_cast<uint8_t>(v));
  return out;
}

void append(Bytes &out, const Bytes &more) { out.insert(out.end(), more.begin(), more.end()); }

void number_field(Bytes &out, int number, uint64_t value) {
  // The tag is the field number shifted left three with wire type 0, a varint; field 3 gives 0x18.
  append(out, varint(static_cast<uint64_t>(number) << 3));
  append(out, varint(value));
}

void bytes_field(Bytes &out, int number, const Bytes &value) {
  // Wire type 2 is length-delimited: tag, a length varint, then the bytes. Field 5 gives tag 0x2a,
  // the signature tag checked further down.
  append(out, varint(static_cast<uint64_t>(number) << 3 | 2));
  append(out, varint(value.size()));
  append(out, value);
}

void text_field(Bytes &out, int number, const std::string &value) { bytes_field(out, number, to_bytes(value)); }

// A P2PKH address over a fixed 20-byte hash, so every request pays the same script.
const std::string kAddress = hash160_to_p2pkh(Bytes(20, 0x33));
const std::string kMerchantData = "order-4711";

int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// An unsigned request paying 150000 mivs to kAddress, answering payments at `payment_url`.
Bytes merchant_request(const std::string &payment_url, int64_t time, int64_t expires, const std::string &memo = "two coffees") {
  // The output holds the amount (1) and the script (2). The details hold the output (2), time (3),
  // expires (4), memo (5), payment URL (6) and merchant data (7). The request wraps the details as
  // field 4 and ends with field 5 for the signature.
  Bytes output;
  number_field(output, 1, 150000);
  bytes_field(output, 2, bfh(address_to_script(kAddress)));
  Bytes details;
  bytes_field(details, 2, output);
  number_field(details, 3, static_cast<uint64_t>(time));
  number_field(details, 4, static_cast<uint64_t>(expires));
  text_field(details, 5, memo);
  text_field(details, 6, payment_url);
  text_field(details, 7, kMerchantData);
  Bytes request;
  bytes_field(request, 4, details);
  // Written empty; signing fills it, and the openssl test rebuilds exactly this empty form.
  bytes_field(request, 5, {});
  return request;
}

std::string as_text(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

class PaymentRequestHttp : public ::testing::Test {
 protected:
  // The merchant's certificate ("shop.example") issued by a test authority.
  static void SetUpTestSuite() {
    // Runs once: it makes the leaf for shop.example and its root. chain.pem holds leaf then root,
    // and der keeps the same order, so at(1) is the root. Both objects live behind static pointers
    // that TearDownTestSuite deletes.
    dir_ = new testing::TempDir;
    const std::vector<testing::TestCertificate> certificates = testing::make_test_certificates(
        dir_->path(), {{.common_name = "shop.example", .ca = false}, {.common_name = "Halvoren Test Root"}});
    chain_ = new testing::TestCertificateChain;
    chain_->pkcs8_key = certificates.at(0).pkcs8_key;
    chain_->chain = dir_->path() / "chain.pem";
    testing::put(chain_->chain, certificates.at(0).pem + certificates.at(1).pem);
    chain_->der = {certificates.at(0).der, certificates.at(1).der};
  }
  static void TearDownTestSuite() {
    delete chain_;
    delete dir_;
  }

  Bytes signed_request(int64_t expires) {
    // The request time is a minute in the past, and payments go to this test server's /pay.
    return sign_request_x509(merchant_request(server_.url("/pay"), now() - 60, expires), chain_->pkcs8_key,
                             chain_->chain);
  }

  void serve_request(const Bytes &raw, const std::string &type = std::string(PAYMENT_REQUEST_MEDIA_TYPE)) {
    server_.route("/request", HttpTestReply{200, type, as_text(raw)});
  }

  PaymentRequest fetch(const std::string &url) {
    return testing::run_coroutine(io_, get_payment_request(url), std::chrono::seconds(30));
  }

  TrustedCAs trusted() const {
    // Only the root is trusted; the leaf must chain to it.
    TrustedCAs cas;
    cas.add(chain_->der.at(1));
    return cas;
  }

  static inline testing::TempDir *dir_ = nullptr;
  static inline testing::TestCertificateChain *chain_ = nullptr;
  boost::asio::io_context io_;
  testing::HttpTestServer server_;
};

TEST_F(PaymentRequestHttp, SignedRequestFetchedCheckedAndPaid) {
  serve_request(signed_request(now() + 3600));
  HttpTestRequest payment;
  // The merchant keeps the Payment and answers with an ack that echoes it as field 1 and carries a
  // memo as field 2.
  server_.route("/pay", [&](const HttpTestRequest &req) {
    payment = req;
    Bytes ack;
    bytes_field(ack, 1, to_bytes(req.body));
    text_field(ack, 2, "Thank you, order 4711 is on its way");
    return HttpTestReply{200, std::string(PAYMENT_ACK_MEDIA_TYPE), as_text(ack)};
  });

  PaymentRequest request = fetch(server_.url("/request"));
  ASSERT_FALSE(request.error) << *request.error;
  const HttpTestRequest get = server_.requests().at(0);
  // The GET asks for the payment request media type and names the client.
  EXPECT_EQ(get.headers.at("accept"), PAYMENT_REQUEST_MEDIA_TYPE);
  EXPECT_EQ(get.headers.at("user-agent"), "Zuno-Halvoren");

  const TrustedCAs cas = trusted();
  ASSERT_TRUE(request.verify(&cas)) << request.error.value_or("");
  // The requestor is the leaf's common name.
  EXPECT_EQ(request.get_requestor(), "shop.example");
  EXPECT_EQ(request.get_verify_status().rfind("Signed by Trusted CA: ", 0), 0u);
  EXPECT_EQ(request.get_amount(), 150000u);
  EXPECT_EQ(request.get_address(), kAddress);
  EXPECT_EQ(request.get_memo(), "two coffees");
  EXPECT_FALSE(request.has_expired());
  EXPECT_TRUE(request.need_broadcast_tx());

  const Bytes raw_tx = bfh("0200000001" + std::string(64, 'a') + "00000000" "00" "ffffffff" "00" "00000000");
  const std::string refund = hash160_to_p2pkh(Bytes(20, 0x44));
  // The pair is success and the merchant's memo.
  const auto [ok, memo] = testing::run_coroutine(
      io_, send_payment_and_receive_paymentack(request, raw_tx, refund), std::chrono::seconds(30));
  EXPECT_TRUE(ok) << memo;
  EXPECT_EQ(memo, "Thank you, order 4711 is on its way");
  EXPECT_EQ(payment.method, "POST");
  EXPECT_EQ(payment.headers.at("content-type"), PAYMENT_MEDIA_TYPE);
  EXPECT_EQ(payment.headers.at("accept"), PAYMENT_ACK_MEDIA_TYPE);
  // The Payment: merchant data, the transaction, a refund output to the refund address
  // without an amount, and the memo, in field order.
  Bytes expected;
  text_field(expected, 1, kMerchantData);
  bytes_field(expected, 2, raw_tx);
  Bytes refund_output;
  bytes_field(refund_output, 2, bfh(address_to_script(refund)));
  bytes_field(expected, 3, refund_output);
  text_field(expected, 4, "Paid using Zuno Halvoren");
  EXPECT_EQ(payment.body, as_text(expected));
}

TEST_F(PaymentRequestHttp, RefusedRequests) {
  const TrustedCAs cas = trusted();
  {
    // An expired request still verifies; only has_expired reports it.
    SCOPED_TRACE("expired");
    serve_request(signed_request(now() - 10));
    PaymentRequest request = fetch(server_.url("/request"));
    EXPECT_TRUE(request.verify(&cas));
    EXPECT_TRUE(request.has_expired());
  }
  {
    SCOPED_TRACE("tampered: the memo changed after signing");
    const Bytes raw = signed_request(now() + 3600);
    std::string text = as_text(raw);
    // The new memo has the same 11 characters, so every length varint stays right and the request
    // still parses; only the signature check fails.
    text.replace(text.find("two coffees"), 11, "ten coffees");
    serve_request(to_bytes(text));
    PaymentRequest request = fetch(server_.url("/request"));
    EXPECT_FALSE(request.verify(&cas));
    EXPECT_EQ(request.error.value_or(""), "ERROR: Invalid Signature for Payment Request Data");
  }
  {
    SCOPED_TRACE("unknown authority");
    serve_request(signed_request(now() + 3600));
    PaymentRequest request = fetch(server_.url("/request"));
    // An empty store cannot hold the root.
    const TrustedCAs nobody;
    EXPECT_FALSE(request.verify(&nobody));
    EXPECT_EQ(request.error.value_or(""), "Supplied CA Not Found in Trusted CA Store.");
  }
}

TEST_F(PaymentRequestHttp, FetchFailuresBecomeTexts) {
  const Bytes raw = signed_request(now() + 3600);
  const std::string url = server_.url("/request");
  struct Case {
    const char *name;
    HttpTestReply reply;
    std::string error;
  };
  // The media type must match exactly, with no parameters. A reply over MAX_PAYMENT_REQUEST_SIZE
  // is refused, and its message gives the limit as 50000 bytes. "hello" cannot be parsed as a
  // request.
  const std::vector<Case> cases = {
      {"wrong content type", {200, "application/octet-stream", as_text(raw)},
       "payment URL not pointing to a payment request handling server"},
      {"type with parameters", {200, std::string(PAYMENT_REQUEST_MEDIA_TYPE) + "; charset=utf-8", as_text(raw)},
       "payment URL not pointing to a payment request handling server"},
      {"error status", {404, "text/plain", "no such order"},
       "Error while contacting payment URL: " + url + ".\nThe server answered with an error.\nGot HTTP status code 404."},
      {"oversized", {200, std::string(PAYMENT_REQUEST_MEDIA_TYPE), std::string(MAX_PAYMENT_REQUEST_SIZE + 1, 'x')},
       "Error while contacting payment URL: " + url + ".\nThe reply is larger than 50000 bytes."},
      {"not a request", {200, std::string(PAYMENT_REQUEST_MEDIA_TYPE), "hello"}, "cannot parse payment request"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    server_.route("/request", c.reply);
    EXPECT_EQ(fetch(url).error.value_or(""), c.error);
  }
  EXPECT_EQ(fetch("ftp://127.0.0.1/request").error.value_or(""),
            "Unknown scheme for payment request. URL: ftp://127.0.0.1/request");
  const std::string closed_port = "http://127.0.0.1:1/request";
  // Nothing listens on port 1, so only the fixed prefix is checked; the rest is the system's error
  // text.
  EXPECT_EQ(fetch(closed_port).error.value_or("").rfind("Error while contacting payment URL: " + closed_port + ".\n", 0),
            0u);
}

TEST_F(PaymentRequestHttp, PaymentFailuresBecomeTexts) {
  serve_request(signed_request(now() + 3600));
  PaymentRequest request = fetch(server_.url("/request"));
  const std::string refund = hash160_to_p2pkh(Bytes(20, 0x44));
  auto pay = [&] {
    return testing::run_coroutine(io_, send_payment_and_receive_paymentack(request, Bytes{1, 2, 3}, refund),
                                  std::chrono::seconds(30));
  };
  // A reply that is not an ack still means the payment went out, so the text asks for a manual
  // check; a 500 reports its status.
  server_.route("/pay", HttpTestReply{200, std::string(PAYMENT_ACK_MEDIA_TYPE), "not an ack"});
  EXPECT_EQ(pay(), std::pair(false, std::string("PaymentACK could not be processed. Payment was sent; please "
                                                "manually verify that payment was received.")));
  server_.route("/pay", HttpTestReply{500, "text/plain", "boom"});
  EXPECT_EQ(pay(), std::pair(false, std::string("Payment Message/PaymentACK Failed:\nThe server answered with an "
                                                "error.\nGot HTTP status code 500.")));
  // A request with no payment URL fails with "no url" without contacting anyone.
  PaymentRequest without_url(make_unsigned_request(json::parse(R"({"address": ")" + kAddress + R"(", "amount_sat": 5})")));
  EXPECT_EQ(testing::run_coroutine(io_, send_payment_and_receive_paymentack(without_url, Bytes{1}, refund),
                                   std::chrono::seconds(30)),
            std::pair(false, std::string("no url")));
}

TEST_F(PaymentRequestHttp, FileUrlsReadOnlySmallRegularFiles) {
  const fs::path good = dir_->path() / "request one.bin";
  const Bytes raw = merchant_request("", now(), 0);
  testing::put(good, as_text(raw));
  // The space in the file name is written %20 in the URL and decoded before the file is opened.
  const std::string encoded = "file://" + (dir_->path() / "request%20one.bin").string();
  PaymentRequest request = fetch(encoded);
  EXPECT_FALSE(request.error) << *request.error;
  EXPECT_EQ(request.raw, raw);

  const fs::path fifo = dir_->path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path large = dir_->path() / "large.bin";
  testing::put(large, std::string(MAX_PAYMENT_REQUEST_SIZE + 1, '\0'));
  // Each URL gets the same refusal: a FIFO, a directory, a device, a file over the size limit, a
  // missing file, a URL naming a host, and one with no path after "file:".
  for (const std::string &url : {"file://" + fifo.string(), "file://" + dir_->path().string(), std::string("file:///dev/zero"),
                                "file://" + large.string(), "file://" + (dir_->path() / "missing").string(),
                                std::string("file://example.org/etc/hostname"), std::string("file:relative")}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(fetch(url).error.value_or(""), "payment URL not pointing to a valid file");
  }
}

// Our own signed request checked by the openssl program: the leaf's public key verifies
// the signature over the request with its signature field present and empty.
TEST_F(PaymentRequestHttp, OwnSignedRequestVerifiesWithOpenssl) {
  const Bytes raw = signed_request(now() + 3600);
  // The signed request ends with field 5 holding 256 bytes: tag 0x2a, length 256 as the varint
  // 0x80 0x02, then the signature.
  constexpr size_t kField = 3 + 256;  // tag 0x2a, length 0x80 0x02, 256 bytes
  ASSERT_GT(raw.size(), kField);
  ASSERT_EQ(raw[raw.size() - kField], 0x2a);
  // Cutting that field off and appending tag 0x2a with length 0 rebuilds the request as it stood
  // before signing. Those are the bytes the signature covers.
  Bytes data(raw.begin(), raw.end() - kField);
  data.insert(data.end(), {0x2a, 0x00});
  const fs::path data_file = dir_->path() / "signed-data.bin", sig_file = dir_->path() / "signature.bin",
                 pub_file = dir_->path() / "leaf-public.pem";
  testing::put(data_file, as_text(data));
  // The last 256 bytes are the signature itself.
  testing::put(sig_file, std::string(raw.end() - 256, raw.end()));
  // openssl x509 reads the first certificate in chain.pem, the leaf, and prints its public key.
  const testing::RunResult pub =
      testing::run_executable("/usr/bin/openssl", {"x509", "-in", chain_->chain.string(), "-pubkey", "-noout"});
  ASSERT_EQ(pub.exit_code, 0) << pub.err;
  testing::put(pub_file, pub.out);
  const testing::RunResult check = testing::run_executable(
      "/usr/bin/openssl", {"dgst", "-sha256", "-verify", pub_file.string(), "-signature", sig_file.string(),
                           data_file.string()});
  // openssl dgst exits 0 and prints "Verified OK" only when the signature matches the data.
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_NE(check.out.find("Verified OK"), std::string::npos);
}

}  // namespace
}  // namespace halvoren
