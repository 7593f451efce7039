#include "support/test_certificates.h"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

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
  X509_set_version(x509.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(x509.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x509.get()), 24 * 3600);
  X509_set_pubkey(x509.get(), key);
  X509_NAME *name = X509_get_subject_name(x509.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(common_name), -1, -1, 0);
  X509_set_issuer_name(x509.get(), issuer ? X509_get_subject_name(issuer) : name);
  check(X509_sign(x509.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return x509;
}

Bytes der_of(X509 *x509) {
  unsigned char *der = nullptr;
  const int size = i2d_X509(x509, &der);
  check(size > 0, "i2d_X509");
  Bytes out(der, der + size);
  OPENSSL_free(der);
  return out;
}

template <class Write>
void write_file(const std::filesystem::path &path, Write write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(path.c_str(), "w"), BIO_free);
  check(out != nullptr, "cannot create a file");
  check(write(out.get()), "cannot write a file");
}

}  // namespace

TestCertificateChain make_test_certificate_chain(const std::filesystem::path &dir, const std::string &common_name,
                                                 bool ec) {
  const auto new_key = [ec] { return Key(ec ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048), EVP_PKEY_free); };
  Key authority_key = new_key(), key = new_key();
  check(authority_key && key, "key generation");
  Cert authority = certificate(authority_key.get(), "Test Authority", 1, nullptr, nullptr);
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
    return BIO_puts(b, "Leaf first, then its issuer.\n") > 0 && PEM_write_bio_X509(b, leaf.get()) == 1 &&
           PEM_write_bio_X509(b, authority.get()) == 1;
  });
  return files;
}

}  // namespace halvoren::testing
