/*
 * Generates keys and X.509 certificates with OpenSSL for TLS tests. make_test_certificates builds
 * a chain from a list of specs, leaf first and top last. Each certificate is signed by the key of
 * the spec after it, and the top by a given outside issuer or by itself; each private key is
 * written to a PEM file. make_test_certificate_chain makes a fixed authority-and-leaf pair and
 * writes the key in two formats plus a PEM chain file, and every OpenSSL failure becomes a
 * runtime_error through check.
 */
#include "support/test_certificates.h"

#include <map>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace halvoren::testing {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char *what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Cert certificate(EVP_PKEY *key, const char *common_name, int serial, X509 *issuer, EVP_PKEY *issuer_key) {
  Cert x509(X509_new(), X509_free);
  check(x509 != nullptr, "X509_new");
  // The version value 2 means X.509 v3.
  X509_set_version(x509.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), serial);
  // Valid from now for one day.
  X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x509.get()), 24 * 3600);
  X509_set_pubkey(x509.get(), key);
  X509_NAME *name = X509_get_subject_name(x509.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(common_name), -1, -1, 0);
  // With no issuer, the certificate names itself as issuer and is signed with its own key.
  X509_set_issuer_name(x509.get(), issuer ? X509_get_subject_name(issuer) : name);
  check(X509_sign(x509.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return x509;
}

Bytes der_of(X509 *x509) {
  unsigned char *der = nullptr;
  // Given a null output pointer, i2d_X509 allocates the buffer, which is copied out and then
  // released with OPENSSL_free.
  const int size = i2d_X509(x509, &der);
  check(size > 0, "i2d_X509");
  Bytes out(der, der + size);
  OPENSSL_free(der);
  return out;
}

template <class Write>
void write_file(const std::filesystem::path &path, Write write) {
  // The BIO is freed on return, which closes the file.
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(path.c_str(), "w"), BIO_free);
  check(out != nullptr, "cannot create a file");
  check(write(out.get()), "cannot write a file");
}

std::string pem_of(X509 *x509) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  check(out && PEM_write_bio_X509(out.get(), x509) == 1, "PEM_write_bio_X509");
  char *data = nullptr;
  // The pointer refers into the BIO's own buffer, so the data is copied before the BIO is freed.
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

using SharedKey = std::shared_ptr<EVP_PKEY>;

// A non-empty name is generated once and then shared across calls for the life of the process, so
// two specs both named "a" get one key. An empty name always gives a fresh key. A name starting
// with "ec:" gives a P-256 key; any other name gives a 2048-bit RSA key.
SharedKey key_named(const std::string &name) {
  static std::map<std::string, SharedKey> keys;
  const auto make = [&] {
    SharedKey key(name.starts_with("ec:") ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048), EVP_PKEY_free);
    check(key != nullptr, "key generation");
    return key;
  };
  if (name.empty()) return make();
  SharedKey &key = keys[name];
  if (!key) key = make();
  return key;
}

void add_extension(X509 *x509, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  // The issuer set in the context is what the authority key identifier is taken from.
  X509V3_set_ctx(&ctx, issuer, x509, nullptr, nullptr, 0);
  X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(extension != nullptr && X509_add_ext(x509, extension, -1) == 1, "extension");
  X509_EXTENSION_free(extension);
}

}  // namespace

std::vector<TestCertificate> make_test_certificates(const std::filesystem::path &dir,
                                                    const std::vector<TestCertificateSpec> &specs,
                                                    const std::optional<TestIssuer> &issuer) {
  Cert outside_issuer(nullptr, X509_free);
  SharedKey outside_key;
  // The outside issuer's certificate comes as DER and its key from the PEM file at pkcs8_key;
  // failing to read either throws.
  if (issuer) {
    const unsigned char *p = issuer->der.data();
    outside_issuer.reset(d2i_X509(nullptr, &p, static_cast<long>(issuer->der.size())));
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(issuer->pkcs8_key.c_str(), "r"), BIO_free);
    outside_key.reset(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    check(outside_issuer && outside_key, "reading the issuer");
  }
  std::vector<SharedKey> keys;
  // All keys are fetched up front, because each certificate below the top is signed with the key
  // of the next spec.
  for (const TestCertificateSpec &spec : specs) keys.push_back(key_named(spec.key));

  // From the last (the top) down, so that each issuer exists before what it signs.
  std::vector<TestCertificate> out(specs.size());
  Cert above(nullptr, X509_free);
  for (size_t i = specs.size(); i-- > 0;) {
    const TestCertificateSpec &spec = specs[i];
    const bool top = i + 1 == specs.size();
    X509 *issuer_cert = top ? outside_issuer.get() : above.get();
    // With three specs, index 2 is signed by the outside key or, without one, by its own key;
    // index 1 is signed by keys[2], and index 0 by keys[1].
    EVP_PKEY *signing_key = top ? (outside_key ? outside_key.get() : keys[i].get()) : keys[i + 1].get();

    Cert x509(X509_new(), X509_free);
    check(x509 != nullptr, "X509_new");
    X509_set_version(x509.get(), 2);
    // Serials are 100+i, so index 0 gets 100.
    ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), static_cast<long>(100 + i));
    // not_before and not_after are offsets in seconds from now, so a negative not_after gives a
    // certificate that has already expired.
    X509_gmtime_adj(X509_getm_notBefore(x509.get()), spec.not_before);
    X509_gmtime_adj(X509_getm_notAfter(x509.get()), spec.not_after);
    X509_set_pubkey(x509.get(), keys[i].get());
    X509_NAME *name = X509_get_subject_name(x509.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Halvoren tests"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(spec.common_name.c_str()), -1, -1, 0);
    // Without an outside issuer, the top is self-issued: its issuer name equals its own subject.
    X509 *issuer_or_self = issuer_cert ? issuer_cert : x509.get();
    X509_set_issuer_name(x509.get(), X509_get_subject_name(issuer_or_self));
    if (spec.ca) add_extension(x509.get(), issuer_or_self, NID_basic_constraints, "critical,CA:TRUE");
    if (spec.key_ids) {
      add_extension(x509.get(), issuer_or_self, NID_subject_key_identifier, "hash");
      add_extension(x509.get(), issuer_or_self, NID_authority_key_identifier, "keyid:always");
    }
    const EVP_MD *digest = EVP_get_digestbyname(spec.digest.c_str());
    check(digest != nullptr, "digest name");
    check(X509_sign(x509.get(), signing_key, digest) > 0, "X509_sign");

    out[i].der = der_of(x509.get());
    out[i].pem = pem_of(x509.get());
    // The index in the file name keeps apart two specs that share a common name.
    out[i].pkcs8_key = dir / (spec.common_name + "-" + std::to_string(i) + ".key");
    write_file(out[i].pkcs8_key, [&](BIO *b) {
      return PEM_write_bio_PrivateKey(b, keys[i].get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    // Kept as the issuer of the next, lower index.
    above = std::move(x509);
  }
  return out;
}

TestCertificateChain make_test_certificate_chain(const std::filesystem::path &dir, const std::string &common_name,
                                                 bool ec) {
  // Each call makes fresh keys, unlike key_named's cache.
  const auto new_key = [ec] { return Key(ec ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048), EVP_PKEY_free); };
  Key authority_key = new_key(), key = new_key();
  check(authority_key && key, "key generation");
  Cert authority = certificate(authority_key.get(), "Test Authority", 1, nullptr, nullptr);
  // The leaf is signed by the authority's key; the two get serials 1 and 2.
  Cert leaf = certificate(key.get(), common_name.c_str(), 2, authority.get(), authority_key.get());

  TestCertificateChain files{dir / "key-pkcs8.pem", dir / "key-traditional.pem", dir / "chain.pem",
                             {der_of(leaf.get()), der_of(authority.get())}};
  write_file(files.pkcs8_key, [&](BIO *b) {
    return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  write_file(files.traditional_key, [&](BIO *b) {
    return PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  write_file(files.chain, [&](BIO *b) {
    // The chain file begins with a plain text line before the PEM blocks.
    return BIO_puts(b, "Leaf first, then its issuer.\n") > 0 && PEM_write_bio_X509(b, leaf.get()) == 1 &&
           PEM_write_bio_X509(b, authority.get()) == 1;
  });
  return files;
}

}  // namespace halvoren::testing
