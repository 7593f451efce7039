// The self-signed certificate the local servers present over TLS, made at start.
#pragma once

#include <chrono>
#include <memory>
#include <string>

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

  // A server context (TLS 1.2 and later) presenting this certificate.
  std::shared_ptr<boost::asio::ssl::context> server_context() const;
};

}  // namespace halvoren::regtest
