// DNS messages on the wire (RFC 1035) with EDNS0 (RFC 6891): queries built here, and
// replies read by a parser made for hostile input. Names are kept in uncompressed wire
// form (length-prefixed labels ending with the empty root label), as DNSSEC's canonical
// form wants them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/bytes.h"
#include "core/network/network_errors.h"

namespace halvoren {

// Big-endian fields of the wire format; callers check the bounds.
namespace dns_wire {
inline uint16_t get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void put16(Bytes &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void put32(Bytes &out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}
}  // namespace dns_wire

// A DNS message or name that cannot be read or written, or a DNS query that failed.
class DnsError : public NetworkException {
 public:
  using NetworkException::NetworkException;
};

namespace dns_type {
inline constexpr uint16_t A = 1;
inline constexpr uint16_t NS = 2;
inline constexpr uint16_t CNAME = 5;
inline constexpr uint16_t SOA = 6;
inline constexpr uint16_t PTR = 12;
inline constexpr uint16_t MX = 15;
inline constexpr uint16_t TXT = 16;
inline constexpr uint16_t AAAA = 28;
inline constexpr uint16_t SRV = 33;
inline constexpr uint16_t NAPTR = 35;
inline constexpr uint16_t DNAME = 39;
inline constexpr uint16_t OPT = 41;
inline constexpr uint16_t DS = 43;
inline constexpr uint16_t RRSIG = 46;
inline constexpr uint16_t NSEC = 47;
inline constexpr uint16_t DNSKEY = 48;
}  // namespace dns_type

inline constexpr uint16_t kDnsClassIn = 1;

namespace dns_rcode {
inline constexpr uint16_t NOERROR = 0;
inline constexpr uint16_t FORMERR = 1;
inline constexpr uint16_t SERVFAIL = 2;
inline constexpr uint16_t NXDOMAIN = 3;
inline constexpr uint16_t REFUSED = 5;
}  // namespace dns_rcode

inline constexpr size_t kDnsMaxNameLength = 255;  // wire form, length bytes included
inline constexpr size_t kDnsMaxLabelLength = 63;
inline constexpr uint16_t kDnsEdnsUdpSize = 4096;

// Wire form of a name, uncompressed; the root is the single byte 0.
using DnsName = Bytes;

// A name from text: labels split at dots, a trailing dot optional, "\." and "\DDD"
// escapes understood; "" and "." are the root. Throws DnsError for an empty label, a
// label over 63 bytes or a name over 255.
DnsName dns_name_from_text(std::string_view text);
// Lower-case text with a trailing dot ("." for the root); dots, backslashes and bytes
// outside printable ASCII inside labels are escaped. Throws DnsError on a malformed name.
std::string dns_name_to_text(const DnsName &name);
// ASCII letters lowered, as DNSSEC's canonical form wants.
DnsName dns_name_lower(const DnsName &name);
bool dns_names_equal(const DnsName &a, const DnsName &b);
// The labels of `name`, leftmost first; the root has none.
std::vector<Bytes> dns_name_labels(const DnsName &name);
DnsName dns_name_from_labels(const std::vector<Bytes> &labels);
// Whether `name` is `zone` or lies below it (case-insensitively).
bool dns_name_is_under(const DnsName &name, const DnsName &zone);
// "A", "TXT"... or "TYPE<n>" for the others.
std::string dns_type_name(uint16_t type);

struct DnsQuestion {
  DnsName name;
  uint16_t type = 0;
  uint16_t qclass = kDnsClassIn;
};

struct DnsRecord {
  DnsName name;  // the owner
  uint16_t type = 0;
  uint16_t rclass = kDnsClassIn;
  uint32_t ttl = 0;
  // Names inside the rdata of the types that carry them are uncompressed, so the rdata
  // stands alone, away from the message it came in.
  Bytes rdata;
};

struct DnsMessage {
  uint16_t id = 0;
  bool qr = false, aa = false, tc = false, rd = false, ra = false, ad = false, cd = false;
  uint8_t opcode = 0;
  // With the OPT record's upper bits when there is one.
  uint16_t rcode = 0;
  std::vector<DnsQuestion> questions;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> authority;
  std::vector<DnsRecord> additional;  // the OPT record stays here
  // From the OPT record, when there is one.
  bool has_edns = false;
  uint16_t udp_size = 0;
  bool dnssec_ok = false;
};

// Reads a whole message. Throws DnsError for anything malformed: a compression pointer
// that does not go strictly backwards from where the current piece of name began, too
// many pointers, a label over 63 bytes, a name over 255, an unknown label type, a count
// or length that runs past the end, rdata that does not fill its declared length exactly
// for the types whose layout is known, more than one OPT record, or bytes left over.
DnsMessage parse_dns_message(const uint8_t *data, size_t size);
DnsMessage parse_dns_message(const Bytes &wire);

// Writes a message without compression. OPT records are written as found in
// `additional`; the has_edns fields are not consulted. Throws DnsError for a malformed
// name, a section of more than 65535 entries or an rdata of more than 65535 bytes.
Bytes serialize_dns_message(const DnsMessage &message);

// The OPT pseudo-record that says: EDNS version 0, this UDP size, DO bit as given.
DnsRecord dns_opt_record(uint16_t udp_size, bool dnssec_ok);

struct DnsQuery {
  uint16_t id = 0;
  Bytes wire;
};
// A recursive query (RD set, CD clear) for one question of class IN with a random id and
// an OPT record of UDP size 4096; the DO bit asks for DNSSEC records.
DnsQuery make_dns_query(const DnsName &name, uint16_t type, bool want_dnssec);

// The character-strings of TXT rdata, as bytes in a string. Throws DnsError when a
// length runs past the end.
std::vector<std::string> dns_txt_strings(const Bytes &rdata);
// TXT rdata holding these strings (each at most 255 bytes, else DnsError).
Bytes dns_txt_rdata(const std::vector<std::string> &strings);

// The rdata with ASCII letters lowered in the names it embeds, for the types whose names
// DNSSEC's canonical form lowers (RFC 4034 section 6.2, without NSEC as RFC 6840 section
// 5.1 corrects); other types come back unchanged. Throws DnsError when the rdata does not
// fit its type's layout.
Bytes dns_rdata_lowercase_names(uint16_t type, const Bytes &rdata);

}  // namespace halvoren
