// The certificate the local servers present over TLS: self-signed and made at start, or
// for tests of CA trust, issued by a test certificate authority.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

namespace halvoren::regtest {

struct TlsIdentity {
  std::string certificate_pem;
  std::string private_key_pem;  // never logged or written by this module
  std::string fingerprint_sha256;  // lowercase hex of the SHA-256 of the DER certificate

  // A new P-256 key and a certificate for "127.0.0.1" and "localhost" (subject and
  // alternative names), valid from `not_before` to `not_after`. The default window starts
  // an hour ago and lasts a year; a window in the past makes an expired certificate.
  static TlsIdentity make_self_signed(std::chrono::system_clock::time_point not_before,
                                      std::chrono::system_clock::time_point not_after);
  static TlsIdentity make_self_signed();

  // A test certificate authority: a new P-256 key and a self-signed CA certificate
  // (CA:TRUE, keyCertSign) with `common_name` as subject, valid from an hour ago for a
  // year. Its certificate_pem is what a client trusts; it signs with make_signed_by.
  static TlsIdentity make_ca(const std::string &common_name = "Halvoren regtest CA");
  // A new P-256 key and a leaf certificate issued and signed by `ca`, naming `names`
  // (host names or IP address literals; the first is also the subject), valid from an
  // hour ago for a year. The chain served is the leaf alone: clients trust the CA.
  static TlsIdentity make_signed_by(const TlsIdentity &ca,
                                    const std::vector<std::string> &names = {"127.0.0.1", "localhost"});

  // A server context (TLS 1.2 and later) presenting this certificate.
  std::shared_ptr<boost::asio::ssl::context> server_context() const;
};

}  // namespace halvoren::regtest
