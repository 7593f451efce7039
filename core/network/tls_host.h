// Telling OpenSSL which server a TLS connection is meant for.
#pragma once

#include <string>

#include <openssl/ssl.h>

namespace halvoren {

// Sends the name (SNI) for a host name, and when `verify_host` is set makes the
// certificate check require it: OpenSSL checks the certificate's name only when told
// which name to expect (an IP address literal is checked in its address form).
void expect_tls_host(SSL *ssl, const std::string &host, bool verify_host);

}  // namespace halvoren
