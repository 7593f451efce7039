// The TLS trust chosen for each server, against the local regtest network serving a
// self-signed certificate or one issued by a test certificate authority.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <utility>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "core/foundations/hash.h"
#include "core/network/chain_fixtures.h"
#include "core/network/server_certificates.h"
#include "regtest/network.h"
#include "support/program_runner.h"
#include "support/socks_server.h"
#include "support/test_files.h"
#include "support/run_coroutine.h"
#include "core/foundations/coroutine_frames.h"

namespace halvoren {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using regtest::TlsIdentity;

// Named, not braced in place: g++ 12 cannot take a braced list inside a co_await.
const json::Array kVersionArgs{"test", "1.4.2"};

// Parses the first PEM certificate in the text and re-encodes it as DER. It returns empty Bytes
// when nothing parses.
Bytes der_of(const std::string &pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return {};
  unsigned char *der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  // i2d_X509 returns a negative length on failure; clamping to zero yields empty Bytes rather than
  // a bad range.
  Bytes out(der, der + (n > 0 ? n : 0));
  // The DER buffer was allocated by OpenSSL, so it is released with OPENSSL_free.
  OPENSSL_free(der);
  return out;
}

// The same certificate with another serial number, signed again by the same key: same
// name and key, other bytes.
TlsIdentity reissued(const TlsIdentity &original) {
  // Each BIO and object is held by a unique_ptr with its OpenSSL free function, so the throws
  // below leak nothing.
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
      BIO_new_mem_buf(original.certificate_pem.data(), static_cast<int>(original.certificate_pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(original.private_key_pem.data(), static_cast<int>(original.private_key_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!cert || !key) throw std::runtime_error("cannot read the identity");
  // Changing the serial changes the DER bytes, and re-signing with the same key keeps the
  // certificate valid under the same name and key.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error("cannot sign");
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(out.get(), cert.get());
  char *data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  // The copy keeps the original private key, so the server can present the new certificate.
  TlsIdentity copy = original;
  copy.certificate_pem.assign(data, static_cast<size_t>(size));
  // The fingerprint is recomputed from the new DER, because the bytes differ from the original's.
  copy.fingerprint_sha256 = bh2u(sha256(der_of(copy.certificate_pem)));
  return copy;
}

// Used to hand over the served fingerprint in uppercase. The unsigned char cast keeps std::toupper
// defined for bytes above 127.
std::string uppercase(std::string text) {
  for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Each test gets a fresh temporary data directory, CA file, event log and io_context. The regtest
// network exists only after start().
class ServerCertificatesWithRegtest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { chain_test::load_x11(); }

  void SetUp() override {
    // The trusted list holds a stranger, so that only the test CA's servers pass it.
    ca_file_ = dir_.path() / "ca.pem";
    // A CA unrelated to every served certificate, so a server verifies only when a test appends
    // its own CA.
    testing::put(ca_file_, TlsIdentity::make_ca("Unrelated CA").certificate_pem);
  }
  // Starts a fresh regtest network with one block, serving `identity` when one is given. It
  // snapshots the network state, which the accessors below read.
  void start(std::optional<TlsIdentity> identity = std::nullopt) {
    regtest::NetworkOptions o;
    o.initial_blocks = 1;
    o.control = false;
    o.tls_identity = std::move(identity);
    network_ = std::make_unique<regtest::RegtestNetwork>(o);
    network_->start();
    state_ = network_->state();
  }
  // The TLS port of the first server, read from the snapshot taken by start().
  uint16_t ssl() const { return static_cast<uint16_t>(state_.at("servers").at(0).at("ssl_port").as_int()); }
  ServerAddr server() const { return ServerAddr("127.0.0.1", ssl(), "s"); }
  // Served by nothing: a choice for it can only come from the saved file.
  ServerAddr unreachable() const {
    // Binds an ephemeral port; the acceptor closes on return, leaving a port with nothing
    // listening.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return ServerAddr("127.0.0.1", a.local_endpoint().port(), "s");
  }
  // Read from the snapshot, so it stays usable after network_ is reset and still names the
  // certificate served at start.
  std::string served_pem() const { return state_.at("certificate_pem").as_string(); }

  ServerCertificatesOptions options() {
    ServerCertificatesOptions o;
    o.data_dir = dir_.path();
    o.ca_file = ca_file_;
    // No retry delay, so the retry test does not wait between attempts.
    o.retry_delay = 0ms;
    o.timeout = 10s;
    // Records every event ServerCertificates reports, for the tests to compare.
    o.on_event = [this](const std::string &event) { events_.push_back(event); };
    return o;
  }
  fs::path file() const { return dir_.path() / "certs" / "127.0.0.1"; }
  // Puts `content` in the file of 127.0.0.1 as if saved before.
  void save(const std::string &content) const {
    // The certs directory may not exist yet before the first choose().
    fs::create_directories(file().parent_path());
    testing::put(file(), content);
  }

  // Bodies are named coroutines: g++ 12 warns wrongly about the frames of coroutine lambdas.
  void run(asio::awaitable<void> body) { testing::run_coroutine(io_, std::move(body), std::chrono::seconds(60)); }

  testing::TempDir dir_;
  fs::path ca_file_;
  std::vector<std::string> events_;
  asio::io_context io_;
  std::unique_ptr<regtest::RegtestNetwork> network_;
  json::Value state_;
};

// Lets the choice set the TLS options of the session, then opens a session through the optional
// proxy.
asio::awaitable<std::shared_ptr<NotificationSession>> open_with(const TlsChoice &choice, const std::string &host,
                                                                uint16_t port,
                                                                std::optional<SocksProxy> proxy = std::nullopt) {
  SessionOptions o;
  choice.apply(o);
  o.proxy = std::move(proxy);
  o.connect_timeout = 10s;
  co_return co_await NotificationSession::open(host, port, std::move(o));
}

// Whether a TLS session with `choice` is refused during the handshake.
asio::awaitable<bool> refused(const TlsChoice &choice, const std::string &host, uint16_t port,
                              std::optional<SocksProxy> proxy = std::nullopt) {
  // A handshake refusal surfaces as system_error and counts as refused; other exception types
  // propagate. A session that opens is closed and reported as accepted.
  try {
    auto s = co_await open_with(choice, host, port, std::move(proxy));
    s->close();
  } catch (const boost::system::system_error &) {
    co_return true;
  }
  co_return false;
}

// The text of the failure of type E, none when `op` succeeds; other failures pass.
template <class E>
asio::awaitable<std::optional<std::string>> failure_of(asio::awaitable<TlsChoice> op) {
  // Only E is caught, so an unexpected failure of another type still fails the test.
  try {
    co_await std::move(op);
  } catch (const E &e) {
    co_return std::string(e.what());
  }
  co_return std::nullopt;
}

// ---------------------------------------------------------------- self-signed servers

asio::awaitable<void> selfSignedServerIsPinnedOnFirstContactAndOnlyItsCertificateIsTrusted(
    ServerCertificatesWithRegtest &t) {
  ServerCertificates certs(t.options());
  // Certificate files live in the certs directory, which is owner-only (0700).
  EXPECT_EQ(certs.certificate_path(t.server()).parent_path(), certs.certs_dir());
  EXPECT_EQ(testing::file_mode(certs.certs_dir()) & 0777, 0700u);

  // No file exists yet, so this first contact fetches the served certificate and pins it.
  const TlsChoice choice = co_await certs.choose(t.server(), true);
  EXPECT_TRUE(choice.context);
  // Stops early so the checks below never use a null context.
  if (!choice.context) co_return;
  // A pinned session checks the exact certificate, not the host name.
  EXPECT_FALSE(choice.verify_host);
  const Bytes served = der_of(t.served_pem());
  EXPECT_EQ(choice.pinned_der, served);
  // The file holds the server's certificate as PEM, owner-only.
  const std::string pem = testing::slurp(t.file());
  EXPECT_EQ(der_of(pem), served);
  // The file is exact PEM framing: a BEGIN line first and an END line with a newline last.
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_TRUE(pem.ends_with("\n-----END CERTIFICATE-----\n"));
  EXPECT_EQ(testing::file_mode(t.file()) & 0777, 0600u);

  auto s = co_await open_with(choice, "127.0.0.1", t.ssl());
  EXPECT_EQ((co_await s->send_request("server.version", kVersionArgs)).at(1).as_string(), "1.4.2");
  // The post-handshake check agrees with the pin on the live session.
  EXPECT_TRUE(choice.accepts(*s));
  s->close();

  // The next choice comes from the pin alone: a port where nothing listens gets it too
  // (the pin is per host).
  ServerCertificates again(t.options());
  const TlsChoice pinned = co_await again.choose(t.unreachable(), true);
  EXPECT_EQ(pinned.pinned_der, served);
  EXPECT_FALSE(pinned.verify_host);

  // A new certificate on the server is refused, and the pin stays.
  t.network_->control("new_certificate");
  // The old choice still pins the first certificate, so the new one fails the handshake.
  EXPECT_TRUE(co_await refused(choice, "127.0.0.1", t.ssl()));
  // The saved pin is reused, not replaced by the server's new certificate.
  const TlsChoice later = co_await again.choose(t.server(), true);
  EXPECT_EQ(later.pinned_der, served);
  EXPECT_TRUE(co_await refused(later, "127.0.0.1", t.ssl()));
  EXPECT_EQ(testing::slurp(t.file()), pem);
  // A pin refusal during the handshake reports no event here.
  EXPECT_TRUE(t.events_.empty());
}

TEST_F(ServerCertificatesWithRegtest, SelfSignedServerIsPinnedOnFirstContactAndOnlyItsCertificateIsTrusted) {
  start();
  run(selfSignedServerIsPinnedOnFirstContactAndOnlyItsCertificateIsTrusted(*this));
}

asio::awaitable<void> aCertificateReissuedWithThePinnedKeyIsRefused(ServerCertificatesWithRegtest &t,
                                                                    const TlsIdentity &pinned) {
  ServerCertificates certs(t.options());
  // is_main false still takes the pin saved before start.
  const TlsChoice choice = co_await certs.choose(t.server(), false);
  EXPECT_EQ(choice.pinned_der, der_of(pinned.certificate_pem));
  // Same name and key, but the bytes differ, so the pin comparison refuses it.
  EXPECT_TRUE(co_await refused(choice, "127.0.0.1", t.ssl()));

  // The check after the handshake says the same of a session that trusted anything.
  TlsChoice anything;
  // A bare client context lets the handshake finish, so matches_pinned can be checked on the open
  // session.
  anything.context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  auto s = co_await open_with(anything, "127.0.0.1", t.ssl());
  EXPECT_FALSE(matches_pinned(*s, der_of(pinned.certificate_pem)));
  EXPECT_FALSE(choice.accepts(*s));
  // The comparison is against the exact bytes actually served.
  EXPECT_TRUE(matches_pinned(*s, der_of(t.served_pem())));
  s->close();
}

TEST_F(ServerCertificatesWithRegtest, ACertificateReissuedWithThePinnedKeyIsRefused) {
  // The pin is made and saved first, then the network serves its reissued twin.
  const TlsIdentity pinned = TlsIdentity::make_self_signed();
  const TlsIdentity served = reissued(pinned);
  ASSERT_NE(der_of(served.certificate_pem), der_of(pinned.certificate_pem));
  start(served);
  save(pinned.certificate_pem);
  run(aCertificateReissuedWithThePinnedKeyIsRefused(*this, pinned));
}

asio::awaitable<void> anExpiredPinIsDeletedAndTheServerPinnedAgain(ServerCertificatesWithRegtest &t) {
  ServerCertificates certs(t.options());
  const TlsChoice choice = co_await certs.choose(t.server(), true);
  EXPECT_EQ(choice.pinned_der, der_of(t.served_pem()));
  // The stale file was replaced by the certificate actually served.
  EXPECT_EQ(der_of(testing::slurp(t.file())), der_of(t.served_pem()));
  auto s = co_await open_with(choice, "127.0.0.1", t.ssl());
  s->close();
}

TEST_F(ServerCertificatesWithRegtest, AnExpiredOrNotYetValidPinIsDeletedAndTheServerPinnedAgain) {
  start();
  const auto now = std::chrono::system_clock::now();
  // One window already past and one not yet begun; each saved pin must be discarded.
  for (const auto &[from, to] : {std::pair{now - 48h, now - 24h}, std::pair{now + 24h, now + 48h}}) {
    save(TlsIdentity::make_self_signed(from, to).certificate_pem);
    run(anExpiredPinIsDeletedAndTheServerPinnedAgain(*this));
    // run() leaves io_ stopped, so it is restarted before the next run.
    io_.restart();
  }
}

// ---------------------------------------------------------------- CA-signed servers

asio::awaitable<void> caSignedServerIsCheckedAgainstTheAuthoritiesHostIncluded(ServerCertificatesWithRegtest &t,
                                                                              uint16_t proxy_port) {
  ServerCertificates certs(t.options());
  // The server verifies against the CA file, so it is trusted by the authorities and not pinned.
  const TlsChoice choice = co_await certs.choose(t.server(), true);
  EXPECT_TRUE(choice.context);
  if (!choice.context) co_return;
  EXPECT_TRUE(choice.verify_host);
  EXPECT_FALSE(choice.pinned_der);
  EXPECT_TRUE(fs::exists(t.file()));
  // An empty file records the CA decision, with owner-only mode like a pin file.
  EXPECT_EQ(fs::file_size(t.file()), 0u);
  EXPECT_EQ(testing::file_mode(t.file()) & 0777, 0600u);

  auto s = co_await open_with(choice, "127.0.0.1", t.ssl());
  EXPECT_EQ((co_await s->send_request("server.version", kVersionArgs)).at(1).as_string(), "1.4.2");
  EXPECT_TRUE(choice.accepts(*s));
  s->close();

  // The same server under a name its certificate does not give is refused.
  const SocksProxy proxy{SocksProxy::Mode::socks5, "127.0.0.1", proxy_port, "", ""};
  EXPECT_TRUE(co_await refused(choice, "other.invalid", 50002, proxy));

  // The empty file stands for the decision: no contact next time.
  ServerCertificates again(t.options());
  // The port has no listener, so this choice can only come from the empty file.
  const TlsChoice known = co_await again.choose(t.unreachable(), true);
  EXPECT_TRUE(known.verify_host);
  EXPECT_FALSE(known.pinned_der);

  // Once the server changes to a self-signed certificate, it is refused.
  t.network_->control("new_certificate");
  EXPECT_TRUE(co_await refused(choice, "127.0.0.1", t.ssl()));
}

TEST_F(ServerCertificatesWithRegtest, CaSignedServerIsCheckedAgainstTheAuthoritiesHostIncluded) {
  const TlsIdentity ca = TlsIdentity::make_ca();
  // Two concatenated certificates; the second must still be read for the server to verify.
  testing::put(ca_file_, TlsIdentity::make_ca("Unrelated CA").certificate_pem + ca.certificate_pem);
  start(TlsIdentity::make_signed_by(ca));
  testing::SocksServerOptions po;
  po.names = {{"other.invalid", ssl()}};
  testing::SocksTestServer proxy(po);
  run(caSignedServerIsCheckedAgainstTheAuthoritiesHostIncluded(*this, proxy.port()));
}

asio::awaitable<void> caSignedForAnotherNameIsPinnedLikeASelfSignedOne(ServerCertificatesWithRegtest &t) {
  ServerCertificates certs(t.options());
  const TlsChoice choice = co_await certs.choose(t.server(), true);
  EXPECT_EQ(choice.pinned_der, der_of(t.served_pem()));
  auto s = co_await open_with(choice, "127.0.0.1", t.ssl());
  s->close();
}

TEST_F(ServerCertificatesWithRegtest, CaSignedForAnotherNameIsPinnedLikeASelfSignedOne) {
  const TlsIdentity ca = TlsIdentity::make_ca();
  testing::put(ca_file_, ca.certificate_pem);
  start(TlsIdentity::make_signed_by(ca, {"localhost"}));
  run(caSignedForAnotherNameIsPinnedLikeASelfSignedOne(*this));
}

// ---------------------------------------------------------------- the server fingerprint

struct FingerprintCase {
  const char *name;
  bool ca_signed;
  bool is_main;
  bool saved_before;  // the decision is already in the file
  // served_upper is the served SHA-256 in uppercase, to show that case is ignored; other is 64
  // 'a's, which never matches.
  enum { served_upper, other } fingerprint;
  // The outcome expected from choose(): a pin, CA trust, or one of the two exceptions.
  enum { pinned, ca, mismatch, invalid_combination } expected;
};

// Results return through pointers, since the coroutine runs inside run(). Exceptions other than
// these two propagate.
asio::awaitable<void> checkFingerprintCase(ServerCertificatesWithRegtest &t, FingerprintCase c, TlsChoice *out,
                                           std::optional<std::string> *mismatch,
                                           std::optional<std::string> *invalid) {
  ServerCertificatesOptions o = t.options();
  // The fingerprint option is set per case before ServerCertificates is built.
  o.server_fingerprint = c.fingerprint == FingerprintCase::served_upper ? uppercase(t.state_.at("certificate_sha256").as_string())
                                                                        : std::string(64, 'a');
  ServerCertificates certs(o);
  try {
    *out = co_await certs.choose(t.server(), c.is_main);
  } catch (const ErrorSSLCertFingerprintMismatch &e) {
    *mismatch = e.what();
  } catch (const InvalidOptionCombination &e) {
    *invalid = e.what();
  }
}

TEST_F(ServerCertificatesWithRegtest, TheMainServersFingerprintIsCheckedAndRefusedForCaSignedServers) {
  using C = FingerprintCase;
  // The rows show that the fingerprint is checked only for the main server, even over an existing
  // pin. For a CA-signed main server it is refused as an option combination, even when the
  // decision was saved before.
  const C cases[] = {
      {"self-signed, expected", false, true, false, C::served_upper, C::pinned},
      {"self-signed, other", false, true, false, C::other, C::mismatch},
      {"self-signed, other, pinned before", false, true, true, C::other, C::mismatch},
      {"self-signed, other, not main", false, false, false, C::other, C::pinned},
      {"CA-signed, main", true, true, false, C::other, C::invalid_combination},
      {"CA-signed, main, known before", true, true, true, C::other, C::invalid_combination},
      {"CA-signed, not main", true, false, false, C::other, C::ca},
  };
  const TlsIdentity ca = TlsIdentity::make_ca();
  testing::put(ca_file_, ca.certificate_pem);
  const TlsIdentity self_signed = TlsIdentity::make_self_signed();
  const TlsIdentity ca_signed = TlsIdentity::make_signed_by(ca);
  for (const C &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts its own network and clears the file, since start() replaces any earlier
    // network.
    start(c.ca_signed ? ca_signed : self_signed);
    std::error_code ec;
    // The error_code overload tolerates a missing file.
    fs::remove(file(), ec);
    // Pre-saves the decision each kind of server would have left: an empty file for CA, the PEM
    // for a pin.
    if (c.saved_before) save(c.ca_signed ? "" : served_pem());
    events_.clear();
    TlsChoice choice;
    std::optional<std::string> mismatch;
    std::optional<std::string> invalid;
    run(checkFingerprintCase(*this, c, &choice, &mismatch, &invalid));
    // Restarts io_ for the next case; the network is dropped so the next start() begins fresh.
    io_.restart();
    network_.reset();

    switch (c.expected) {
      case C::pinned:
        // served_pem() reads the snapshot, which survives network_.reset().
        EXPECT_EQ(choice.pinned_der, der_of(served_pem()));
        EXPECT_TRUE(events_.empty());
        break;
      case C::ca:
        EXPECT_TRUE(choice.verify_host);
        EXPECT_EQ(testing::slurp(file()), "");
        EXPECT_TRUE(fs::exists(file()));
        break;
      case C::mismatch:
        EXPECT_EQ(mismatch, "Refusing to connect to server due to cert fingerprint mismatch");
        EXPECT_EQ(events_, std::vector<std::string>{"cert_mismatch"});
        // A refused certificate is never saved; one saved before stays.
        EXPECT_EQ(fs::exists(file()), c.saved_before);
        break;
      case C::invalid_combination:
        EXPECT_EQ(invalid, "cannot use --serverfingerprint with CA signed servers");
        // Refusing the combination writes nothing and keeps a file that was saved before.
        EXPECT_EQ(fs::exists(file()), c.saved_before);
        break;
    }
  }
}

// ---------------------------------------------------------------- failures

asio::awaitable<void> chooseFails(ServerCertificatesWithRegtest &t, std::optional<std::string> *parse_error) {
  ServerCertificates certs(t.options());
  *parse_error = co_await failure_of<ErrorParsingSSLCert>(certs.choose(t.server(), true));
}

asio::awaitable<void> chooseSucceeds(ServerCertificatesWithRegtest &t, TlsChoice *out) {
  ServerCertificates certs(t.options());
  *out = co_await certs.choose(t.server(), true);
}

TEST_F(ServerCertificatesWithRegtest, ASavedFileWithoutACertificateIsAnErrorAndLeftAlone) {
  start();
  const TlsIdentity id = TlsIdentity::make_self_signed();
  // Strips the 28-character BEGIN line and the 26-character END line, keeping the base64 body and
  // its final newline.
  const std::string body = id.certificate_pem.substr(28, id.certificate_pem.size() - 28 - 26);
  // Rows: no PEM at all, only a key, an undecodable certificate, a truncated one, and a block with
  // another label.
  const std::string bad[] = {
      "garbage\n",
      id.private_key_pem,
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
      id.certificate_pem.substr(0, id.certificate_pem.size() / 2),
      "-----BEGIN TRUSTED CERTIFICATE-----\n" + body + "-----END TRUSTED CERTIFICATE-----\n",
  };
  for (const std::string &content : bad) {
    SCOPED_TRACE(content);
    save(content);
    std::optional<std::string> error;
    run(chooseFails(*this, &error));
    io_.restart();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->rfind("error parsing already saved cert: ", 0), 0u) << *error;
    // A file that fails to parse is left exactly as it was, not overwritten.
    EXPECT_EQ(testing::slurp(file()), content);
  }
  // The first CERTIFICATE block counts, whatever comes before it.
  save(id.private_key_pem + id.certificate_pem + served_pem());
  TlsChoice choice;
  run(chooseSucceeds(*this, &choice));
  // The first certificate block wins, not the one actually served.
  EXPECT_EQ(choice.pinned_der, der_of(id.certificate_pem));
}

asio::awaitable<void> firstContactWithNothingListeningFails(ServerCertificatesWithRegtest &t, uint16_t proxy_port) {
  ServerCertificates certs(t.options());
  // Nothing listens, so the first contact cannot fetch a certificate.
  EXPECT_TRUE(co_await failure_of<ErrorGettingSSLCertFromServer>(certs.choose(t.unreachable(), true)));
  // A proxy that cannot reach the server, likewise.
  const SocksProxy proxy{SocksProxy::Mode::socks5, "127.0.0.1", proxy_port, "", ""};
  EXPECT_TRUE(co_await failure_of<ErrorGettingSSLCertFromServer>(certs.choose(t.server(), true, proxy)));
  // A failed first contact saves nothing.
  EXPECT_FALSE(fs::exists(t.file()));
}

TEST_F(ServerCertificatesWithRegtest, FirstContactWithNothingListeningFails) {
  start();
  testing::SocksServerOptions po;
  po.refuse_with = 5;  // connection refused
  testing::SocksTestServer proxy(po);
  run(firstContactWithNothingListeningFails(*this, proxy.port()));
}

// Presents `identity` on the first connection, then closes every other at once.
asio::awaitable<void> presentOnceThenHangUp(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                            std::shared_ptr<asio::ssl::context> context, int *accepted) {
  // Handshakes on the first connection only. Later sockets are destroyed on continue, which closes
  // them at once.
  for (;;) {
    boost::system::error_code ec;
    asio::ip::tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // The acceptor was closed, so the loop ends and io_ can finish.
    if (ec) co_return;
    if (++*accepted > 1) continue;
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), *context);
    // Handshake errors are captured in ec and ignored.
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  }
}

// A hand-made listener; this test starts no regtest network.
asio::awaitable<void> givesUpFetchingAfterTenTries(ServerCertificatesWithRegtest &t, int *accepted) {
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
      t.io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor->local_endpoint().port();
  asio::co_spawn(t.io_, presentOnceThenHangUp(acceptor, TlsIdentity::make_self_signed().server_context(), accepted),
                 asio::detached);
  ServerCertificates certs(t.options());
  // The fetch failures end in GracefulDisconnect rather than a fetch error.
  const auto error = co_await failure_of<GracefulDisconnect>(certs.choose(ServerAddr("127.0.0.1", port, "s"), true));
  EXPECT_EQ(error, "could not get certificate after 10 tries");
  EXPECT_FALSE(fs::exists(t.file()));
  // Closing the acceptor ends presentOnceThenHangUp, so run() can return.
  acceptor->close();
}

TEST_F(ServerCertificatesWithRegtest, GivesUpFetchingAfterTenTries) {
  int accepted = 0;
  run(givesUpFetchingAfterTenTries(*this, &accepted));
  EXPECT_EQ(accepted, 1 + CERTIFICATE_FETCH_TRIES);  // the first contact, then each try
}

asio::awaitable<void> plainServersGetNoTls(ServerCertificatesWithRegtest &t) {
  ServerCertificates certs(t.options());
  // A plain "t" server needs no certificate; the test starts no network.
  const TlsChoice choice = co_await certs.choose(ServerAddr("127.0.0.1", 50001, "t"), true);
  EXPECT_FALSE(choice.context);
  // No TLS means no decision file is written.
  EXPECT_FALSE(fs::exists(t.file()));
}

TEST_F(ServerCertificatesWithRegtest, PlainServersGetNoTls) { run(plainServersGetNoTls(*this)); }

}  // namespace
}  // namespace halvoren
