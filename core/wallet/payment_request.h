// BIP 70 payment requests: the ones the wallet makes of its own stored requests
// (unsigned, or signed with an X.509 key and certificate chain), reading one back, and
// checking a received one (PaymentRequest): its network, its outputs, and its signature
// with a certificate chain that leads to a trusted authority.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/bytes.h"
#include "core/foundations/json.h"
#include "core/wallet/alias_resolver.h"
#include "core/wallet/x509_chain.h"

namespace halvoren {

// The media type a payment request is served with.
inline constexpr std::string_view PAYMENT_REQUEST_MEDIA_TYPE = "application/zuno-paymentrequest";

// The media types of a payment sent to the merchant and of the merchant's answer.
inline constexpr std::string_view PAYMENT_MEDIA_TYPE = "application/zuno-payment";
inline constexpr std::string_view PAYMENT_ACK_MEDIA_TYPE = "application/zuno-paymentack";

// Payment processors that take the payment only through the request's payment URL and
// broadcast it themselves (the host or any name under it).
inline constexpr std::string_view PAYMENT_PROCESSORS_THAT_BROADCAST[] = {"bitpay.com"};

// Requests larger than this are not read.
inline constexpr size_t MAX_PAYMENT_REQUEST_SIZE = 50000;

// The unsigned request for a stored request record ({"message", "amount_sat", "time",
// "exp", "outputs": [[type, address, value]], ...}): one output paying "amount_sat" (0
// when absent) to the output script of the first output's address; details with network
// "test" on a test network (the default "main" otherwise), "time", expires = time + exp
// when "exp" is non-zero (0 otherwise), memo = "message". A time or expiry that is not an
// integer counts as 0, and so does a negative number. The request holds the serialized
// details and an empty signature. Throws BitcoinException for an address that is not one
// of the selected network.
Bytes make_unsigned_request(const json::Value &request);

// `unsigned_request` signed with the RSA key in `key_file` (one PEM block "PRIVATE KEY"
// or "RSA PRIVATE KEY", not encrypted): pki_type "x509+sha256", pki_data the
// X509Certificates of every PEM certificate in `cert_file` (the signer's first), and the
// RSA PKCS #1 v1.5 SHA-256 signature of the request serialized with an empty signature.
// Throws HalvorenError: "Not a PEM private key file" for a key file without such a key,
// or naming the problem with the certificate file, a key that does not belong to its
// first certificate, or bytes that are not a payment request.
Bytes sign_request_x509(const Bytes &unsigned_request, const std::filesystem::path &key_file,
                        const std::filesystem::path &cert_file);

// The unsigned request, signed when both files are given (the "ssl_keyfile" and
// "ssl_certfile" settings; an empty path counts as none).
Bytes make_request(const json::Value &request, const std::optional<std::filesystem::path> &key_file,
                   const std::optional<std::filesystem::path> &cert_file);

// Signs with the key of an alias's address: `sign_message` gives the 65-byte signed-
// message signature of its argument by that key. The request gets pki_type "dnssec+btc",
// pki_data the alias, and the signature of itself serialized with an empty signature.
// Throws HalvorenError for bytes that are not a payment request.
Bytes sign_request_with_alias(const Bytes &unsigned_request, const std::string &alias,
                              const std::function<Bytes(const Bytes &)> &sign_message);

// The request a payment URI describes by its fields (parse_URI's output: "address",
// "amount", "message", "time", "exp"), signed with the alias "name" and the signature
// "sig" (hex) when the fields hold both. Throws HalvorenError for an invalid address or
// signature text.
Bytes serialize_request(const json::Object &uri_fields);

struct PaymentRequestOutput {
  Bytes script;
  uint64_t amount = 0;
  bool operator==(const PaymentRequestOutput &) const = default;
};

struct PaymentRequestDetails {
  std::string network = "main";
  std::vector<PaymentRequestOutput> outputs;
  uint64_t time = 0;
  uint64_t expires = 0;  // 0: never
  std::string memo;
  std::string payment_url;
  Bytes merchant_data;
};

struct ParsedPaymentRequest {
  uint32_t payment_details_version = 1;
  std::string pki_type = "none";
  Bytes pki_data;
  std::optional<Bytes> signature;  // absent when the field is
  PaymentRequestDetails details;
};

// The memo of a PaymentACK message; nothing for bytes that are not one (or that are
// larger than MAX_PAYMENT_REQUEST_SIZE).
std::optional<std::string> parse_payment_ack(const Bytes &raw);

// Throws HalvorenError "cannot parse payment request" for bytes (or details inside them)
// that are not the message, miss a required field, or are larger than
// MAX_PAYMENT_REQUEST_SIZE.
ParsedPaymentRequest parse_payment_request(const Bytes &raw);

// The DER certificates of an X509Certificates message, in their order. Throws
// HalvorenError "cannot parse certificates" for other bytes.
std::vector<Bytes> parse_x509_certificates(const Bytes &pki_data);

struct SignatureCheck {
  bool valid = false;
  std::string error;  // why not, when not
};

// Whether the signature of an "x509+sha256" or "x509+sha1" request verifies with the RSA
// key of the first certificate of its pki_data, over the request as parsed (unknown
// fields included) serialized again with an empty signature.
SignatureCheck verify_x509_signature(const Bytes &raw);

// A payment request received from a merchant.
class PaymentRequest {
 public:
  // Parses `raw` and checks it against the selected network; any problem is left in
  // `error` ("cannot parse payment request"; `Payment request network "X" does not match
  // client network "Y".`; "only addresses are allowed as outputs").
  explicit PaymentRequest(Bytes raw);
  // No request at all: verify() says "Empty request".
  PaymentRequest() = default;

  // Checks the signature, if any; false with `error` saying why when it does not hold.
  // Unsigned requests pass. "dnssec+btc" requests need `aliases`: the alias (pki_data)
  // must resolve with a validated answer ("Alias verification failed (DNSSEC)"), and the
  // signature be a signed message of the alias's address over the request with an empty
  // signature ("verify failed"); they set `requestor` to the alias and `error` to
  // "Verified with DNSSEC". "x509+sha256" and "x509+sha1" requests need `cas` and a
  // certificate chain that verify_cert_chain accepts, then an RSA PKCS #1 v1.5 signature
  // by the leaf's key over the request with an empty signature; they set `requestor` to
  // the leaf's common name (a leading "*." dropped) and, when they pass, `error` to
  // "Signed by Trusted CA: " + the authority's common name. A request that passed once
  // passes again; any other earlier `error` fails.
  bool verify(const TrustedCAs *cas, AliasResolver *aliases = nullptr);

  // Whether it has an expiry date and that is past.
  bool has_expired() const;
  uint64_t get_time() const { return message.details.time; }
  uint64_t get_expiration_date() const { return message.details.expires; }
  // The sum of the outputs' amounts (the largest uint64_t should it overflow).
  uint64_t get_amount() const;
  // The first output's address; empty without outputs.
  std::string get_address() const;
  // Who signed it, once verified; the address otherwise.
  std::string get_requestor() const;
  // `error` for a signed request (empty before verify), "No Signature" otherwise.
  std::string get_verify_status() const;
  const std::string &get_memo() const { return message.details.memo; }
  // `id` for a signed request, the address otherwise.
  std::string get_id() const;
  const std::string &payment_url() const { return message.details.payment_url; }
  // Whether the wallet broadcasts the payment itself: not when the merchant's payment
  // URL is one of the processors that accept payments only through their URL.
  bool need_broadcast_tx() const;
  // The Payment message for the merchant: its merchant data, the signed transaction,
  // one refund output to `refund_address` (no amount) and the memo "Paid using Zuno
  // Halvoren". Throws HalvorenError for an invalid refund address.
  Bytes make_payment(const Bytes &raw_tx, const std::string &refund_address) const;
  // Whether it carries a (non-empty) signature.
  bool is_signed() const { return message.signature && !message.signature->empty(); }

  Bytes raw;
  std::optional<std::string> error;
  // Hex of the first 16 bytes of the SHA-256 of `raw`.
  std::string id;
  std::optional<std::string> requestor;
  // What `raw` holds (defaults when it did not parse): the outputs, memo, payment_url,
  // time, expires, network and merchant_data are in its `details`.
  ParsedPaymentRequest message;

 private:
  bool verify_alias(AliasResolver *aliases);

  bool verified_ = false;
};

}  // namespace halvoren
