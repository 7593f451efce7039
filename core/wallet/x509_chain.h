// The X.509 side of signed payment requests: the certificate authorities the wallet
// trusts, and the check that a merchant's certificate chain leads to one of them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/bytes.h"

namespace halvoren {

// The system's bundle of trusted authorities.
inline constexpr const char *DEFAULT_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt";

// Trusted certificate authorities, each kept as DER and found by the SHA-1 fingerprint
// of that DER or by its key id: the hex of its subject key identifier, or the text of
// its subject name when it has none.
class TrustedCAs {
 public:
  TrustedCAs() = default;

  // Every "CERTIFICATE" block of a PEM bundle that parses and is within its validity
  // dates; other certificates are skipped (logged as "cert error: ..."). Reading stops at
  // the first block that is not PEM. A file that cannot be read gives an empty list.
  static TrustedCAs from_pem_file(const std::filesystem::path &bundle = DEFAULT_CA_BUNDLE);
  static TrustedCAs from_pem(std::string_view pem);

  // Adds one certificate; false (nothing added) when it does not parse or is outside its
  // validity dates.
  bool add(const Bytes &der);

  size_t size() const { return by_fingerprint_.size(); }
  bool empty() const { return by_fingerprint_.empty(); }
  // The DER of the authority with this SHA-1 fingerprint (20 bytes), or null.
  const Bytes *find_by_fingerprint(const Bytes &sha1) const;
  // The DER of the authority with this key id, or null.
  const Bytes *find_by_key_id(const std::string &key_id) const;

 private:
  std::map<Bytes, Bytes> by_fingerprint_;
  std::map<std::string, Bytes> by_key_id_;
};

// The key id a certificate is indexed by (see TrustedCAs), and the one it names for its
// issuer: the hex of its authority key identifier, or the text of its issuer name when it
// has none. Empty for bytes that are not a certificate.
std::string certificate_key_id(const Bytes &der);
std::string certificate_issuer_key_id(const Bytes &der);

// The common name (OID 2.5.4.3) of a certificate's subject; "unknown" when it has none
// or the bytes are not a certificate.
std::string certificate_common_name(const Bytes &der);

struct CertChainCheck {
  // When the chain holds: its first certificate and the last one supplied (the
  // authority), as DER.
  std::optional<Bytes> leaf, ca;
  std::string error;  // why not, otherwise
  bool ok() const { return leaf.has_value(); }
};

// Checks a chain of DER certificates, the signer's first:
// - each certificate parses ("ERROR: Cannot parse certificate") and is within its
//   validity dates ("Certificate has not entered its valid date range. (CN)",
//   "Certificate has expired. (CN)"), every one of them, not only the first;
// - every certificate after the first has basicConstraints cA true ("ERROR: Supplied CA
//   Certificate Error");
// - there are at least two ("ERROR: CA Certificate Chain Not Provided by Payment
//   Processor");
// - the last one is trusted, or names (by authority key id or issuer text) a trusted
//   authority, which then ends the chain ("Supplied CA Not Found in Trusted CA Store.");
// - each certificate is signed, by RSA PKCS #1 v1.5 with SHA-1, SHA-256, SHA-384 or
//   SHA-512 ("Algorithm not supported: <name>"), with the key of the next one
//   ("Certificate not Signed by Provided CA Certificate Chain").
CertChainCheck verify_cert_chain(const std::vector<Bytes> &chain, const TrustedCAs &cas);

}  // namespace halvoren
