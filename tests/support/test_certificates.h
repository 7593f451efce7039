// Throw-away RSA keys and X.509 certificates written as PEM files, for tests of signing.
#pragma once

#include <filesystem>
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

}  // namespace halvoren::testing
