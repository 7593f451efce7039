// BIP 70 requests made of the wallet's stored requests: what they carry, how they are
// signed with an X.509 key and chain, and which key files are refused.
#include "core/wallet/payment_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "core/foundations/address.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/errors.h"
#include "support/program_runner.h"
#include "support/test_certificates.h"
#include "support/test_files.h"
#include "wallet_test_support.h"

namespace halvoren {
namespace {

namespace fs = std::filesystem;

// Selects the regression-test network for one scope.
struct RegtestScope {
  RegtestScope() { set_regtest(); }
  ~RegtestScope() { set_mainnet(); }
};

Bytes p2pkh_script(const Bytes &h160) {
  Bytes s{0x76, 0xa9, 0x14};
  s.insert(s.end(), h160.begin(), h160.end());
  s.insert(s.end(), {0x88, 0xac});
  return s;
}

Bytes p2sh_script(const Bytes &h160) {
  Bytes s{0xa9, 0x14};
  s.insert(s.end(), h160.begin(), h160.end());
  s.push_back(0x87);
  return s;
}

json::Value record(const std::string &address, json::Object fields) {
  fields.set("type", 0);
  fields.set("outputs", json::Array{json::Array{0, address, 1}});
  return json::Value(std::move(fields));
}

std::string error_of(const std::function<void()> &f) {
  try {
    f();
  } catch (const HalvorenError &e) {
    return e.what();
  }
  return "(no error)";
}

bool contains(const Bytes &haystack, const Bytes &needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST(PaymentRequestMaking, UnsignedRequestCarriesTheRecord) {
  RegtestScope regtest;
  const Bytes h160(20, 0x11);
  const std::string p2pkh = hash160_to_p2pkh(h160), p2sh = hash160_to_p2sh(h160);
  struct Case {
    const char *name;
    json::Value request;
    Bytes script;
    uint64_t amount, time, expires;
    std::string memo;
  };
  const Case cases[] = {
      {"everything set",
       record(p2pkh, {{"amount_sat", 12345}, {"message", "coffee \xe2\x98\x95"}, {"time", 1700000000}, {"exp", 3600}}),
       p2pkh_script(h160), 12345, 1700000000, 1700003600, "coffee \xe2\x98\x95"},
      {"no amount, no expiry, P2SH", record(p2sh, {{"message", "m"}, {"time", 1700000000}, {"exp", 0}}),
       p2sh_script(h160), 0, 1700000000, 0, "m"},
      {"time and expiry that are not integers",
       record(p2pkh, {{"amount_sat", 5}, {"time", "1700000000"}, {"exp", json::parse("1.5")}}), p2pkh_script(h160), 5,
       0, 0, ""},
      {"an expiry without a time", record(p2pkh, {{"amount_sat", 5}, {"time", json::Value()}, {"exp", 600}}),
       p2pkh_script(h160), 5, 0, 600, ""},
      {"negative numbers", record(p2pkh, {{"amount_sat", -5}, {"time", -1}, {"exp", 60}}), p2pkh_script(h160), 0, 0,
       60, ""},
      {"no outputs, an address field", json::Value(json::Object{{"address", p2pkh}, {"amount_sat", 7}, {"time", 9}}),
       p2pkh_script(h160), 7, 9, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes raw = make_unsigned_request(c.request);
    const ParsedPaymentRequest parsed = parse_payment_request(raw);
    EXPECT_EQ(parsed.payment_details_version, 1u);
    EXPECT_EQ(parsed.pki_type, "none");
    EXPECT_TRUE(parsed.pki_data.empty());
    EXPECT_EQ(parsed.signature, Bytes{});  // present, and empty
    EXPECT_EQ(parsed.details.network, "test");
    EXPECT_EQ(parsed.details.outputs, (std::vector<PaymentRequestOutput>{{c.script, c.amount}}));
    EXPECT_EQ(parsed.details.time, c.time);
    EXPECT_EQ(parsed.details.expires, c.expires);
    EXPECT_EQ(parsed.details.memo, c.memo);
    EXPECT_EQ(parsed.details.payment_url, "");
  }
  // An address of another network has no script here.
  const json::Value mainnet = record(hash160_to_p2pkh(h160, &BitcoinMainnet()), {{"time", 1}});
  EXPECT_THROW(make_unsigned_request(mainnet), BitcoinException);
}

TEST(PaymentRequestMaking, WalletRequestOnTheMainNetwork) {
  auto config = std::make_shared<testing::TestConfig>();
  std::unique_ptr<Abstract_Wallet> wallet = testing::standard_wallet(testing::standard_seed(61), config);
  const std::string address = wallet->get_receiving_addresses().at(0);
  const json::Value request = wallet->make_payment_request(address, 250000, "rent", 600);
  const Bytes raw = make_unsigned_request(request);
  const ParsedPaymentRequest parsed = parse_payment_request(raw);
  EXPECT_EQ(parsed.details.network, "main");
  EXPECT_FALSE(contains(raw, to_bytes("main")));  // the default, left out
  EXPECT_EQ(parsed.details.outputs,
            (std::vector<PaymentRequestOutput>{{bfh(address_to_script(address)), 250000}}));
  EXPECT_EQ(parsed.details.memo, "rent");
  EXPECT_EQ(static_cast<int64_t>(parsed.details.time), request.at("time").as_int());
  EXPECT_EQ(parsed.details.expires, parsed.details.time + 600);
}

TEST(PaymentRequestMaking, ParserRefusesWhatIsNotARequest) {
  Bytes details_without_time{0x2a, 0x01, 'm'};  // memo only
  Bytes no_time{0x22, static_cast<uint8_t>(details_without_time.size())};
  no_time.insert(no_time.end(), details_without_time.begin(), details_without_time.end());
  const json::Value large = record(hash160_to_p2pkh(Bytes(20, 1)), {{"time", 1}, {"message", std::string(60000, 'x')}});
  const std::pair<const char *, Bytes> cases[] = {
      {"random bytes", Bytes{1, 2, 3}},
      {"no details at all", Bytes{}},
      {"details without their time", no_time},
      {"larger than a request may be", make_unsigned_request(large)},
  };
  for (const auto &[name, raw] : cases)
    EXPECT_EQ(error_of([&] { parse_payment_request(raw); }), "cannot parse payment request") << name;
}

// ---- signing

class PaymentRequestSigning : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    chain_ = new testing::TestCertificateChain(testing::make_test_certificate_chain(dir_->path(), "shop.example"));
  }
  static void TearDownTestSuite() {
    delete chain_;
    delete dir_;
  }

  static json::Value request() {
    return record(hash160_to_p2pkh(Bytes(20, 0x22)),
                  {{"amount_sat", 4000}, {"message", "flip-me-memo"}, {"time", 1700000000}, {"exp", 60}});
  }

  static inline testing::TempDir *dir_ = nullptr;
  static inline testing::TestCertificateChain *chain_ = nullptr;
};

// The signature checked with OpenSSL alone: RSA PKCS #1 v1.5 with SHA-256 by the leaf's
// key over the request with its signature field present and empty. The signature is the
// last field and, for a 2048-bit key, 256 bytes (tag 0x2a, length 0x80 0x02).
bool signed_by_leaf(const Bytes &raw, const Bytes &leaf_der) {
  constexpr size_t kField = 3 + 256;
  if (raw.size() <= kField || raw[raw.size() - kField] != 0x2a || raw[raw.size() - kField + 1] != 0x80 ||
      raw[raw.size() - kField + 2] != 0x02)
    return false;
  Bytes data(raw.begin(), raw.end() - kField);
  data.insert(data.end(), {0x2a, 0x00});
  const Bytes signature(raw.end() - 256, raw.end());
  const unsigned char *p = leaf_der.data();
  std::unique_ptr<X509, decltype(&X509_free)> leaf(d2i_X509(nullptr, &p, static_cast<long>(leaf_der.size())),
                                                   X509_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX *pctx = nullptr;
  return leaf && EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, X509_get0_pubkey(leaf.get())) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

TEST_F(PaymentRequestSigning, SignedWithEitherKeyFormat) {
  const fs::path combined = dir_->path() / "combined.pem";
  testing::put(combined, testing::slurp(chain_->chain) + testing::slurp(chain_->pkcs8_key));
  const Bytes unsigned_raw = make_unsigned_request(request());
  const ParsedPaymentRequest unsigned_parsed = parse_payment_request(unsigned_raw);
  std::optional<Bytes> first;
  for (const fs::path &key : {chain_->pkcs8_key, chain_->traditional_key, combined}) {
    SCOPED_TRACE(key.filename().string());
    const Bytes raw = make_request(request(), key, chain_->chain);
    const ParsedPaymentRequest parsed = parse_payment_request(raw);
    EXPECT_EQ(parsed.pki_type, "x509+sha256");
    EXPECT_EQ(parse_x509_certificates(parsed.pki_data), chain_->der);
    EXPECT_EQ(parsed.details.outputs, unsigned_parsed.details.outputs);
    EXPECT_EQ(parsed.details.memo, "flip-me-memo");
    EXPECT_EQ(parsed.details.expires, 1700000060u);
    EXPECT_TRUE(signed_by_leaf(raw, chain_->der.at(0)));
    const SignatureCheck check = verify_x509_signature(raw);
    EXPECT_TRUE(check.valid) << check.error;
    // PKCS #1 v1.5 signatures are deterministic: the same key signs the same bytes alike.
    if (!first) first = raw;
    EXPECT_EQ(raw, *first);
  }
  // Without both files the request stays unsigned.
  for (const auto &[key, cert] : std::vector<std::pair<std::optional<fs::path>, std::optional<fs::path>>>{
           {std::nullopt, std::nullopt}, {chain_->pkcs8_key, std::nullopt}, {std::nullopt, chain_->chain},
           {fs::path(), chain_->chain}})
    EXPECT_EQ(make_request(request(), key, cert), unsigned_raw);
  EXPECT_FALSE(verify_x509_signature(unsigned_raw).valid);
}

TEST_F(PaymentRequestSigning, AlteredRequestsFailTheCheck) {
  const Bytes raw = make_request(request(), chain_->pkcs8_key, chain_->chain);
  ASSERT_TRUE(verify_x509_signature(raw).valid);
  const auto offset_of = [&](const Bytes &part) {
    return static_cast<size_t>(std::search(raw.begin(), raw.end(), part.begin(), part.end()) - raw.begin());
  };
  const std::pair<const char *, size_t> flips[] = {
      {"a byte of the memo", offset_of(to_bytes("flip-me-memo"))},
      {"the last byte of the leaf certificate", offset_of(chain_->der.at(0)) + chain_->der.at(0).size() - 1},
      {"the last byte of the signature", raw.size() - 1},
  };
  for (const auto &[name, at] : flips) {
    SCOPED_TRACE(name);
    ASSERT_LT(at, raw.size());
    Bytes altered = raw;
    altered[at] ^= 0x01;
    const SignatureCheck check = verify_x509_signature(altered);
    EXPECT_FALSE(check.valid);
    EXPECT_FALSE(check.error.empty());
  }
}

// A request signed here with `digest` under the name `pki_type`: the fields our signed
// request starts with (pki_type first, then pki_data and details), renamed, then the
// signature by the leaf's key over them followed by an empty signature field.
Bytes resigned(const Bytes &signed_raw, const std::string &pki_type, const EVP_MD *digest, const fs::path &key_file) {
  const std::string ours = "x509+sha256";
  const size_t head = 2 + ours.size(), tail = 3 + 256;
  EXPECT_EQ(Bytes(signed_raw.begin() + 2, signed_raw.begin() + static_cast<long>(head)), to_bytes(ours));
  Bytes raw{0x12, static_cast<uint8_t>(pki_type.size())};
  raw.insert(raw.end(), pki_type.begin(), pki_type.end());
  raw.insert(raw.end(), signed_raw.begin() + static_cast<long>(head), signed_raw.end() - static_cast<long>(tail));
  Bytes data = raw;
  data.insert(data.end(), {0x2a, 0x00});
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(key_file.c_str(), "r"), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Bytes signature(256);
  size_t size = signature.size();
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, digest, nullptr, key.get()), 1);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), signature.data(), &size, data.data(), data.size()), 1);
  EXPECT_EQ(size, 256u);
  raw.insert(raw.end(), {0x2a, 0x80, 0x02});
  raw.insert(raw.end(), signature.begin(), signature.end());
  return raw;
}

TEST_F(PaymentRequestSigning, CheckUsesTheDigestOfThePkiType) {
  const Bytes ours = make_request(request(), chain_->pkcs8_key, chain_->chain);
  struct Case {
    const char *pki_type;
    const EVP_MD *digest;
    bool valid;
  };
  const Case cases[] = {
      {"x509+sha1", EVP_sha1(), true},
      {"x509+sha256", EVP_sha256(), true},
      {"x509+sha256", EVP_sha1(), false},
      {"x509+sha1", EVP_sha256(), false},
      {"x509+sha512", EVP_sha512(), false},
      {"none", EVP_sha256(), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.pki_type) + " signed with " + EVP_MD_get0_name(c.digest));
    const Bytes raw = resigned(ours, c.pki_type, c.digest, chain_->pkcs8_key);
    EXPECT_EQ(parse_payment_request(raw).pki_type, c.pki_type);
    EXPECT_EQ(verify_x509_signature(raw).valid, c.valid);
  }
}

TEST_F(PaymentRequestSigning, UnknownFieldsAreSignedAndChecked) {
  Bytes with_extension = make_unsigned_request(request());
  const Bytes extension{0xc2, 0x3e, 0x03, 'e', 'x', 't'};  // field 1000, 3 bytes
  with_extension.insert(with_extension.end(), extension.begin(), extension.end());
  const Bytes raw = sign_request_x509(with_extension, chain_->traditional_key, chain_->chain);
  EXPECT_TRUE(contains(raw, extension));
  const SignatureCheck check = verify_x509_signature(raw);
  EXPECT_TRUE(check.valid) << check.error;
}

TEST_F(PaymentRequestSigning, KeyFilesThatAreNotPemRsaKeys) {
  const fs::path dir = dir_->path();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(nullptr, EVP_PKEY_free);
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(chain_->pkcs8_key.c_str(), "r"), BIO_free);
    rsa.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  }
  ASSERT_TRUE(ec && rsa);
  const auto pem = [](const std::function<int(BIO *)> &write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    EXPECT_EQ(write(out.get()), 1);
    char *data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<size_t>(size));
  };
  const std::string rsa_pkcs8 = testing::slurp(chain_->pkcs8_key);
  const std::pair<const char *, std::string> cases[] = {
      {"EC key, PKCS #8", pem([&](BIO *b) { return PEM_write_bio_PrivateKey(b, ec.get(), nullptr, nullptr, 0, nullptr, nullptr); })},
      {"EC key, its own format",
       pem([&](BIO *b) { return PEM_write_bio_PrivateKey_traditional(b, ec.get(), nullptr, nullptr, 0, nullptr, nullptr); })},
      {"encrypted PKCS #8", pem([&](BIO *b) {
         return PEM_write_bio_PKCS8PrivateKey(b, rsa.get(), EVP_aes_128_cbc(), "pw", 2, nullptr, nullptr);
       })},
      {"encrypted PKCS #1", pem([&](BIO *b) {
         return PEM_write_bio_PrivateKey_traditional(b, rsa.get(), EVP_aes_128_cbc(),
                                                     reinterpret_cast<const unsigned char *>("pw"), 2, nullptr, nullptr);
       })},
      {"public key only", pem([&](BIO *b) { return PEM_write_bio_PUBKEY(b, rsa.get()); })},
      {"certificates only", testing::slurp(chain_->chain)},
      {"two keys", rsa_pkcs8 + rsa_pkcs8},
      {"a damaged key", rsa_pkcs8.substr(0, 60) + "!!" + rsa_pkcs8.substr(62)},
      {"PEM armour around junk", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
      {"text", "hello\n"},
      {"empty", ""},
  };
  const Bytes unsigned_raw = make_unsigned_request(request());
  for (const auto &[name, text] : cases) {
    SCOPED_TRACE(name);
    const fs::path key = dir / "bad-key.pem";
    testing::put(key, text);
    EXPECT_EQ(error_of([&] { sign_request_x509(unsigned_raw, key, chain_->chain); }), "Not a PEM private key file");
  }
  EXPECT_EQ(error_of([&] { sign_request_x509(unsigned_raw, dir / "nosuch.pem", chain_->chain); }),
            "Not a PEM private key file");
}

TEST_F(PaymentRequestSigning, CertificateFilesThatDoNotFit) {
  // The authority's certificate first: the key is not that certificate's.
  const fs::path reversed = dir_->path() / "reversed.pem", none = dir_->path() / "none.pem";
  const std::string chain = testing::slurp(chain_->chain);
  const size_t second = chain.find("-----BEGIN", chain.find("-----END"));
  testing::put(reversed, chain.substr(second) + chain.substr(0, second));
  testing::put(none, "no certificates here\n");
  const Bytes unsigned_raw = make_unsigned_request(request());
  const std::string mismatch = error_of([&] { sign_request_x509(unsigned_raw, chain_->pkcs8_key, reversed); });
  EXPECT_EQ(mismatch, "The private key does not belong to the first certificate of " + reversed.string());
  EXPECT_EQ(error_of([&] { sign_request_x509(unsigned_raw, chain_->pkcs8_key, none); }), "No certificate in " + none.string());
}

}  // namespace
}  // namespace halvoren
