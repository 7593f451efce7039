/*
 * Sends SNI only for host names, since SNI carries no IP literals, then, when asked, makes the
 * certificate check match the address or name.
 */
#include "core/network/tls_host.h"

#include <openssl/x509v3.h>

#include "core/network/server_addr.h"

namespace halvoren {

void expect_tls_host(SSL *ssl, const std::string &host, bool verify_host) {
  const bool literal = is_ip_literal(host);
  if (!literal) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (!verify_host) return;
  if (literal) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  else SSL_set1_host(ssl, host.c_str());
}

}  // namespace halvoren
