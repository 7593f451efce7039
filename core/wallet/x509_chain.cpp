#include "core/wallet/x509_chain.h"

#include <array>
#include <fstream>
#include <iterator>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/foundations/logging.h"

namespace halvoren {

namespace {

struct OpenSslFree {
  void operator()(X509 *p) const { X509_free(p); }
  void operator()(BIO *p) const { BIO_free(p); }
};
template <class T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

const Logger &logger() {
  static const Logger logger = get_logger("paymentrequest");
  return logger;
}

OpenSslPtr<X509> parse(const Bytes &der) {
  const unsigned char *p = der.data();
  OpenSslPtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != der.data() + der.size()) cert.reset();
  ERR_clear_error();
  return cert;
}

std::string hex_of(const ASN1_OCTET_STRING *id) {
  return bh2u(ASN1_STRING_get0_data(id), static_cast<size_t>(ASN1_STRING_length(id)));
}

std::string name_text(const X509_NAME *name) {
  OpenSslPtr<BIO> out(BIO_new(BIO_s_mem()));
  if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253) < 0) {
    ERR_clear_error();
    return "";
  }
  char *data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

std::string key_id(X509 *cert) {
  const ASN1_OCTET_STRING *ski = X509_get0_subject_key_id(cert);
  ERR_clear_error();
  return ski ? hex_of(ski) : name_text(X509_get_subject_name(cert));
}

std::string issuer_key_id(X509 *cert) {
  const ASN1_OCTET_STRING *aki = X509_get0_authority_key_id(cert);
  ERR_clear_error();
  return aki ? hex_of(aki) : name_text(X509_get_issuer_name(cert));
}

std::string common_name(X509 *cert) {
  const X509_NAME *name = X509_get_subject_name(cert);
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  const X509_NAME_ENTRY *entry = at >= 0 ? X509_NAME_get_entry(name, at) : nullptr;
  unsigned char *utf8 = nullptr;
  const int size = entry ? ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry)) : -1;
  ERR_clear_error();
  if (size < 0) return "unknown";
  std::string out(reinterpret_cast<const char *>(utf8), static_cast<size_t>(size));
  OPENSSL_free(utf8);
  return out;
}

Bytes sha1_fingerprint(const X509 *cert) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int size = 0;
  if (X509_digest(cert, EVP_sha1(), md.data(), &size) != 1) {
    ERR_clear_error();
    return {};
  }
  return Bytes(md.begin(), md.begin() + size);
}

// Empty when the certificate is within its validity dates, the reason otherwise.
std::string validity_error(const X509 *cert) {
  const int after_start = X509_cmp_current_time(X509_get0_notBefore(cert));
  const int before_end = X509_cmp_current_time(X509_get0_notAfter(cert));
  ERR_clear_error();
  // 0 is a date OpenSSL could not read: treated as not within.
  if (after_start >= 0) return "Certificate has not entered its valid date range.";
  if (before_end <= 0) return "Certificate has expired.";
  return "";
}

bool is_ca(X509 *cert) {
  // X509_get_extension_flags reads basicConstraints; EXFLAG_CA is its cA field.
  const uint32_t flags = X509_get_extension_flags(cert);
  ERR_clear_error();
  return (flags & EXFLAG_BCONS) && (flags & EXFLAG_CA) && !(flags & EXFLAG_INVALID);
}

bool rsa_signature_algorithm(int nid) {
  return nid == NID_sha1WithRSAEncryption || nid == NID_sha256WithRSAEncryption ||
         nid == NID_sha384WithRSAEncryption || nid == NID_sha512WithRSAEncryption;
}

std::string signature_algorithm_name(const X509 *cert) {
  const X509_ALGOR *algorithm = nullptr;
  X509_get0_signature(nullptr, &algorithm, cert);
  const ASN1_OBJECT *oid = nullptr;
  if (algorithm) X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
  std::array<char, 128> text{};
  const int size = oid ? OBJ_obj2txt(text.data(), static_cast<int>(text.size()), oid, 0) : -1;
  ERR_clear_error();
  return size > 0 ? std::string(text.data()) : "unknown";
}

bool signed_by(X509 *cert, X509 *issuer) {
  EVP_PKEY *key = X509_get0_pubkey(issuer);
  const bool ok = key && EVP_PKEY_is_a(key, "RSA") && X509_verify(cert, key) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace

// ---- trusted authorities

TrustedCAs TrustedCAs::from_pem_file(const std::filesystem::path &bundle) {
  std::ifstream in(bundle, std::ios::binary);
  if (!in) {
    logger().warning("cert error: cannot read " + bundle.string());
    return {};
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return from_pem(text);
}

TrustedCAs TrustedCAs::from_pem(std::string_view pem) {
  TrustedCAs cas;
  OpenSslPtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return cas;
  for (;;) {
    char *name = nullptr, *header = nullptr;
    unsigned char *data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      if (ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE)
        logger().debug("cert error: the bundle holds a block that is not PEM");
      ERR_clear_error();
      break;
    }
    const bool certificate = std::string_view(name) == "CERTIFICATE";
    const Bytes der(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (certificate) cas.add(der);
  }
  return cas;
}

bool TrustedCAs::add(const Bytes &der) {
  const OpenSslPtr<X509> cert = parse(der);
  if (!cert) {
    logger().debug("cert error: cannot parse a certificate");
    return false;
  }
  if (const std::string error = validity_error(cert.get()); !error.empty()) {
    logger().debug("cert error: " + error + " (" + common_name(cert.get()) + ")");
    return false;
  }
  by_fingerprint_[sha1_fingerprint(cert.get())] = der;
  by_key_id_[key_id(cert.get())] = der;
  return true;
}

const Bytes *TrustedCAs::find_by_fingerprint(const Bytes &sha1) const {
  const auto it = by_fingerprint_.find(sha1);
  return it == by_fingerprint_.end() ? nullptr : &it->second;
}

const Bytes *TrustedCAs::find_by_key_id(const std::string &id) const {
  const auto it = by_key_id_.find(id);
  return it == by_key_id_.end() ? nullptr : &it->second;
}

// ---- certificates

std::string certificate_key_id(const Bytes &der) {
  const OpenSslPtr<X509> cert = parse(der);
  return cert ? key_id(cert.get()) : "";
}

std::string certificate_issuer_key_id(const Bytes &der) {
  const OpenSslPtr<X509> cert = parse(der);
  return cert ? issuer_key_id(cert.get()) : "";
}

std::string certificate_common_name(const Bytes &der) {
  const OpenSslPtr<X509> cert = parse(der);
  return cert ? common_name(cert.get()) : "unknown";
}

CertChainCheck verify_cert_chain(const std::vector<Bytes> &chain, const TrustedCAs &cas) {
  const auto failure = [](std::string error) { return CertChainCheck{std::nullopt, std::nullopt, std::move(error)}; };

  std::vector<OpenSslPtr<X509>> certs;
  for (const Bytes &der : chain) {
    OpenSslPtr<X509> cert = parse(der);
    if (!cert) return failure("ERROR: Cannot parse certificate");
    if (const std::string error = validity_error(cert.get()); !error.empty())
      return failure(error + " (" + common_name(cert.get()) + ")");
    if (!certs.empty() && !is_ca(cert.get())) return failure("ERROR: Supplied CA Certificate Error");
    certs.push_back(std::move(cert));
  }
  if (certs.size() < 2) return failure("ERROR: CA Certificate Chain Not Provided by Payment Processor");

  if (!cas.find_by_fingerprint(sha1_fingerprint(certs.back().get()))) {
    const Bytes *root = cas.find_by_key_id(issuer_key_id(certs.back().get()));
    OpenSslPtr<X509> root_cert = root ? parse(*root) : nullptr;
    if (!root_cert) return failure("Supplied CA Not Found in Trusted CA Store.");
    certs.push_back(std::move(root_cert));
  }

  for (size_t i = 0; i + 1 < certs.size(); ++i) {
    if (!rsa_signature_algorithm(X509_get_signature_nid(certs[i].get())))
      return failure("Algorithm not supported: " + signature_algorithm_name(certs[i].get()));
    if (!signed_by(certs[i].get(), certs[i + 1].get()))
      return failure("Certificate not Signed by Provided CA Certificate Chain");
  }
  return {chain.front(), chain.back(), ""};
}

}  // namespace halvoren
