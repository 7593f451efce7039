// Received payment requests: their network and outputs, their X.509 certificate chain
// up to a trusted authority, and their signature.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "core/foundations/address.h"
#include "core/foundations/chain_params.h"
#include "core/wallet/payment_request.h"
#include "core/wallet/x509_chain.h"
#include "support/program_runner.h"
#include "support/test_certificates.h"
#include "support/test_files.h"

namespace halvoren {
namespace {

namespace fs = std::filesystem;
using testing::TestCertificate;
using testing::TestCertificateSpec;

constexpr long kDay = 24 * 3600;
const char *const kLeafName = "shop.example";
const char *const kIntermediateName = "Halvoren Test Intermediate";
const char *const kRootName = "Halvoren Test Root";

// ---- requests written field by field (the wire format of the messages)

Bytes varint(uint64_t v) {
  Bytes out;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<uint8_t>(v | 0x80));
  out.push_back(static_cast<uint8_t>(v));
  return out;
}

Bytes number_field(int number, uint64_t value) {
  Bytes out = varint(static_cast<uint64_t>(number) << 3);
  const Bytes v = varint(value);
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

Bytes bytes_field(int number, const Bytes &value) {
  Bytes out = varint(static_cast<uint64_t>(number) << 3 | 2);
  const Bytes size = varint(value.size());
  out.insert(out.end(), size.begin(), size.end());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes p2pkh_script(uint8_t fill) { return bfh(address_to_script(hash160_to_p2pkh(Bytes(20, fill)))); }

struct Details {
  std::string network = "main";
  std::vector<std::pair<Bytes, uint64_t>> outputs = {{p2pkh_script(0x22), 4000}};
  uint64_t time = 1700000000, expires = 0;
  std::string memo = "flip-me-memo";
};

Bytes serialized(const Details &d) {
  Bytes out = bytes_field(1, to_bytes(d.network));
  for (const auto &[script, amount] : d.outputs)
    out = concat({out, bytes_field(2, concat({number_field(1, amount), bytes_field(2, script)}))});
  return concat({out, number_field(3, d.time), number_field(4, d.expires), bytes_field(5, to_bytes(d.memo))});
}

Bytes unsigned_request(const Details &d) { return concat({bytes_field(4, serialized(d)), bytes_field(5, {})}); }

// A request of `pki_type` with these certificates, signed by RSA PKCS #1 v1.5 with
// `digest` by the key in `key_file` over the request with an empty signature field.
Bytes signed_request(const std::string &pki_type, const std::vector<Bytes> &chain, const Details &d,
                     const fs::path &key_file, const EVP_MD *digest) {
  Bytes certificates;
  for (const Bytes &der : chain) certificates = concat({certificates, bytes_field(1, der)});
  const Bytes body =
      concat({bytes_field(2, to_bytes(pki_type)), bytes_field(3, certificates), bytes_field(4, serialized(d))});
  const Bytes to_sign = concat({body, {0x2a, 0x00}});
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(key_file.c_str(), "r"), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX *pctx = nullptr;
  Bytes signature(512);
  size_t size = signature.size();
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), &pctx, digest, nullptr, key.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING), 1);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), signature.data(), &size, to_sign.data(), to_sign.size()), 1);
  signature.resize(size);
  return concat({body, bytes_field(5, signature)});
}

std::string sha256_prefix_hex(const Bytes &raw) {
  std::array<unsigned char, 32> md{};
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(raw.data(), raw.size(), md.data(), &size, EVP_sha256(), nullptr), 1);
  return bh2u(md.data(), 16);
}

// ---- certificates

struct Certs {
  TestCertificate leaf, intermediate, root;
};

TestCertificateSpec leaf_spec(const std::string &name = kLeafName) {
  TestCertificateSpec spec{.common_name = name, .ca = false};
  spec.key = "leaf";
  return spec;
}
TestCertificateSpec intermediate_spec() { return {.common_name = kIntermediateName, .key = "intermediate"}; }
TestCertificateSpec root_spec() { return {.common_name = kRootName, .key = "root"}; }

TestCertificateSpec expired(TestCertificateSpec spec) {
  spec.not_before = -2 * kDay;
  spec.not_after = -kDay;
  return spec;
}

class PaymentRequestCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    const auto made = make({leaf_spec(), intermediate_spec(), root_spec()});
    certs_ = new Certs{made[0], made[1], made[2]};
    testing::put(dir_->path() / "roots.pem", certs_->root.pem);
    cas_ = new TrustedCAs(TrustedCAs::from_pem_file(dir_->path() / "roots.pem"));
  }
  static void TearDownTestSuite() {
    delete cas_;
    delete certs_;
    delete dir_;
  }

  static std::vector<TestCertificate> make(const std::vector<TestCertificateSpec> &specs) {
    return testing::make_test_certificates(dir_->path(), specs);
  }

  // The request our own signing makes with the leaf's key and these certificates.
  static Bytes made_request(const std::vector<TestCertificate> &chain) {
    std::string pem;
    for (const TestCertificate &cert : chain) pem += cert.pem;
    const fs::path file = dir_->path() / "chain.pem";
    testing::put(file, pem);
    json::Object fields{{"amount_sat", 4000}, {"message", "flip-me-memo"}, {"time", 1700000000}, {"exp", 0}};
    fields.set("type", 0);
    fields.set("outputs", json::Array{json::Array{0, hash160_to_p2pkh(Bytes(20, 0x22)), 1}});
    return make_request(json::Value(std::move(fields)), chain.front().pkcs8_key, file);
  }

  // Certificates issued down from the test root, which itself is left out.
  static std::vector<TestCertificate> below_root(std::vector<TestCertificateSpec> specs) {
    specs.push_back(root_spec());
    std::vector<TestCertificate> made = make(specs);
    made.pop_back();
    return made;
  }

  static inline testing::TempDir *dir_ = nullptr;
  static inline Certs *certs_ = nullptr;
  static inline TrustedCAs *cas_ = nullptr;
};

TEST_F(PaymentRequestCheck, ChainsThatLeadToATrustedRoot) {
  const Certs &c = *certs_;
  const std::vector<TestCertificate> direct = make({leaf_spec(), root_spec()});
  const std::vector<TestCertificate> wildcard = below_root({leaf_spec("*.shop.example"), intermediate_spec()});
  const auto digests = [&](const char *digest) {
    TestCertificateSpec leaf = leaf_spec(), intermediate = intermediate_spec();
    leaf.digest = intermediate.digest = digest;
    return below_root({leaf, intermediate});
  };
  struct Case {
    const char *name;
    std::vector<TestCertificate> chain;
    std::string requestor, ca;
  };
  const Case cases[] = {
      {"root supplied, trusted as it is", {c.leaf, c.intermediate, c.root}, kLeafName, kRootName},
      {"root found by the intermediate's authority key id", {c.leaf, c.intermediate}, kLeafName, kIntermediateName},
      {"leaf issued by the root", direct, kLeafName, kRootName},
      {"wildcard name", wildcard, "shop.example", kIntermediateName},
      {"signed with SHA-1", digests("SHA1"), kLeafName, kIntermediateName},
      {"signed with SHA-384", digests("SHA384"), kLeafName, kIntermediateName},
      {"signed with SHA-512", digests("SHA512"), kLeafName, kIntermediateName},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.name);
    const Bytes raw = made_request(t.chain);
    PaymentRequest request(raw);
    EXPECT_EQ(request.error, std::nullopt);
    EXPECT_TRUE(request.verify(cas_));
    EXPECT_EQ(request.get_verify_status(), "Signed by Trusted CA: " + t.ca);
    EXPECT_EQ(request.get_requestor(), t.requestor);
    EXPECT_EQ(request.get_id(), sha256_prefix_hex(raw));
    EXPECT_TRUE(request.verify(cas_));  // a second look gives the same answer
  }
}

TEST_F(PaymentRequestCheck, ChainsAndSignaturesThatFail) {
  const Certs &c = *certs_;
  const auto with_leaf = [&](TestCertificateSpec leaf) { return below_root({leaf, intermediate_spec()}); };
  TestCertificateSpec not_yet = leaf_spec(), not_a_ca = intermediate_spec(), ec_intermediate = intermediate_spec();
  not_yet.not_before = kDay;
  not_yet.not_after = 2 * kDay;
  not_a_ca.ca = false;
  ec_intermediate.key = "ec:intermediate";
  const std::vector<TestCertificate> direct = make({leaf_spec(), root_spec()});

  Bytes tampered = made_request({c.leaf, c.intermediate});
  const Bytes memo = to_bytes("flip-me-memo");
  const auto at = std::search(tampered.begin(), tampered.end(), memo.begin(), memo.end());
  ASSERT_NE(at, tampered.end());
  *at ^= 0x01;

  const TrustedCAs other_roots = TrustedCAs::from_pem(make({{.common_name = "Other Root", .key = "other"}})[0].pem);
  ASSERT_EQ(other_roots.size(), 1u);

  struct Case {
    const char *name;
    Bytes raw;
    const TrustedCAs *cas;
    std::string error;
  };
  const Case cases[] = {
      {"memo changed after signing", tampered, cas_, "ERROR: Invalid Signature for Payment Request Data"},
      {"leaf alone", made_request({c.leaf}), cas_, "ERROR: CA Certificate Chain Not Provided by Payment Processor"},
      {"root not trusted", made_request({c.leaf, c.intermediate}), &other_roots,
       "Supplied CA Not Found in Trusted CA Store."},
      {"no trusted list", made_request({c.leaf, c.intermediate}), nullptr,
       "Trusted certificate authorities list not found"},
      {"expired leaf", made_request(with_leaf(expired(leaf_spec()))), cas_,
       "Certificate has expired. (shop.example)"},
      {"leaf not valid yet", made_request(with_leaf(not_yet)), cas_,
       "Certificate has not entered its valid date range. (shop.example)"},
      {"expired intermediate", made_request(below_root({leaf_spec(), expired(intermediate_spec())})), cas_,
       std::string("Certificate has expired. (") + kIntermediateName + ")"},
      {"expired root supplied", made_request(make({leaf_spec(), intermediate_spec(), expired(root_spec())})), cas_,
       std::string("Certificate has expired. (") + kRootName + ")"},
      {"intermediate that is not a CA", made_request(below_root({leaf_spec(), not_a_ca})), cas_,
       "ERROR: Supplied CA Certificate Error"},
      {"leaf signed with ECDSA", made_request(below_root({leaf_spec(), ec_intermediate})), cas_,
       "Algorithm not supported: ecdsa-with-SHA256"},
      {"leaf not issued by the next certificate", made_request({direct[0], c.intermediate}), cas_,
       "Certificate not Signed by Provided CA Certificate Chain"},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.name);
    PaymentRequest request(t.raw);
    ASSERT_EQ(request.error, std::nullopt);
    EXPECT_FALSE(request.verify(t.cas));
    EXPECT_EQ(request.error, t.error);
    EXPECT_EQ(request.get_verify_status(), t.error);
    EXPECT_FALSE(request.verify(t.cas));  // the failure stays
  }
}

TEST_F(PaymentRequestCheck, SignatureDigestAndPkiTypes) {
  const std::vector<Bytes> chain{certs_->leaf.der, certs_->intermediate.der};
  const fs::path key = certs_->leaf.pkcs8_key;
  struct Case {
    const char *pki_type;
    const EVP_MD *digest;
    bool valid;
    std::string status;
  };
  const std::string invalid = "ERROR: Invalid Signature for Payment Request Data";
  const std::string trusted = std::string("Signed by Trusted CA: ") + kIntermediateName;
  const Case cases[] = {
      {"x509+sha1", EVP_sha1(), true, trusted},
      {"x509+sha256", EVP_sha256(), true, trusted},
      {"x509+sha1", EVP_sha256(), false, invalid},
      {"x509+sha256", EVP_sha1(), false, invalid},
      {"x509+sha512", EVP_sha512(), false, "ERROR: Unsupported PKI Type for Message Signature"},
      {"none", EVP_sha256(), false, "ERROR: Unsupported PKI Type for Message Signature"},
      {"dnssec+btc", EVP_sha256(), false, "Alias verification failed (DNSSEC)"},
      {"dnssec+ecdsa", EVP_sha256(), false, "Alias verification failed (DNSSEC)"},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(std::string(t.pki_type) + " signed with " + EVP_MD_get0_name(t.digest));
    PaymentRequest request(signed_request(t.pki_type, chain, Details{}, key, t.digest));
    ASSERT_EQ(request.error, std::nullopt);
    EXPECT_EQ(request.verify(cas_), t.valid);
    EXPECT_EQ(request.get_verify_status(), t.status);
  }
  // Certificates that are not an X509Certificates message.
  const Bytes bad_pki = concat({bytes_field(2, to_bytes("x509+sha256")), bytes_field(3, {0xff})});
  PaymentRequest request(concat({bad_pki, bytes_field(4, serialized(Details{})), bytes_field(5, {1, 2, 3})}));
  EXPECT_FALSE(request.verify(cas_));
  EXPECT_EQ(request.error, "cannot parse certificates");
}

TEST_F(PaymentRequestCheck, ContentAndNetworkChecks) {
  const Bytes op_return{0x6a, 0x04, 'd', 'a', 't', 'a'};
  Details test_network, not_an_address, second_not_an_address;
  test_network.network = "test";
  not_an_address.outputs = {{op_return, 1}};
  second_not_an_address.outputs.push_back({Bytes{0x51}, 2});
  const std::pair<const char *, std::pair<Bytes, std::string>> cases[] = {
      {"not a request", {to_bytes("hello"), "cannot parse payment request"}},
      {"nothing", {Bytes{}, "cannot parse payment request"}},
      {"test network request on the main network",
       {unsigned_request(test_network), "Payment request network \"test\" does not match client network \"main\"."}},
      {"script that pays no address", {unsigned_request(not_an_address), "only addresses are allowed as outputs"}},
      {"second output pays no address",
       {unsigned_request(second_not_an_address), "only addresses are allowed as outputs"}},
  };
  for (const auto &[name, c] : cases) {
    SCOPED_TRACE(name);
    PaymentRequest request(c.first);
    EXPECT_EQ(request.error, c.second);
    EXPECT_FALSE(request.verify(cas_));
    EXPECT_EQ(request.error, c.second);
  }

  set_regtest();
  const std::string on_regtest = PaymentRequest(unsigned_request(Details{})).error.value_or("");
  const bool test_ok = !PaymentRequest(unsigned_request(test_network)).error;
  set_mainnet();
  EXPECT_EQ(on_regtest, "Payment request network \"main\" does not match client network \"test\".");
  EXPECT_TRUE(test_ok);
}

TEST_F(PaymentRequestCheck, UnsignedRequest) {
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  Details d;
  d.outputs.push_back({bfh(address_to_script(hash160_to_p2sh(Bytes(20, 0x33)))), 600});
  d.memo = "two outputs";
  d.expires = now + kDay;
  const Bytes raw = unsigned_request(d);
  PaymentRequest request(raw);
  ASSERT_EQ(request.error, std::nullopt);
  EXPECT_TRUE(request.verify(nullptr));
  EXPECT_EQ(request.error, std::nullopt);
  EXPECT_EQ(request.get_verify_status(), "No Signature");
  const std::string address = hash160_to_p2pkh(Bytes(20, 0x22));
  EXPECT_EQ(request.get_address(), address);
  EXPECT_EQ(request.get_requestor(), address);
  EXPECT_EQ(request.get_id(), address);
  EXPECT_EQ(request.id, sha256_prefix_hex(raw));
  EXPECT_EQ(request.get_amount(), 4600u);
  EXPECT_EQ(request.get_memo(), "two outputs");
  EXPECT_EQ(request.get_time(), 1700000000u);
  EXPECT_EQ(request.get_expiration_date(), now + kDay);

  const std::pair<uint64_t, bool> expiries[] = {{0, false}, {now + kDay, false}, {now - kDay, true}, {1, true}};
  for (const auto &[expires, has_expired] : expiries) {
    d.expires = expires;
    EXPECT_EQ(PaymentRequest(unsigned_request(d)).has_expired(), has_expired) << expires;
  }
}

// ---- the trusted list and the chain check on their own

class TrustedCAsBundle : public PaymentRequestCheck {};

TEST_F(TrustedCAsBundle, KeepsCertificatesWithinTheirDates) {
  TestCertificateSpec plain = {.common_name = "Plain Root", .key_ids = false, .key = "other"};
  TestCertificateSpec not_yet = {
      .common_name = "Future Root", .not_before = kDay, .not_after = 2 * kDay, .key = "other"};
  const std::string expired_pem = make({expired({.common_name = "Old Root", .key = "other"})})[0].pem;
  const std::string plain_pem = make({plain})[0].pem, not_yet_pem = make({not_yet})[0].pem;
  const std::string bundle = "Some bundle\n" + certs_->root.pem + expired_pem + "\n# comment\n" + not_yet_pem +
                             "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n" + plain_pem;
  const TrustedCAs cas = TrustedCAs::from_pem(bundle);
  EXPECT_EQ(cas.size(), 2u);
  const std::string root_id = certificate_key_id(certs_->root.der);
  EXPECT_EQ(root_id.size(), 40u);  // hex of a 20-byte subject key identifier
  ASSERT_NE(cas.find_by_key_id(root_id), nullptr);
  EXPECT_EQ(*cas.find_by_key_id(root_id), certs_->root.der);
  ASSERT_NE(cas.find_by_key_id("CN=Plain Root,O=Halvoren tests"), nullptr);
  EXPECT_EQ(certificate_issuer_key_id(certs_->intermediate.der), root_id);

  EXPECT_TRUE(TrustedCAs::from_pem_file(dir_->path() / "no-such-bundle.pem").empty());
}

TEST_F(TrustedCAsBundle, RootFoundByIssuerNameWithoutKeyIds) {
  TestCertificateSpec root = {.common_name = "Plain Root", .key_ids = false, .key = "other"};
  TestCertificateSpec leaf = leaf_spec();
  leaf.key_ids = false;
  const std::vector<TestCertificate> trusted = make({root});
  const TrustedCAs cas = TrustedCAs::from_pem(trusted[0].pem);
  ASSERT_EQ(certificate_key_id(trusted[0].der), "CN=Plain Root,O=Halvoren tests");

  TestCertificateSpec plain_intermediate = intermediate_spec();
  plain_intermediate.key_ids = false;
  plain_intermediate.key = "plain-intermediate";
  const std::vector<TestCertificate> issued = testing::make_test_certificates(
      dir_->path(), {leaf, plain_intermediate}, testing::TestIssuer{trusted[0].der, trusted[0].pkcs8_key});
  ASSERT_EQ(certificate_issuer_key_id(issued[1].der), "CN=Plain Root,O=Halvoren tests");
  const CertChainCheck found = verify_cert_chain({issued[0].der, issued[1].der}, cas);
  EXPECT_TRUE(found.ok()) << found.error;
  EXPECT_EQ(found.ca, issued[1].der);
  EXPECT_EQ(found.leaf, issued[0].der);

  EXPECT_EQ(verify_cert_chain({issued[0].der, Bytes{0x30, 0x00}}, cas).error, "ERROR: Cannot parse certificate");
}

}  // namespace
}  // namespace halvoren
