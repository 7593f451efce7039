/*
 * Generates TLS certificates with OpenSSL for the local servers. Each public maker creates a fresh
 * P-256 key, builds the base certificate with new_certificate, then sets the issuer and the
 * X.509v3 extensions. It hands the result to sign_and_export, which signs with SHA-256 and returns
 * PEM texts and a hex fingerprint. make_signed_by reads its CA back from the PEM fields of an
 * earlier make_ca result. server_context turns a finished identity into a Boost.Asio server
 * context. OpenSSL handles are owned by unique_ptrs with matching free functions, and failures go
 * through fail, which throws std::runtime_error.
 */
#include "regtest/tls_identity.h"

#include <array>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace halvoren::regtest {

namespace {

// Lets a unique_ptr call the given OpenSSL free function, so each handle is released on every
// path, including when fail throws partway through.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T *p) const {
    Free(p);
  }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

[[noreturn]] void fail(const char *what) {
  std::string message = std::string("TLS certificate: ") + what;
  // Only the earliest queued OpenSSL error is quoted. The queue is then cleared so that stale
  // errors do not attach to a later, unrelated failure.
  if (unsigned long code = ERR_get_error()) {
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    message += ": ";
    message += text.data();
  }
  ERR_clear_error();
  throw std::runtime_error(message);
}

void check(int ok, const char *what) {
  // For OpenSSL calls that return 1 on success; both 0 and negative results count as failure.
  if (ok != 1) fail(what);
}

// Takes the text out of a memory BIO and wipes the BIO's copy (it may hold a key).
std::string drain(BIO *bio) {
  char *data = nullptr;
  // The pointer refers to the BIO's own buffer, which stays owned by the BIO.
  const long size = BIO_get_mem_data(bio, &data);
  if (size <= 0 || data == nullptr) fail("empty PEM output");
  std::string text(data, static_cast<size_t>(size));
  // Wipes that buffer in place before the caller's BioPtr frees it; the returned string keeps the
  // text.
  OPENSSL_cleanse(data, static_cast<size_t>(size));
  return text;
}

void set_time(ASN1_TIME *field, std::chrono::system_clock::time_point when) {
  // to_time_t truncates to whole seconds.
  if (ASN1_TIME_set(field, std::chrono::system_clock::to_time_t(when)) == nullptr) fail("validity time");
}

void add_extension(X509 *cert, X509V3_CTX *ctx, int nid, const char *value) {
  // With no config database, the text value such as "critical,CA:FALSE" is parsed directly. ctx
  // supplies the certificates that "hash" and "keyid" values are derived from.
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (!ext) fail("extension");
  // Index -1 appends, so extensions appear in the order they are added.
  check(X509_add_ext(cert, ext.get(), -1), "add extension");
}

// Lowercase, high nibble first. For example, byte 0xAB gives "ab", and a 32-byte SHA-256 gives 64
// characters.
std::string hex(const unsigned char *bytes, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xf]);
  }
  return out;
}

}  // namespace

namespace {

// A version 3 certificate for `key` with a random serial, the validity window and
// `subject_cn` as subject; the caller sets the issuer and extensions and signs it.
X509Ptr new_certificate(EVP_PKEY *key, const std::string &subject_cn, std::chrono::system_clock::time_point not_before,
                        std::chrono::system_clock::time_point not_after) {
  // Equal times are accepted and give a zero-length window.
  if (not_after < not_before) throw std::invalid_argument("TLS certificate: validity ends before it starts");

  X509Ptr cert(X509_new());
  if (!cert) fail("X509_new");
  check(X509_set_version(cert.get(), X509_VERSION_3), "version");

  // A random positive 128-bit serial, so that clients never see two certificates with the
  // same issuer and serial across restarts.
  std::array<unsigned char, 16> serial{};
  check(RAND_bytes(serial.data(), static_cast<int>(serial.size())), "serial");
  // Clearing the top bit keeps the DER integer positive, and setting the next bit makes the first
  // byte non-zero, so the serial always encodes as 16 bytes. For example, 0xFF becomes 0x7F and
  // 0x00 becomes 0x40.
  serial[0] = static_cast<unsigned char>((serial[0] & 0x7f) | 0x40);
  // Read as a big-endian number.
  BnPtr serial_bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  if (!serial_bn || BN_to_ASN1_INTEGER(serial_bn.get(), X509_get_serialNumber(cert.get())) == nullptr)
    fail("serial");

  set_time(X509_getm_notBefore(cert.get()), not_before);
  set_time(X509_getm_notAfter(cert.get()), not_after);

  NamePtr name(X509_NAME_new());
  if (!name) fail("X509_NAME_new");
  // Length -1 means the string is measured up to its terminator; location -1 with set 0 appends a
  // new entry.
  check(X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(subject_cn.c_str()), -1, -1, 0),
        "subject");
  check(X509_set_subject_name(cert.get(), name.get()), "subject");
  // The public key is set here, before any extension is added, because the "hash" subject key
  // identifier is computed from it.
  check(X509_set_pubkey(cert.get(), key), "public key");
  return cert;
}

PkeyPtr new_key() {
  // Uses OpenSSL's one-call key generation on the named curve.
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) fail("key generation");
  return key;
}

// Signs `cert` with `signer` and returns it with its key as PEM, and its fingerprint.
TlsIdentity sign_and_export(X509 *cert, EVP_PKEY *key, EVP_PKEY *signer) {
  // X509_sign returns the signature length, so success is any positive value rather than 1.
  if (X509_sign(cert, signer, EVP_sha256()) <= 0) fail("signing");

  TlsIdentity identity;
  {
    // A fresh memory BIO for each PEM block, so that drain reads only that block.
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) fail("BIO_new");
    check(PEM_write_bio_X509(bio.get(), cert), "certificate PEM");
    identity.certificate_pem = drain(bio.get());
  }
  {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) fail("BIO_new");
    // No cipher and no passphrase: the key is written as plain PEM, which make_signed_by can read
    // back without a password.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr),
          "key PEM");
    identity.private_key_pem = drain(bio.get());
  }

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  // The digest covers the certificate's DER encoding; for SHA-256, digest_size comes back as 32.
  check(X509_digest(cert, EVP_sha256(), digest.data(), &digest_size), "fingerprint");
  identity.fingerprint_sha256 = hex(digest.data(), digest_size);
  return identity;
}

// An hour back, so that a client clock slightly behind still accepts it, and a year on.
std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point> default_window() {
  const auto now = std::chrono::system_clock::now();
  // 24 * 365 hours, with no allowance for a leap day.
  return {now - std::chrono::hours(1), now + std::chrono::hours(24 * 365)};
}

bool is_ip_address(const std::string &text) {
  boost::system::error_code ec;
  // Accepts IPv4 and IPv6 literals; this overload reports a parse failure through ec instead of
  // throwing.
  boost::asio::ip::make_address(text, ec);
  return !ec;
}

}  // namespace

TlsIdentity TlsIdentity::make_self_signed(std::chrono::system_clock::time_point not_before,
                                          std::chrono::system_clock::time_point not_after) {
  PkeyPtr key = new_key();
  X509Ptr cert = new_certificate(key.get(), "127.0.0.1", not_before, not_after);
  // Issuer equals its own subject, which makes the certificate self-signed.
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())), "issuer");

  // A leaf that clients pin as its own trust anchor: no CA rights, and no keyUsage, since a
  // key usage without keyCertSign makes some OpenSSL versions refuse it as its own anchor.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject in ctx, so any key identifier is taken from its own
  // key.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  add_extension(cert.get(), &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");

  // The same key is both the certified key and the signer.
  return sign_and_export(cert.get(), key.get(), key.get());
}

TlsIdentity TlsIdentity::make_ca(const std::string &common_name) {
  const auto [not_before, not_after] = default_window();
  PkeyPtr key = new_key();
  X509Ptr cert = new_certificate(key.get(), common_name, not_before, not_after);
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())), "issuer");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // CA:TRUE together with keyCertSign lets this certificate sign the leaves made by
  // make_signed_by.
  add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");

  return sign_and_export(cert.get(), key.get(), key.get());
}

TlsIdentity TlsIdentity::make_signed_by(const TlsIdentity &ca, const std::vector<std::string> &names) {
  // names.front() becomes the subject below, so at least one name is required.
  if (names.empty()) throw std::invalid_argument("TLS certificate: no name to certify");
  X509Ptr ca_cert;
  {
    // A read-only BIO over the string's bytes; the string outlives it because ca is held by
    // reference for the whole call.
    BioPtr bio(BIO_new_mem_buf(ca.certificate_pem.data(), static_cast<int>(ca.certificate_pem.size())));
    if (!bio) fail("BIO_new_mem_buf");
    ca_cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!ca_cert) fail("CA certificate");
  }
  PkeyPtr ca_key;
  {
    BioPtr bio(BIO_new_mem_buf(ca.private_key_pem.data(), static_cast<int>(ca.private_key_pem.size())));
    if (!bio) fail("BIO_new_mem_buf");
    // Reads the unencrypted key that sign_and_export wrote.
    ca_key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!ca_key) fail("CA key");
  }

  const auto [not_before, not_after] = default_window();
  PkeyPtr key = new_key();
  X509Ptr cert = new_certificate(key.get(), names.front(), not_before, not_after);
  // The issuer is copied from the CA's subject, which make_ca set to its common_name.
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get())), "issuer");

  std::string alt_names;
  for (const std::string &name : names) {
    if (!alt_names.empty()) alt_names += ',';
    alt_names += (is_ip_address(name) ? "IP:" : "DNS:") + name;
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The CA certificate is the issuer in ctx, so "keyid:always" below takes make_ca's subject key
  // identifier. If none could be found, add_extension would fail.
  X509V3_set_ctx(&ctx, ca_cert.get(), cert.get(), nullptr, nullptr, 0);
  add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  add_extension(cert.get(), &ctx, NID_subject_alt_name, alt_names.c_str());

  // The leaf's own key is exported, but the signature is made with the CA's key.
  return sign_and_export(cert.get(), key.get(), ca_key.get());
}

TlsIdentity TlsIdentity::make_self_signed() {
  const auto [not_before, not_after] = default_window();
  return make_self_signed(not_before, not_after);
}

std::shared_ptr<boost::asio::ssl::context> TlsIdentity::server_context() const {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  // Refuses any protocol older than TLS 1.2 on this context.
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1)
    fail("minimum TLS version");
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_compression);
  // Boost.Asio throws boost::system::system_error if the PEM cannot be loaded, instead of going
  // through fail.
  ctx->use_certificate_chain(boost::asio::buffer(certificate_pem));
  ctx->use_private_key(boost::asio::buffer(private_key_pem), ssl::context::pem);
  // Catches a certificate and key that do not belong together before any client connects.
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) fail("key does not match certificate");
  return ctx;
}

}  // namespace halvoren::regtest
