// Which TLS trust each index server gets. A server whose certificate the trusted
// certificate authorities vouch for is checked against them, host name included, every
// time; any other server is trusted on first contact: its certificate is fetched, saved
// in the data directory's "certs" folder and from then on is the only one accepted.
//
// The file "certs/<host>" records the decision: empty for a CA-signed server, the PEM
// certificate for a pinned one, missing before the first contact.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/foundations/bytes.h"
#include "core/foundations/logging.h"
#include "core/network/notification_session.h"
#include "core/network/server_addr.h"
#include "core/network/socks.h"

namespace halvoren {

// Connections tried to fetch a server's certificate before giving up.
inline constexpr int CERTIFICATE_FETCH_TRIES = 10;

// The system's list of trusted certificate authorities: $SSL_CERT_FILE when set, else
// OpenSSL's default file (on Debian /etc/ssl/certs/ca-certificates.crt, by a link).
std::filesystem::path default_ca_file();

// Whether `session` presented exactly the certificate `saved_der`, byte for byte.
bool matches_pinned(const NotificationSession &session, const Bytes &saved_der);

// The TLS trust for one server.
struct TlsChoice {
  // Null for a plain TCP server.
  std::shared_ptr<boost::asio::ssl::context> context;
  // True for a CA-signed server: the certificate must name the host.
  bool verify_host = false;
  // A pinned server's saved certificate (DER). Its context already trusts nothing else
  // and refuses any other certificate during the handshake; accepts() checks it again
  // on the open session, as a second line.
  std::optional<Bytes> pinned_der;

  // Sets `tls` and `verify_host` of `options`.
  void apply(SessionOptions &options) const;
  // Whether an open session may be used: always for a CA-signed or plain server, for a
  // pinned one only when it presented the saved certificate.
  bool accepts(const NotificationSession &session) const;
};

struct ServerCertificatesOptions {
  // The data directory; the certificates go to its "certs" folder (created 0700).
  std::filesystem::path data_dir{};
  // The trusted certificate authorities, a file of PEM certificates.
  std::filesystem::path ca_file = default_ca_file();
  // The main server's expected certificate: hex SHA-256 of its DER, either letter case.
  std::optional<std::string> server_fingerprint{};
  // Between two tries to fetch a certificate.
  std::chrono::milliseconds retry_delay = std::chrono::seconds(1);
  // For each connection and for the first contact's reply.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // Told of events; "cert_mismatch" when the main server's certificate does not have
  // the expected fingerprint.
  std::function<void(const std::string &event)> on_event{};
  Logger logger = get_logger("server_certificates");
};

// One per data directory. Safe to use from several coroutines and threads.
class ServerCertificates {
 public:
  // Creates the "certs" folder when missing. Throws std::filesystem::filesystem_error
  // when it cannot.
  explicit ServerCertificates(ServerCertificatesOptions options);

  const std::filesystem::path &certs_dir() const { return certs_dir_; }
  // The file that records the decision for `server`'s host.
  std::filesystem::path certificate_path(const ServerAddr &server) const;

  // The TLS trust for `server` (a choice with no context for a plain TCP server), making
  // first contact through `proxy` when the host has no file yet. Throws:
  //  - InvalidOptionCombination: a server fingerprint is configured and the main server
  //    is CA-signed;
  //  - ErrorParsingSSLCert: the saved file holds no readable certificate;
  //  - ErrorSSLCertFingerprintMismatch: the main server's certificate is not the
  //    expected one (on_event("cert_mismatch") was called; nothing is saved);
  //  - ErrorGettingSSLCertFromServer: first contact failed to connect (socket,
  //    connection, proxy, TLS failure other than an untrusted certificate);
  //  - GracefulDisconnect("could not get certificate after 10 tries");
  //  - HalvorenError: the certificate authorities cannot be read;
  //  - what the first contact's request throws (RPCError, RequestTimedOut, ...);
  //  - std::system_error when the file cannot be written.
  boost::asio::awaitable<TlsChoice> choose(ServerAddr server, bool is_main,
                                           std::optional<SocksProxy> proxy = std::nullopt);

 private:
  // The choice from an existing file; none when there is no file (any more).
  std::optional<TlsChoice> from_saved_file(const std::filesystem::path &file, bool is_main);
  // Opens a session verified against the certificate authorities and asks the version.
  // True when that worked, false when the certificate was not trusted.
  boost::asio::awaitable<bool> is_ca_signed(const ServerAddr &server, const std::optional<SocksProxy> &proxy);
  boost::asio::awaitable<Bytes> fetch_certificate(const ServerAddr &server, const std::optional<SocksProxy> &proxy);
  // Throws when the main server's certificate is not the configured one.
  void check_fingerprint(const Bytes &der, bool is_main) const;
  bool expects_fingerprint(bool is_main) const { return is_main && options_.server_fingerprint.has_value(); }
  TlsChoice ca_choice();
  SessionOptions session_options(std::shared_ptr<boost::asio::ssl::context> context, bool verify_host,
                                 const std::optional<SocksProxy> &proxy) const;

  ServerCertificatesOptions options_;
  std::filesystem::path certs_dir_;
  std::mutex mutex_;
  std::shared_ptr<boost::asio::ssl::context> ca_context_;  // read once, shared by sessions
};

}  // namespace halvoren
