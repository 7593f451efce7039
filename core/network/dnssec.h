// DNSSEC checks (RFC 4034, 4035): key tags, DS digests, the canonical data an RRSIG
// signs, and signature checks for RSA/SHA-1 (5, 7), RSA/SHA-256 (8), RSA/SHA-512 (10,
// RFC 5702), ECDSA P-256 and P-384 (13, 14, RFC 6605) and Ed25519 (15, RFC 8080).
// Nothing here talks to the network; the caller says what time it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/foundations/bytes.h"
#include "core/network/dns_message.h"

namespace halvoren {

namespace dnssec_algorithm {
inline constexpr uint8_t RSASHA1 = 5;
inline constexpr uint8_t RSASHA1_NSEC3_SHA1 = 7;
inline constexpr uint8_t RSASHA256 = 8;
inline constexpr uint8_t RSASHA512 = 10;
inline constexpr uint8_t ECDSAP256SHA256 = 13;
inline constexpr uint8_t ECDSAP384SHA384 = 14;
inline constexpr uint8_t ED25519 = 15;
}  // namespace dnssec_algorithm

namespace ds_digest_type {
inline constexpr uint8_t SHA1 = 1;
inline constexpr uint8_t SHA256 = 2;
inline constexpr uint8_t SHA384 = 4;
}  // namespace ds_digest_type

inline constexpr uint16_t kDnskeyZoneFlag = 0x0100;
inline constexpr uint16_t kDnskeySepFlag = 0x0001;
inline constexpr uint16_t kDnskeyRevokeFlag = 0x0080;

struct Dnskey {
  uint16_t flags = 0;
  uint8_t protocol = 3;
  uint8_t algorithm = 0;
  Bytes public_key;
};

struct DsRdata {
  uint16_t key_tag = 0;
  uint8_t algorithm = 0;
  uint8_t digest_type = 0;
  Bytes digest;
};

struct Rrsig {
  uint16_t type_covered = 0;
  uint8_t algorithm = 0;
  uint8_t labels = 0;
  uint32_t original_ttl = 0;
  uint32_t expiration = 0;  // seconds since 1970, modulo 2^32
  uint32_t inception = 0;
  uint16_t key_tag = 0;
  DnsName signer;
  Bytes signature;
};

// Rdata readers: throw DnsError when the rdata is too short (or, for RRSIG, its signer
// name is malformed). And the writers that go back to rdata.
Dnskey parse_dnskey(const Bytes &rdata);
DsRdata parse_ds(const Bytes &rdata);
Rrsig parse_rrsig(const Bytes &rdata);
Bytes dnskey_rdata(const Dnskey &key);
Bytes ds_rdata(const DsRdata &ds);
Bytes rrsig_rdata(const Rrsig &sig);

// The key tag of a DNSKEY's rdata (RFC 4034 appendix B, algorithm 1 included).
uint16_t dnskey_key_tag(const Bytes &dnskey_rdata);

// The digest a DS record holds for this DNSKEY rdata at `owner`: digest type 1 SHA-1,
// 2 SHA-256, 4 SHA-384; nullopt for other digest types.
std::optional<Bytes> ds_digest(const DnsName &owner, const Bytes &dnskey_rdata, uint8_t digest_type);
// Whether the DS rdata names this DNSKEY at `owner`: key tag, algorithm and digest agree.
// False for malformed rdata or an unknown digest type.
bool ds_matches_dnskey(const DnsName &owner, const Bytes &ds_rdata, const Bytes &dnskey_rdata);

// A DS record from presentation text: "<owner> [<ttl>] [IN] DS <tag> <algorithm>
// <digest type> <hex digest>", the hex possibly split by spaces. Throws DnsError.
DnsRecord parse_ds_text(std::string_view text);

// The data an RRSIG signs (RFC 4034 section 3.1.8.1): the RRSIG rdata up to and with the
// signer name (lowered), then each record of `rrset` in canonical form: owner lowered
// (and, when it has more labels than `sig.labels`, replaced by the wildcard it was
// expanded from), type, class, the original TTL, the canonical rdata's length and the
// canonical rdata itself; records in order of their canonical rdata, duplicates dropped.
// `sig.signature` is not used. Throws DnsError when an owner has fewer labels than
// `sig.labels` or an rdata does not fit its type.
Bytes rrsig_signed_data(const Rrsig &sig, const std::vector<DnsRecord> &rrset);

// Whether `signature` over `data` verifies with the DNSKEY public key bytes under this
// DNSSEC algorithm. False for unknown algorithms and for malformed keys or signatures.
bool dnssec_verify_signature(uint8_t algorithm, const Bytes &public_key, const Bytes &data, const Bytes &signature);

// Whether this RRSIG record proves this RRset with this DNSKEY record at `now` (seconds
// since 1970), after the checks of RFC 4035 section 5.3.1: the RRset is non-empty with
// one owner, class and type; the RRSIG has the same owner and class and covers that type;
// the owner lies in the signer's zone and has at least `labels` labels; the key is owned
// by the signer, has the zone flag, is not revoked, uses protocol 3 and the RRSIG's
// algorithm and key tag; inception <= now <= expiration in serial-number arithmetic;
// and the signature verifies. Malformed input gives false, never an exception.
bool verify_rrsig(const std::vector<DnsRecord> &rrset, const DnsRecord &rrsig, const DnsRecord &dnskey, int64_t now);

// Whether some record of `rrsigs` proves `rrset` with some record of `dnskeys`.
bool verify_rrset(const std::vector<DnsRecord> &rrset, const std::vector<DnsRecord> &rrsigs,
                  const std::vector<DnsRecord> &dnskeys, int64_t now);

}  // namespace halvoren
