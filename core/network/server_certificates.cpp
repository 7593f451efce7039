/*
 * Decides how a TLS connection to an index server is trusted, and records the decision in one file
 * per server under data_dir/certs. choose reads that file first: an empty file marks a server that
 * passed CA verification, a PEM file pins that exact certificate, and a missing file leads to a
 * probe. The probe tries a CA-verified handshake (is_ca_signed). If verification fails, it fetches
 * the certificate unverified, checks any expected fingerprint, saves the certificate and pins it.
 * The CA context is built once and shared under mutex_, while each pinned context is built from
 * the saved bytes.
 */
#include "core/network/server_certificates.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <system_error>
#include <tuple>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/foundations/atomic_file.h"
#include "core/foundations/base64.h"
#include "core/foundations/hash.h"
#include "core/foundations/paths.h"
#include "core/foundations/version.h"

namespace halvoren {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace fs = std::filesystem;

namespace {

// A saved file larger than this is not a certificate.
constexpr size_t kMaxCertificateFile = 1 << 20;

struct X509Free {
  void operator()(X509 *cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct BioFree {
  void operator()(BIO *bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The oldest OpenSSL error queued on this thread, in words; the queue is emptied so that
// a later TLS operation does not take it for its own.
std::string openssl_error(const std::string &fallback) {
  std::string text = fallback;
  if (const unsigned long code = ERR_peek_error()) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    text += std::string(" (") + buffer.data() + ")";
  }
  ERR_clear_error();
  return text;
}

std::string lowercase(std::string text) {
  // Only the configured fingerprint is folded, so hex entered in capitals compares in lower case.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// DER as PEM: 64 characters a line, each line ended, so "-----END CERTIFICATE-----"
// always starts a line of its own.
std::string der_to_pem(const Bytes &der) {
  const std::string body = base64_encode(der);
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  // Example: a 1000-byte DER gives 1336 characters of padded base64, which makes 20 full lines and
  // one line of 56.
  for (size_t i = 0; i < body.size(); i += 64) {
    pem += body.substr(i, 64);
    pem += '\n';
  }
  pem += "-----END CERTIFICATE-----\n";
  return pem;
}

// The DER of the first "CERTIFICATE" block of `pem`, parsed. Throws std::runtime_error
// naming the fault.
std::pair<Bytes, X509Ptr> parse_pem_certificate(const std::string &pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw std::runtime_error(openssl_error("out of memory"));
  // PEM_read_bio leaves headers alone: an encrypted block is not decrypted (nor is a
  // password asked for), its bytes just fail to parse below.
  for (;;) {
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *data = nullptr;
    long length = 0;
    // Each successful read allocates name, header and data, which are copied and freed below
    // before anything can throw. A failed read means no block is left.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1)
      throw std::runtime_error(openssl_error("no CERTIFICATE block"));
    const bool wanted = std::string_view(name) == PEM_STRING_X509;
    Bytes der(data, data + (length > 0 ? length : 0));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    // Blocks of other kinds, such as a private key stored before the certificate, are skipped and
    // the next block is read.
    if (!wanted) continue;
    const unsigned char *p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) throw std::runtime_error(openssl_error("not an X.509 certificate"));
    // d2i_X509 advances p past what it parsed, so leftover bytes mean the block held more than one
    // certificate.
    if (p != der.data() + der.size()) throw std::runtime_error("bytes after the X.509 certificate");
    // On success this leaves the thread's error queue empty, as openssl_error does on failure.
    ERR_clear_error();
    return {std::move(der), std::move(cert)};
  }
}

std::string time_text(const ASN1_TIME *time) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || ASN1_TIME_print(bio.get(), time) != 1) {
    ERR_clear_error();
    return "an unreadable time";
  }
  char *data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // A memory BIO's data has no terminating NUL, so the string is built from the reported size.
  return size > 0 && data ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// Why `cert` is outside its validity dates now; none when it is within them. An
// unreadable date counts as outside.
std::optional<std::string> outside_validity(X509 *cert) {
  const ASN1_TIME *not_after = X509_get0_notAfter(cert);
  const ASN1_TIME *not_before = X509_get0_notBefore(cert);
  // X509_cmp_current_time: -1 before now, 1 after, 0 for a malformed time.
  if (X509_cmp_current_time(not_after) <= 0) return "not valid after " + time_text(not_after);
  if (X509_cmp_current_time(not_before) >= 0) return "not valid before " + time_text(not_before);
  return std::nullopt;
}

bool is_certificate_verify_failure(const boost::system::error_code &ec) {
  if (ec.category() != asio::error::get_ssl_category()) return false;
  // value() is a signed int holding OpenSSL's packed error code. Converting through unsigned int
  // first stops a set high bit from sign-extending into unsigned long before ERR_GET_LIB and
  // ERR_GET_REASON unpack it.
  const auto code = static_cast<unsigned long>(static_cast<unsigned int>(ec.value()));
  return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

std::shared_ptr<ssl::context> client_context() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  // Every context refuses protocols below TLS 1.2 and refuses compression. Callers set the verify
  // mode themselves.
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  return ctx;
}

// Trusts `cert` alone, whatever its issuer (a pinned leaf need not be self-signed). The
// store alone already refuses other certificates; comparing the bytes in the handshake
// as well makes the pin hold exactly, whatever the caller checks afterwards.
std::shared_ptr<ssl::context> pinned_context(X509 *cert, const Bytes &der) {
  auto ctx = client_context();
  if (X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx->native_handle()), cert) != 1)
    throw ErrorParsingSSLCert(openssl_error("cannot trust the saved certificate"));
  // PARTIAL_CHAIN lets verification stop at the trusted leaf itself instead of needing a
  // self-signed root.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx->native_handle()), X509_V_FLAG_PARTIAL_CHAIN);
  ctx->set_verify_mode(ssl::verify_peer);
  ctx->set_verify_callback([der](bool preverified, ssl::verify_context &verify) {
    X509_STORE_CTX *store = verify.native_handle();
    // Intermediate depths and checks that have already failed pass through unchanged. Only the
    // server's own certificate, at depth 0, is compared.
    if (!preverified || X509_STORE_CTX_get_error_depth(store) != 0) return preverified;
    unsigned char *presented = nullptr;
    const int length = i2d_X509(X509_STORE_CTX_get_current_cert(store), &presented);
    const bool same = length > 0 && Bytes(presented, presented + length) == der;
    OPENSSL_free(presented);
    // Setting the error code gives the failed handshake a stated reason.
    if (!same) X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return same;
  });
  return ctx;
}

TlsChoice pinned_choice(X509 *cert, const Bytes &der) {
  // Host-name checking is off for a pin, because the byte comparison already singles out exactly
  // one certificate.
  return TlsChoice{pinned_context(cert, der), false, der};
}

void close_quietly(const std::shared_ptr<NotificationSession> &session) {
  // open may throw before session is assigned, so a null session is skipped.
  if (session) session->close();
}

}  // namespace

fs::path default_ca_file() {
  // An environment variable named by OpenSSL overrides the library's built-in default file, but
  // only when it is set and non-empty.
  if (const char *file = std::getenv(X509_get_default_cert_file_env()); file && *file) return file;
  return X509_get_default_cert_file();
}

bool matches_pinned(const NotificationSession &session, const Bytes &saved_der) {
  const std::optional<Bytes> presented = session.peer_certificate_der();
  return presented && *presented == saved_der;
}

void TlsChoice::apply(SessionOptions &options) const {
  options.tls = context;
  options.verify_host = verify_host;
}

bool TlsChoice::accepts(const NotificationSession &session) const {
  return !pinned_der || matches_pinned(session, *pinned_der);
}

ServerCertificates::ServerCertificates(ServerCertificatesOptions options)
    : options_(std::move(options)), certs_dir_(options_.data_dir / "certs") {
  make_dir(certs_dir_);
}

fs::path ServerCertificates::certificate_path(const ServerAddr &server) const {
  return certs_dir_ / server.certificate_file_name();
}

TlsChoice ServerCertificates::ca_choice() {
  std::lock_guard lock(mutex_);
  // The context is built on first use and reused by every later call. If loading the authorities
  // throws, ca_context_ stays empty and the next call tries again.
  if (!ca_context_) {
    auto ctx = client_context();
    ctx->set_verify_mode(ssl::verify_peer);
    boost::system::error_code ec;
    ctx->load_verify_file(options_.ca_file.string(), ec);
    // Clears whatever load_verify_file queued, whether or not ec is set, so later handshakes do
    // not inherit it.
    ERR_clear_error();
    if (ec)
      throw HalvorenError("cannot read the certificate authorities in " + options_.ca_file.string() + ": " +
                          ec.message());
    ca_context_ = std::move(ctx);
  }
  return TlsChoice{ca_context_, true, std::nullopt};
}

SessionOptions ServerCertificates::session_options(std::shared_ptr<ssl::context> context, bool verify_host,
                                                   const std::optional<SocksProxy> &proxy) const {
  SessionOptions o;
  o.tls = std::move(context);
  o.verify_host = verify_host;
  o.proxy = proxy;
  o.connect_timeout = options_.timeout;
  o.default_timeout = options_.timeout;
  o.logger = options_.logger;
  return o;
}

void ServerCertificates::check_fingerprint(const Bytes &der, bool is_main) const {
  if (!expects_fingerprint(is_main)) return;
  // The expected value is the hex of the SHA-256 of the certificate's DER.
  if (bh2u(sha256(der)) != lowercase(*options_.server_fingerprint)) {
    options_.logger.warning("cert fingerprint mismatch");
    // The event is raised before the throw, so listeners learn of the mismatch while the caller
    // sees only the exception.
    if (options_.on_event) options_.on_event("cert_mismatch");
    throw ErrorSSLCertFingerprintMismatch();
  }
  options_.logger.info("cert fingerprint verification passed");
}

std::optional<TlsChoice> ServerCertificates::from_saved_file(const fs::path &file, bool is_main) {
  std::string content;
  try {
    content = read_file(file, kMaxCertificateFile);
  } catch (const std::system_error &e) {
    // A missing file is the first-contact case: returning no value tells choose to probe the
    // server.
    if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    const std::string message = std::string("error parsing already saved cert: ") + e.what();
    options_.logger.error(message);
    throw ErrorParsingSSLCert(message);
  }
  if (content.empty()) {
    // The empty marker records a CA-signed server and holds no certificate to compare, so an
    // expected fingerprint cannot be met.
    if (expects_fingerprint(is_main)) throw InvalidOptionCombination();
    return ca_choice();
  }
  Bytes der;
  X509Ptr cert;
  try {
    std::tie(der, cert) = parse_pem_certificate(content);
  } catch (const std::runtime_error &e) {
    const std::string message = std::string("error parsing already saved cert: ") + e.what();
    options_.logger.error(message);
    throw ErrorParsingSSLCert(message);
  }
  // A saved certificate that is expired or not yet valid is deleted and no value is returned, so
  // choose probes the server again. A failed deletion throws instead of keeping the stale file.
  if (const std::optional<std::string> why = outside_validity(cert.get())) {
    options_.logger.info("certificate has expired: " + *why);
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) throw std::system_error(ec, "cannot delete the expired certificate " + file.string());
    return std::nullopt;
  }
  // The fingerprint is checked on every load, so a saved certificate that no longer matches the
  // expected fingerprint is refused.
  check_fingerprint(der, is_main);
  return pinned_choice(cert.get(), der);
}

asio::awaitable<bool> ServerCertificates::is_ca_signed(const ServerAddr &server,
                                                       const std::optional<SocksProxy> &proxy) {
  const TlsChoice ca = ca_choice();
  // The server.version exchange makes the probe a real request after the handshake, not just a
  // connect.
  const json::Array version_args{"zuno-halvoren/" + std::string(HALVOREN_VERSION), std::string(PROTOCOL_VERSION)};
  std::shared_ptr<NotificationSession> session;
  try {
    session = co_await NotificationSession::open(server.host(), static_cast<uint16_t>(server.port()),
                                                 session_options(ca.context, true, proxy));
    co_await session->send_request("server.version", version_args, options_.timeout);
  } catch (const boost::system::system_error &e) {
    close_quietly(session);
    // Only a failed certificate verification means "not CA signed". Cancellation propagates
    // unchanged, and any other socket error becomes ErrorGettingSSLCertFromServer.
    if (is_certificate_verify_failure(e.code())) co_return false;
    if (e.code() == asio::error::operation_aborted) throw;
    throw ErrorGettingSSLCertFromServer(e.what());
  } catch (const ConnectError &e) {
    throw ErrorGettingSSLCertFromServer(e.what());
  } catch (...) {
    close_quietly(session);
    throw;
  }
  session->close();
  co_return true;
}

asio::awaitable<Bytes> ServerCertificates::fetch_certificate(const ServerAddr &server,
                                                             const std::optional<SocksProxy> &proxy) {
  // Trusts anything: the certificate is only taken here, never used to send.
  auto any = client_context();
  any->set_verify_mode(ssl::verify_none);
  asio::steady_timer delay(co_await asio::this_coro::executor);
  for (int attempt = 1; attempt <= CERTIFICATE_FETCH_TRIES; ++attempt) {
    // The delay comes only between tries, never before the first.
    if (attempt > 1) {
      delay.expires_after(options_.retry_delay);
      co_await delay.async_wait(asio::use_awaitable);
    }
    std::optional<Bytes> der;
    try {
      auto session = co_await NotificationSession::open(server.host(), static_cast<uint16_t>(server.port()),
                                                        session_options(any, false, proxy));
      der = session->peer_certificate_der();
      session->close();
    } catch (const boost::system::system_error &e) {
      // Cancellation ends the loop at once. Other failures are logged and the next try starts.
      if (e.code() == asio::error::operation_aborted) throw;
      options_.logger.info("failed to get cert (try " + std::to_string(attempt) + "): " + e.what());
    } catch (const NetworkException &e) {
      options_.logger.info("failed to get cert (try " + std::to_string(attempt) + "): " + e.what());
    }
    // A session that opened but presented no certificate also counts as a failed try.
    if (der) {
      options_.logger.info("succeeded in getting cert");
      co_return std::move(*der);
    }
  }
  throw GracefulDisconnect("could not get certificate after " + std::to_string(CERTIFICATE_FETCH_TRIES) + " tries");
}

asio::awaitable<TlsChoice> ServerCertificates::choose(ServerAddr server, bool is_main,
                                                      std::optional<SocksProxy> proxy) {
  // Plain "t" servers get a default TlsChoice, which carries no TLS context.
  if (server.protocol() != "s") co_return TlsChoice{};
  const fs::path file = certificate_path(server);
  if (std::optional<TlsChoice> saved = from_saved_file(file, is_main)) co_return std::move(*saved);

  if (co_await is_ca_signed(server, proxy)) {
    options_.logger.info("the server is CA signed: " + server.host());
    if (expects_fingerprint(is_main)) throw InvalidOptionCombination();
    // The empty file, readable only by its owner, records the CA verdict so that later choices
    // skip the probe.
    write_file_atomically(file, "", 0600);
    co_return ca_choice();
  }
  // Another choice for the same host may have pinned it meanwhile: that one stands.
  if (std::optional<TlsChoice> saved = from_saved_file(file, is_main)) co_return std::move(*saved);

  options_.logger.info("the server is not CA signed, fetching its certificate: " + server.host());
  const Bytes der = co_await fetch_certificate(server, proxy);
  // The fingerprint is checked before saving, so a mismatching certificate is never written.
  check_fingerprint(der, is_main);
  const std::string pem = der_to_pem(der);
  // Parsing the PEM just built yields the X509 that the trust store needs, and shows that the
  // saved file will parse when it is read back.
  auto [saved_der, cert] = parse_pem_certificate(pem);
  write_file_atomically(file, pem, 0600);
  co_return pinned_choice(cert.get(), saved_der);
}

}  // namespace halvoren
