// Throw-away RSA keys and X.509 certificates written as PEM files, for tests of signing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/foundations/bytes.h"

namespace halvoren::testing {

// A leaf certificate for `common_name` issued by a self-signed authority, with the
// leaf's key: 2048-bit RSA, or P-256 with `ec`. Files in `dir`: the key as PKCS #8
// ("PRIVATE KEY") and in its algorithm's own format ("RSA PRIVATE KEY", "EC PRIVATE
// KEY"), the chain (leaf, then authority) as PEM.
struct TestCertificateChain {
  std::filesystem::path pkcs8_key;
  std::filesystem::path traditional_key;
  std::filesystem::path chain;
  std::vector<Bytes> der;  // DER of the leaf and the authority, in that order
};
TestCertificateChain make_test_certificate_chain(const std::filesystem::path &dir, const std::string &common_name,
                                                 bool ec = false);

// One certificate of a chain made by make_test_certificates.
struct TestCertificateSpec {
  std::string common_name = "";
  bool ca = true;                 // basicConstraints cA true (absent when false)
  long not_before = -3600;        // seconds from now
  long not_after = 24 * 3600;     // seconds from now
  bool key_ids = true;            // subject and authority key identifiers
  std::string digest = "SHA256";  // the issuer signs with it
  // Certificates with the same non-empty key name share a key for the whole program
  // (saves making one); empty: a key of their own. "ec:" names a P-256 key, the others
  // are 2048-bit RSA.
  std::string key = "";
};

struct TestCertificate {
  Bytes der;
  std::string pem;
  std::filesystem::path pkcs8_key;  // the certificate's private key
};

// Certificates in the order given, each issued by the next; the last is issued by
// `issuer` (its certificate and key), or self-signed without one. Keys are written to
// `dir` as "<common name>-<index>.key".
struct TestIssuer {
  Bytes der;
  std::filesystem::path pkcs8_key;
};
std::vector<TestCertificate> make_test_certificates(const std::filesystem::path &dir,
                                                    const std::vector<TestCertificateSpec> &specs,
                                                    const std::optional<TestIssuer> &issuer = std::nullopt);

}  // namespace halvoren::testing
