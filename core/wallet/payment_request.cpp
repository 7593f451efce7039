/*
 * Builds, signs, reads and checks payment request messages in the protobuf form of the payments
 * namespace, using OpenSSL for PEM files and RSA signatures. Outgoing requests start from a stored
 * record in make_unsigned_request. They then get an x509+sha256 signature from key and certificate
 * files, or a dnssec+btc signature from a caller's signer or from URI fields. Every signature
 * covers the message serialized with its signature field set to the empty string, so signers and
 * verifiers clear that field before serializing. A received PaymentRequest parses in its
 * constructor and records any problem in error; verify() later checks the signer and caches
 * success in verified_.
 */
#include "core/wallet/payment_request.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdint>
#include <fstream>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "core/foundations/address.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/ecc.h"
#include "core/foundations/errors.h"
#include "core/foundations/hash.h"
#include "core/wallet/payment_records.h"
#include "wallet/paymentrequest.pb.h"  // generated

namespace halvoren {

namespace fs = std::filesystem;
namespace pb = halvoren::payments;

namespace {

// One message for every way a key file is refused, so callers see the same error whichever check
// failed.
constexpr const char *kNotAKeyFile = "Not a PEM private key file";
// Cap on the bytes read from a PEM file (1 MiB); a larger file is refused, not cut.
constexpr size_t kMaxPemFile = 1024 * 1024;

// Deleter for the OpenSSL objects held in OpenSslPtr. Each overload calls the matching free
// function, so ownership ends with the unique_ptr.
struct OpenSslFree {
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
  void operator()(X509 *p) const { X509_free(p); }
  void operator()(BIO *p) const { BIO_free(p); }
  void operator()(EVP_MD_CTX *p) const { EVP_MD_CTX_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO *p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
template <class T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

// Byte-for-byte conversions between Bytes and the std::string fields that protobuf uses for bytes.
std::string as_string(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes as_bytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

// ---- PEM files

struct PemBlock {
  std::string name;    // what follows "-----BEGIN "
  // Set when the block carries headers; the key reader refuses such a block.
  bool has_headers;    // such as Proc-Type of an encrypted key
  Bytes der;
};

// Every PEM block of the file, text between blocks skipped; absent when the file cannot
// be read, is too large, or holds a block that does not decode.
std::optional<std::vector<PemBlock>> read_pem_blocks(const fs::path &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads one byte more than the limit. A file of exactly kMaxPemFile bytes passes, while anything
  // longer shows as a gcount above the limit.
  std::string text(kMaxPemFile + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad() || static_cast<size_t>(in.gcount()) > kMaxPemFile) return std::nullopt;
  text.resize(static_cast<size_t>(in.gcount()));

  // The memory BIO reads text in place, so text must outlive bio; both live to the end of this
  // function.
  OpenSslPtr<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::nullopt;
  std::vector<PemBlock> blocks;
  // A stale error in the thread's OpenSSL queue would be read by the end-of-input test below, so
  // the queue starts empty.
  ERR_clear_error();
  for (;;) {
    char *name = nullptr, *header = nullptr;
    unsigned char *data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      // A failure with no start line means only trailing text remained, or there was no block at
      // all; both end the loop normally. Any other reason means a broken block.
      const bool at_end = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      if (!at_end) return std::nullopt;
      break;
    }
    // header is an empty string for a block without headers, hence the check of its first
    // character.
    blocks.push_back({name, header && *header, Bytes(data, data + len)});
    // PEM_read_bio allocates all three outputs, so each is freed once copied into the block.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return blocks;
}

// The RSA key of the one unencrypted PKCS #8 or PKCS #1 private-key block of the file.
OpenSslPtr<EVP_PKEY> read_rsa_private_key(const fs::path &file) {
  const std::optional<std::vector<PemBlock>> blocks = read_pem_blocks(file);
  if (!blocks) throw HalvorenError(kNotAKeyFile);
  const PemBlock *key_block = nullptr;
  for (const PemBlock &block : *blocks) {
    // PRIVATE KEY, RSA PRIVATE KEY and ENCRYPTED PRIVATE KEY all match here; other blocks are
    // skipped.
    if (!block.name.ends_with("PRIVATE KEY")) continue;  // certificates, parameters
    if (key_block) throw HalvorenError(kNotAKeyFile);    // more than one key
    key_block = &block;
  }
  // An encrypted key either has headers (PKCS #1) or is named ENCRYPTED PRIVATE KEY, which neither
  // branch below decodes. Both cases end in kNotAKeyFile.
  if (!key_block || key_block->has_headers) throw HalvorenError(kNotAKeyFile);

  const unsigned char *p = key_block->der.data();
  const long size = static_cast<long>(key_block->der.size());
  OpenSslPtr<EVP_PKEY> key;
  if (key_block->name == "PRIVATE KEY") {
    // The d2i functions advance p past what they decoded; the check below uses that to refuse
    // trailing bytes inside the block.
    OpenSslPtr<PKCS8_PRIV_KEY_INFO> info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, size));
    if (info) key.reset(EVP_PKCS82PKEY(info.get()));
  } else if (key_block->name == "RSA PRIVATE KEY") {
    key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, size));
  }
  ERR_clear_error();
  // The key must decode, use the whole DER and be RSA, so a PKCS #8 key of another algorithm is
  // refused.
  if (!key || p != key_block->der.data() + key_block->der.size() || !EVP_PKEY_is_a(key.get(), "RSA"))
    throw HalvorenError(kNotAKeyFile);
  return key;
}

OpenSslPtr<X509> parse_certificate(const Bytes &der) {
  const unsigned char *p = der.data();
  OpenSslPtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  // A certificate followed by extra bytes counts as unreadable, like one that does not decode.
  if (cert && p != der.data() + der.size()) cert.reset();
  return cert;
}

// The DER of every certificate in the file, in its order.
std::vector<Bytes> read_certificates(const fs::path &file) {
  const std::optional<std::vector<PemBlock>> blocks = read_pem_blocks(file);
  if (!blocks) throw HalvorenError("Cannot read the certificate file " + file.string());
  std::vector<Bytes> certificates;
  for (const PemBlock &block : *blocks) {
    if (block.name != "CERTIFICATE") continue;
    // One bad certificate refuses the whole file; blocks of other names are skipped.
    if (!parse_certificate(block.der)) throw HalvorenError("Invalid certificate in " + file.string());
    certificates.push_back(block.der);
  }
  // sign_request_x509 takes the first certificate as the signer's, so the list must not be empty.
  if (certificates.empty()) throw HalvorenError("No certificate in " + file.string());
  return certificates;
}

// ---- signatures

Bytes rsa_pkcs1_sign(EVP_PKEY *key, const std::string &data) {
  OpenSslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX *pctx = nullptr;
  size_t size = 0;
  Bytes signature;
  // SHA-256 with PKCS #1 v1.5 padding, as the x509+sha256 type names. The first EVP_DigestSign,
  // with a null buffer, asks for the largest size. The second writes the signature and sets size
  // to its real length, which the final resize keeps.
  bool ok = ctx && EVP_DigestSignInit_ex(ctx.get(), &pctx, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char *>(data.data()),
                           data.size()) == 1;
  if (ok) {
    signature.resize(size);
    ok = EVP_DigestSign(ctx.get(), signature.data(), &size, reinterpret_cast<const unsigned char *>(data.data()),
                        data.size()) == 1;
    signature.resize(size);
  }
  // Errors are cleared on success too, so later OpenSSL checks on this thread start from an empty
  // queue.
  ERR_clear_error();
  if (!ok) throw HalvorenError("Cannot sign the payment request");
  return signature;
}

// digest is an OpenSSL digest name, SHA256 or SHA1 from the callers. Any failure, including a
// malformed signature, gives false rather than throwing.
bool rsa_pkcs1_verify(EVP_PKEY *key, const char *digest, const std::string &data, const std::string &signature) {
  OpenSslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX *pctx = nullptr;
  const bool ok = ctx && EVP_DigestVerifyInit_ex(ctx.get(), &pctx, digest, nullptr, nullptr, key, nullptr) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.data()),
                                   signature.size(), reinterpret_cast<const unsigned char *>(data.data()),
                                   data.size()) == 1;
  ERR_clear_error();
  return ok;
}

// ---- messages

uint64_t non_negative(int64_t n) { return n > 0 ? static_cast<uint64_t>(n) : 0; }

// Parses complete messages only (every required field present). The "partial" parse
// with its own check keeps libprotobuf from logging each refusal of outside bytes.
bool parse_message(google::protobuf::MessageLite &message, const std::string_view bytes) {
  // The size check keeps the cast to int from wrapping. IsInitialized then refuses a message that
  // lacks a required field.
  return bytes.size() <= static_cast<size_t>(INT_MAX) &&
         message.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) && message.IsInitialized();
}

bool parse_request_message(const Bytes &raw, pb::PaymentRequest &message) {
  // Requests larger than MAX_PAYMENT_REQUEST_SIZE are refused before parsing.
  return raw.size() <= MAX_PAYMENT_REQUEST_SIZE &&
         parse_message(message, std::string_view(reinterpret_cast<const char *>(raw.data()), raw.size()));
}

pb::PaymentRequest parse_request_or_throw(const Bytes &raw) {
  pb::PaymentRequest message;
  if (!parse_request_message(raw, message)) throw HalvorenError("cannot parse payment request");
  return message;
}

Bytes serialized(const google::protobuf::MessageLite &message) { return as_bytes(message.SerializeAsString()); }

}  // namespace

// Builds an unsigned request with exactly one output from a stored record.
Bytes make_unsigned_request(const json::Value &request) {
  using namespace payment_records;
  // The first stored output's address wins; a record without outputs falls back to its address
  // field.
  std::string address = first_address(request);
  if (address.empty()) address = text_field(request, "address");

  pb::PaymentDetails details;
  // Only testnet sets the network field; otherwise it is left unset.
  if (net().TESTNET) details.set_network("test");
  pb::Output *output = details.add_outputs();
  // A negative amount and "!" (which reads as 0) both become 0.
  output->set_amount(non_negative(amount_sat(request)));
  output->set_script(as_string(bfh(address_to_script(address))));
  const uint64_t time = non_negative(int_field(request, "time"));
  const uint64_t exp = non_negative(int_field(request, "exp"));
  // expires is absolute: time 1000 with exp 3600 gives 4600, and exp 0 leaves it 0, meaning no
  // expiry.
  details.set_time(time);
  // Both fit int64, so the sum fits uint64.
  details.set_expires(exp ? time + exp : 0);
  details.set_memo(text_field(request, "message"));

  pb::PaymentRequest message;
  message.set_serialized_payment_details(details.SerializeAsString());
  // Setting the signature to empty makes the field present, so the serialized bytes carry an empty
  // signature.
  message.set_signature("");
  return serialized(message);
}

Bytes sign_request_x509(const Bytes &unsigned_request, const fs::path &key_file, const fs::path &cert_file) {
  // Re-parsing refuses bytes that are not a complete request before any file is read.
  pb::PaymentRequest message = parse_request_or_throw(unsigned_request);
  OpenSslPtr<EVP_PKEY> key = read_rsa_private_key(key_file);
  const std::vector<Bytes> certificates = read_certificates(cert_file);
  // The first certificate is the signer; all of them, in file order, are sent as the chain.
  const OpenSslPtr<X509> leaf = parse_certificate(certificates.front());
  // X509_check_private_key returns 1 only when the key matches the certificate's public key.
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    throw HalvorenError("The private key does not belong to the first certificate of " + cert_file.string());
  }
  pb::X509Certificates chain;
  for (const Bytes &der : certificates) chain.add_certificate(as_string(der));

  // pki_type and pki_data are set before serializing because the signature covers them. The
  // signature is emptied so the signed bytes match what a verifier rebuilds.
  message.set_pki_type("x509+sha256");
  message.set_pki_data(chain.SerializeAsString());
  message.set_signature("");
  const std::string to_sign = message.SerializeAsString();
  message.set_signature(as_string(rsa_pkcs1_sign(key.get(), to_sign)));
  return serialized(message);
}

Bytes make_request(const json::Value &request, const std::optional<fs::path> &key_file,
                   const std::optional<fs::path> &cert_file) {
  Bytes raw = make_unsigned_request(request);
  // Signs only when both paths are given and non-empty; otherwise the request stays unsigned.
  if (key_file && cert_file && !key_file->empty() && !cert_file->empty())
    raw = sign_request_x509(raw, *key_file, *cert_file);
  return raw;
}

Bytes sign_request_with_alias(const Bytes &unsigned_request, const std::string &alias,
                              const std::function<Bytes(const Bytes &)> &sign_message) {
  pb::PaymentRequest message = parse_request_or_throw(unsigned_request);
  // sign_message gets the serialized message with an empty signature and returns the signature
  // bytes; the signing scheme is the caller's.
  message.set_pki_type("dnssec+btc");
  message.set_pki_data(alias);
  message.set_signature("");
  message.set_signature(as_string(sign_message(serialized(message))));
  return serialized(message);
}

// Turns payment URI fields into a request. amount is renamed to amount_sat, and fields not listed
// here are ignored.
Bytes serialize_request(const json::Object &uri_fields) {
  json::Object record;
  for (const char *key : {"address", "time", "exp", "message"})
    if (const json::Value *value = uri_fields.find(key)) record.set(key, *value);
  if (const json::Value *amount = uri_fields.find("amount")) record.set("amount_sat", *amount);
  Bytes raw = make_unsigned_request(json::Value(std::move(record)));
  const json::Value *name = uri_fields.find("name");
  const json::Value *sig = uri_fields.find("sig");
  // A name and sig pair adds an alias signature as given. It is only checked to be even-length
  // hex, not verified.
  if (name && sig && name->is_string() && sig->is_string()) {
    if (!is_hex_str(sig->as_string()) || sig->as_string().size() % 2)
      throw HalvorenError("Invalid signature in the payment URI");
    const Bytes signature = bfh(sig->as_string());
    pb::PaymentRequest message = parse_request_or_throw(raw);
    message.set_pki_type("dnssec+btc");
    message.set_pki_data(name->as_string());
    message.set_signature(as_string(signature));
    raw = serialized(message);
  }
  return raw;
}

// Returns nullopt when the bytes are too large or are not a complete PaymentACK.
std::optional<std::string> parse_payment_ack(const Bytes &raw) {
  pb::PaymentACK ack;
  if (raw.size() > MAX_PAYMENT_REQUEST_SIZE ||
      !parse_message(ack, std::string_view(reinterpret_cast<const char *>(raw.data()), raw.size())))
    return std::nullopt;
  return ack.memo();
}

ParsedPaymentRequest parse_payment_request(const Bytes &raw) {
  // Both layers must parse: the outer request and the details it carries as bytes.
  const pb::PaymentRequest message = parse_request_or_throw(raw);
  pb::PaymentDetails details;
  if (!parse_message(details, message.serialized_payment_details()))
    throw HalvorenError("cannot parse payment request");

  ParsedPaymentRequest out;
  out.payment_details_version = message.payment_details_version();
  out.pki_type = message.pki_type();
  out.pki_data = as_bytes(message.pki_data());
  if (message.has_signature()) out.signature = as_bytes(message.signature());
  out.details.network = details.network();
  for (const pb::Output &output : details.outputs())
    out.details.outputs.push_back({as_bytes(output.script()), output.amount()});
  out.details.time = details.time();
  out.details.expires = details.expires();
  out.details.memo = details.memo();
  out.details.payment_url = details.payment_url();
  out.details.merchant_data = as_bytes(details.merchant_data());
  return out;
}

std::vector<Bytes> parse_x509_certificates(const Bytes &pki_data) {
  pb::X509Certificates chain;
  if (!parse_message(chain, std::string_view(reinterpret_cast<const char *>(pki_data.data()), pki_data.size())))
    throw HalvorenError("cannot parse certificates");
  std::vector<Bytes> out;
  for (const std::string &der : chain.certificate()) out.push_back(as_bytes(der));
  return out;
}

// Checks only the signature against the leaf certificate's RSA key. The chain and its trust are
// checked in PaymentRequest::verify, not here.
SignatureCheck verify_x509_signature(const Bytes &raw) {
  pb::PaymentRequest message;
  if (!parse_request_message(raw, message)) return {false, "cannot parse payment request"};
  // x509+sha256 and x509+sha1 select the digest; any other pki type is reported as not signed with
  // a certificate.
  const char *digest = message.pki_type() == "x509+sha256" ? "SHA256" : message.pki_type() == "x509+sha1" ? "SHA1" : nullptr;
  if (!digest) return {false, "not signed with a certificate: " + message.pki_type()};
  pb::X509Certificates chain;
  if (!parse_message(chain, message.pki_data()) || chain.certificate_size() == 0)
    return {false, "no certificate in the request"};
  const OpenSslPtr<X509> leaf = parse_certificate(as_bytes(chain.certificate(0)));
  if (!leaf) return {false, "cannot read the signer's certificate"};
  EVP_PKEY *key = X509_get0_pubkey(leaf.get());
  ERR_clear_error();
  if (!key || !EVP_PKEY_is_a(key, "RSA")) return {false, "the signer's certificate has no RSA key"};

  // The signature is copied out before the field is cleared, since the signed bytes are the
  // message with an empty signature.
  const std::string signature = message.signature();
  message.set_signature("");
  if (!rsa_pkcs1_verify(key, digest, message.SerializeAsString(), signature))
    return {false, "the signature does not verify"};
  return {true, ""};
}

// ---- received requests

PaymentRequest::PaymentRequest(Bytes raw_bytes) : raw(std::move(raw_bytes)) {
  // id is the hex of the first 16 bytes of the SHA-256 of the raw bytes. It is taken before
  // parsing, so even an unparseable request has one.
  const Bytes digest = sha256(raw);
  id = bh2u(digest.data(), 16);
  try {
    message = parse_payment_request(raw);
  } catch (const HalvorenError &) {
    // This error makes verify() return false at once.
    error = "cannot parse payment request";
    return;
  }
  const std::string client_network = net().TESTNET ? "test" : "main";
  if (message.details.network != client_network) {
    error = "Payment request network \"" + message.details.network + "\" does not match client network \"" +
            client_network + "\".";
    return;
  }
  for (const PaymentRequestOutput &output : message.details.outputs) {
    // Any output whose script does not map to an address refuses the whole request.
    if (!script_to_address(bh2u(output.script))) {
      error = "only addresses are allowed as outputs";
      return;
    }
  }
}

bool PaymentRequest::verify_alias(AliasResolver *aliases) {
  const std::string alias = as_string(message.pki_data);
  // Without a resolver, the alias counts as unresolved.
  const std::optional<ResolvedAlias> resolved = aliases ? aliases->resolve_alias(alias) : std::nullopt;
  if (!resolved || !resolved->validated) {
    error = "Alias verification failed (DNSSEC)";
    return false;
  }
  // dnssec+ecdsa resolves like dnssec+btc but is then refused.
  if (message.pki_type == "dnssec+ecdsa") {
    error = "unknown algo";
    return false;
  }
  // requestor is set before the signature check, so a failed check still leaves the alias as
  // requestor.
  requestor = alias;
  pb::PaymentRequest signed_message;
  // The signature is checked over raw, re-parsed and re-serialized with an empty signature, which
  // is how sign_request_with_alias produced the signed bytes.
  bool valid = parse_request_message(raw, signed_message);
  if (valid) {
    const Bytes signature = as_bytes(signed_message.signature());
    signed_message.set_signature("");
    valid = verify_message_with_address(resolved->address, signature, serialized(signed_message));
  }
  if (!valid) {
    error = "verify failed";
    return false;
  }
  // error also holds the success text, which get_verify_status reports.
  error = "Verified with DNSSEC";
  verified_ = true;
  return true;
}

bool PaymentRequest::verify(const TrustedCAs *cas, AliasResolver *aliases) {
  // A verified request returns true at once; an earlier error, including one from the constructor,
  // returns false at once.
  if (verified_) return true;
  if (error) return false;
  if (raw.empty()) {
    error = "Empty request";
    return false;
  }
  // An unsigned request passes, with error left empty.
  if (!is_signed()) return true;

  const std::string &pki_type = message.pki_type;
  if (pki_type == "dnssec+btc" || pki_type == "dnssec+ecdsa") return verify_alias(aliases);
  const char *digest = pki_type == "x509+sha256" ? "SHA256" : pki_type == "x509+sha1" ? "SHA1" : nullptr;
  if (!digest) {
    error = "ERROR: Unsupported PKI Type for Message Signature";
    return false;
  }
  if (!cas) {
    error = "Trusted certificate authorities list not found";
    return false;
  }
  std::vector<Bytes> certificates;
  try {
    certificates = parse_x509_certificates(message.pki_data);
  } catch (const HalvorenError &e) {
    error = e.what();
    return false;
  }
  // verify_cert_chain checks the chain against the trusted authorities. Its leaf gives the signer,
  // and its ca gives the authority named in the status text.
  const CertChainCheck chain = verify_cert_chain(certificates, *cas);
  if (!chain.ok()) {
    error = chain.error;
    return false;
  }
  std::string name = certificate_common_name(*chain.leaf);
  // A wildcard name such as *.shop.test is shown as shop.test.
  if (name.starts_with("*.")) name.erase(0, 2);
  requestor = name;

  pb::PaymentRequest signed_message;
  // The leaf is parsed again to get its public key. A missing or non-RSA key, or raw that fails to
  // re-parse, counts as an invalid signature.
  const OpenSslPtr<X509> leaf = parse_certificate(*chain.leaf);
  EVP_PKEY *key = leaf ? X509_get0_pubkey(leaf.get()) : nullptr;
  ERR_clear_error();
  bool valid = key && EVP_PKEY_is_a(key, "RSA") && parse_request_message(raw, signed_message);
  if (valid) {
    const std::string signature = signed_message.signature();
    signed_message.set_signature("");
    valid = rsa_pkcs1_verify(key, digest, signed_message.SerializeAsString(), signature);
  }
  if (!valid) {
    error = "ERROR: Invalid Signature for Payment Request Data";
    return false;
  }
  error = "Signed by Trusted CA: " + certificate_common_name(*chain.ca);
  verified_ = true;
  return true;
}

bool PaymentRequest::has_expired() const {
  const uint64_t expires = message.details.expires;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // expires 0 means no expiry; a clock before the epoch counts as 0.
  return expires != 0 && expires < static_cast<uint64_t>(std::max<int64_t>(now, 0));
}

uint64_t PaymentRequest::get_amount() const {
  uint64_t total = 0;
  for (const PaymentRequestOutput &output : message.details.outputs) {
    // The sum saturates instead of wrapping: outputs of UINT64_MAX - 5 and 10 give UINT64_MAX.
    if (output.amount > UINT64_MAX - total) return UINT64_MAX;
    total += output.amount;
  }
  return total;
}

std::string PaymentRequest::get_address() const {
  if (message.details.outputs.empty()) return "";
  // Gives "" when there are no outputs or the first script has no address.
  return script_to_address(bh2u(message.details.outputs.front().script)).value_or("");
}

// The name set by a successful verify, otherwise the first output's address.
std::string PaymentRequest::get_requestor() const { return requestor ? *requestor : get_address(); }

std::string PaymentRequest::get_verify_status() const {
  if (!is_signed()) return "No Signature";
  return error.value_or("");
}

// Returns false only for an http or https payment URL whose host is a listed processor or a
// subdomain of one. Any other URL, or none, returns true.
bool PaymentRequest::need_broadcast_tx() const {
  const std::string &url = payment_url();
  if (!url.starts_with("http://") && !url.starts_with("https://")) return true;
  std::string_view host = std::string_view(url).substr(url.find("//") + 2);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  host = host.substr(0, host.find(':'));
  std::string lower(host);
  for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view processor : PAYMENT_PROCESSORS_THAT_BROADCAST)
    if (lower == processor || lower.ends_with("." + std::string(processor))) return false;
  return true;
}

// merchant_data is echoed back from the request, and refund_address must be an address that
// address_to_script accepts.
Bytes PaymentRequest::make_payment(const Bytes &raw_tx, const std::string &refund_address) const {
  pb::Payment payment;
  payment.set_merchant_data(as_string(message.details.merchant_data));
  payment.add_transactions(as_string(raw_tx));
  pb::Output *refund = payment.add_refund_to();
  refund->set_script(as_string(bfh(address_to_script(refund_address))));
  payment.set_memo("Paid using Zuno Halvoren");
  return serialized(payment);
}

// Signed requests are known by the digest id and unsigned ones by their first address, so two
// unsigned requests to one address share an id.
std::string PaymentRequest::get_id() const { return is_signed() ? id : get_address(); }

}  // namespace halvoren
