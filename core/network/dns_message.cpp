#include "core/network/dns_message.h"

#include <array>
#include <string_view>

#include "core/foundations/secure_random.h"

namespace halvoren {

namespace {

// A name may need one pointer per label at most; strictly backward pointers end anyway.
constexpr int kMaxPointers = 128;
constexpr size_t kHeaderSize = 12;
constexpr size_t kMinQuestionSize = 5;  // root name, type, class
constexpr size_t kMinRecordSize = 11;   // root name, type, class, TTL, rdlength

[[noreturn]] void malformed(const std::string &what) { throw DnsError("malformed DNS message: " + what); }

uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c - 'A' + 'a') : c; }

using dns_wire::get16;
using dns_wire::get32;
using dns_wire::put16;
using dns_wire::put32;

// Reads the name at `pos`, following compression pointers when `pointers` allows. The
// name's own bytes must end by `limit`; a pointer must aim strictly before the place
// where the piece of name it ends began, so every jump goes backwards and loops cannot
// form. `pos` ends after the name's own bytes.
DnsName read_name(const uint8_t *msg, size_t limit, size_t &pos, bool pointers) {
  DnsName name;
  size_t at = pos;
  size_t piece_start = pos;
  size_t end = limit;  // bound of the piece being read
  bool jumped = false;
  int jumps = 0;
  for (;;) {
    if (at >= end) malformed("name runs past the end");
    const uint8_t length = msg[at];
    if ((length & 0xC0) == 0xC0) {
      if (!pointers) malformed("compression pointer where none may be");
      if (at + 1 >= end) malformed("compression pointer runs past the end");
      const size_t target = static_cast<size_t>(length & 0x3F) << 8 | msg[at + 1];
      if (target >= piece_start) malformed("compression pointer that does not point backwards");
      if (++jumps > kMaxPointers) malformed("too many compression pointers");
      if (!jumped) pos = at + 2;
      jumped = true;
      // Whatever lies before the piece just left is inside the message already checked.
      end = piece_start;
      at = piece_start = target;
      continue;
    }
    if (length & 0xC0) malformed("unknown label type");
    if (length > kDnsMaxLabelLength) malformed("label longer than 63 bytes");
    if (at + 1 + length > end) malformed("label runs past the end");
    if (name.size() + 1 + length + 1 > kDnsMaxNameLength) malformed("name longer than 255 bytes");
    name.insert(name.end(), msg + at, msg + at + 1 + length);
    at += 1 + length;
    if (length == 0) break;
  }
  if (!jumped) pos = at;
  return name;
}

// How the rdata of a type is laid out: 'N' a name, 'S' a character-string, 'T'
// character-strings to the end (at least one), '*' any bytes to the end, a digit that
// many fixed bytes. `lowered`: its names take part in the canonical lower-casing.
struct RdataLayout {
  uint16_t type;
  std::string_view fields;
  bool lowered;
};

constexpr std::array<RdataLayout, 29> kLayouts{{
    {dns_type::A, "4", false},
    {dns_type::NS, "N", true},
    {3, "N", true},  // MD
    {4, "N", true},  // MF
    {dns_type::CNAME, "N", true},
    {dns_type::SOA, "NN44444", true},
    {7, "N", true},   // MB
    {8, "N", true},   // MG
    {9, "N", true},   // MR
    {dns_type::PTR, "N", true},
    {13, "SS", false},  // HINFO
    {14, "NN", true},   // MINFO
    {dns_type::MX, "2N", true},
    {dns_type::TXT, "T", false},
    {17, "NN", true},  // RP
    {18, "2N", true},  // AFSDB
    {21, "2N", true},  // RT
    {24, "2114442N*", true},  // SIG
    {26, "2NN", true},  // PX
    {dns_type::AAAA, "88", false},
    {30, "N*", true},  // NXT
    {dns_type::SRV, "222N", true},
    {dns_type::NAPTR, "22SSSN", true},
    {36, "2N", true},  // KX
    {dns_type::DNAME, "N", true},
    {dns_type::DS, "211*", false},
    {dns_type::RRSIG, "2114442N*", true},
    {dns_type::NSEC, "N*", false},
    {dns_type::DNSKEY, "211*", false},
}};

const RdataLayout *layout_of(uint16_t type) {
  for (const RdataLayout &layout : kLayouts)
    if (layout.type == type) return &layout;
  return nullptr;
}

// Copies rdata msg[start, end) field by field as its type's layout says, names
// uncompressed (and lowered when `lower_names`). Types of unknown layout are copied
// whole.
Bytes rewrite_rdata(const uint8_t *msg, size_t start, size_t end, uint16_t type, bool pointers, bool lower_names) {
  const RdataLayout *layout = layout_of(type);
  if (!layout) return Bytes(msg + start, msg + end);
  Bytes out;
  out.reserve(end - start);
  size_t pos = start;
  for (const char field : layout->fields) {
    switch (field) {
      case 'N': {
        DnsName name = read_name(msg, end, pos, pointers);
        if (lower_names && layout->lowered) name = dns_name_lower(name);
        append(out, name);
        break;
      }
      case 'S':
        if (pos >= end || pos + 1 + msg[pos] > end) malformed("character-string runs past the end of its rdata");
        out.insert(out.end(), msg + pos, msg + pos + 1 + msg[pos]);
        pos += 1 + msg[pos];
        break;
      case 'T':
        if (pos >= end) malformed("TXT rdata without a string");
        while (pos < end) {
          if (pos + 1 + msg[pos] > end) malformed("character-string runs past the end of its rdata");
          out.insert(out.end(), msg + pos, msg + pos + 1 + msg[pos]);
          pos += 1 + msg[pos];
        }
        break;
      case '*':
        out.insert(out.end(), msg + pos, msg + end);
        pos = end;
        break;
      default: {
        const size_t n = static_cast<size_t>(field - '0');
        if (end - pos < n) malformed("rdata shorter than its type needs for " + dns_type_name(type));
        out.insert(out.end(), msg + pos, msg + pos + n);
        pos += n;
      }
    }
  }
  if (pos != end) malformed("rdata longer than its type allows for " + dns_type_name(type));
  return out;
}

void write_name(Bytes &out, const DnsName &name) {
  // Checked through the same reader as replies, so nothing malformed is ever sent.
  size_t pos = 0;
  const DnsName checked = read_name(name.data(), name.size(), pos, false);
  if (pos != name.size()) throw DnsError("malformed DNS name: bytes after the root label");
  append(out, checked);
}

void write_record(Bytes &out, const DnsRecord &record) {
  write_name(out, record.name);
  put16(out, record.type);
  put16(out, record.rclass);
  put32(out, record.ttl);
  if (record.rdata.size() > 0xFFFF) throw DnsError("DNS rdata longer than 65535 bytes");
  put16(out, static_cast<uint16_t>(record.rdata.size()));
  append(out, record.rdata);
}

uint16_t section_count(size_t n) {
  if (n > 0xFFFF) throw DnsError("DNS message section with more than 65535 entries");
  return static_cast<uint16_t>(n);
}

// Reads `count` records, bounded first by the bytes that remain to hold them.
std::vector<DnsRecord> read_records(const uint8_t *msg, size_t size, size_t &pos, size_t count) {
  if (count > (size - pos) / kMinRecordSize) malformed("record count larger than the message");
  std::vector<DnsRecord> records;
  records.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    DnsRecord r;
    r.name = read_name(msg, size, pos, true);
    if (size - pos < 10) malformed("record header runs past the end");
    r.type = get16(msg + pos);
    r.rclass = get16(msg + pos + 2);
    r.ttl = get32(msg + pos + 4);
    const size_t rdlength = get16(msg + pos + 8);
    pos += 10;
    if (size - pos < rdlength) malformed("rdata runs past the end");
    r.rdata = rewrite_rdata(msg, pos, pos + rdlength, r.type, true, false);
    pos += rdlength;
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace

DnsName dns_name_from_text(std::string_view text) {
  DnsName name;
  if (text == "." || text.empty()) return DnsName{0};
  Bytes label;
  auto close_label = [&] {
    if (label.empty()) throw DnsError("DNS name with an empty label: " + std::string(text));
    if (label.size() > kDnsMaxLabelLength) throw DnsError("DNS label longer than 63 bytes");
    name.push_back(static_cast<uint8_t>(label.size()));
    append(name, label);
    label.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      close_label();
    } else if (c == '\\') {
      if (i + 1 >= text.size()) throw DnsError("DNS name ends with a backslash");
      const char next = text[i + 1];
      if (next >= '0' && next <= '9') {
        if (text.size() - i < 4) throw DnsError("DNS name with a short \\DDD escape");
        int value = 0;
        for (size_t k = 1; k <= 3; ++k) {
          const char d = text[i + k];
          if (d < '0' || d > '9') throw DnsError("DNS name with a bad \\DDD escape");
          value = value * 10 + (d - '0');
        }
        if (value > 255) throw DnsError("DNS name with a bad \\DDD escape");
        label.push_back(static_cast<uint8_t>(value));
        i += 3;
      } else {
        label.push_back(static_cast<uint8_t>(next));
        i += 1;
      }
    } else {
      label.push_back(static_cast<uint8_t>(c));
    }
    if (label.size() > kDnsMaxLabelLength) throw DnsError("DNS label longer than 63 bytes");
  }
  if (!label.empty()) close_label();
  name.push_back(0);
  if (name.size() > kDnsMaxNameLength) throw DnsError("DNS name longer than 255 bytes");
  return name;
}

std::string dns_name_to_text(const DnsName &name) {
  size_t pos = 0;
  const DnsName checked = read_name(name.data(), name.size(), pos, false);
  if (checked.size() == 1) return ".";
  std::string text;
  pos = 0;
  while (checked[pos] != 0) {
    const size_t length = checked[pos];
    for (size_t i = pos + 1; i <= pos + length; ++i) {
      const uint8_t c = lower(checked[i]);
      if (c == '.' || c == '\\') {
        text += '\\';
        text += static_cast<char>(c);
      } else if (c < 0x21 || c > 0x7E) {
        const char digits[] = {'\\', static_cast<char>('0' + c / 100), static_cast<char>('0' + c / 10 % 10),
                               static_cast<char>('0' + c % 10)};
        text.append(digits, 4);
      } else {
        text += static_cast<char>(c);
      }
    }
    text += '.';
    pos += 1 + length;
  }
  return text;
}

DnsName dns_name_lower(const DnsName &name) {
  DnsName out = name;
  size_t pos = 0;
  while (pos < out.size() && out[pos] != 0) {
    const size_t length = out[pos];
    for (size_t i = pos + 1; i <= pos + length && i < out.size(); ++i) out[i] = lower(out[i]);
    pos += 1 + length;
  }
  return out;
}

bool dns_names_equal(const DnsName &a, const DnsName &b) { return dns_name_lower(a) == dns_name_lower(b); }

std::vector<Bytes> dns_name_labels(const DnsName &name) {
  std::vector<Bytes> labels;
  size_t pos = 0;
  while (pos < name.size() && name[pos] != 0) {
    const size_t length = name[pos];
    if (pos + 1 + length > name.size()) throw DnsError("malformed DNS name");
    labels.emplace_back(name.begin() + static_cast<std::ptrdiff_t>(pos + 1),
                        name.begin() + static_cast<std::ptrdiff_t>(pos + 1 + length));
    pos += 1 + length;
  }
  return labels;
}

DnsName dns_name_from_labels(const std::vector<Bytes> &labels) {
  DnsName name;
  for (const Bytes &label : labels) {
    if (label.empty() || label.size() > kDnsMaxLabelLength) throw DnsError("DNS label empty or longer than 63 bytes");
    name.push_back(static_cast<uint8_t>(label.size()));
    append(name, label);
  }
  name.push_back(0);
  if (name.size() > kDnsMaxNameLength) throw DnsError("DNS name longer than 255 bytes");
  return name;
}

bool dns_name_is_under(const DnsName &name, const DnsName &zone) {
  const std::vector<Bytes> n = dns_name_labels(dns_name_lower(name));
  const std::vector<Bytes> z = dns_name_labels(dns_name_lower(zone));
  if (z.size() > n.size()) return false;
  for (size_t i = 0; i < z.size(); ++i)
    if (n[n.size() - 1 - i] != z[z.size() - 1 - i]) return false;
  return true;
}

std::string dns_type_name(uint16_t type) {
  switch (type) {
    case dns_type::A: return "A";
    case dns_type::NS: return "NS";
    case dns_type::CNAME: return "CNAME";
    case dns_type::SOA: return "SOA";
    case dns_type::PTR: return "PTR";
    case dns_type::MX: return "MX";
    case dns_type::TXT: return "TXT";
    case dns_type::AAAA: return "AAAA";
    case dns_type::SRV: return "SRV";
    case dns_type::NAPTR: return "NAPTR";
    case dns_type::DNAME: return "DNAME";
    case dns_type::OPT: return "OPT";
    case dns_type::DS: return "DS";
    case dns_type::RRSIG: return "RRSIG";
    case dns_type::NSEC: return "NSEC";
    case dns_type::DNSKEY: return "DNSKEY";
    default: return "TYPE" + std::to_string(type);
  }
}

DnsMessage parse_dns_message(const uint8_t *msg, size_t size) {
  if (size < kHeaderSize) malformed("shorter than its header");
  DnsMessage m;
  m.id = get16(msg);
  const uint16_t flags = get16(msg + 2);
  m.qr = flags & 0x8000;
  m.opcode = static_cast<uint8_t>(flags >> 11 & 0x0F);
  m.aa = flags & 0x0400;
  m.tc = flags & 0x0200;
  m.rd = flags & 0x0100;
  m.ra = flags & 0x0080;
  m.ad = flags & 0x0020;
  m.cd = flags & 0x0010;
  m.rcode = flags & 0x000F;
  const size_t qdcount = get16(msg + 4), ancount = get16(msg + 6), nscount = get16(msg + 8), arcount = get16(msg + 10);
  size_t pos = kHeaderSize;
  if (qdcount > (size - pos) / kMinQuestionSize) malformed("question count larger than the message");
  m.questions.reserve(qdcount);
  for (size_t i = 0; i < qdcount; ++i) {
    DnsQuestion q;
    q.name = read_name(msg, size, pos, true);
    if (size - pos < 4) malformed("question runs past the end");
    q.type = get16(msg + pos);
    q.qclass = get16(msg + pos + 2);
    pos += 4;
    m.questions.push_back(std::move(q));
  }
  m.answers = read_records(msg, size, pos, ancount);
  m.authority = read_records(msg, size, pos, nscount);
  m.additional = read_records(msg, size, pos, arcount);
  if (pos != size) malformed("bytes after the last record");
  for (const DnsRecord &r : m.additional) {
    if (r.type != dns_type::OPT) continue;
    if (m.has_edns) malformed("more than one OPT record");
    if (r.name.size() != 1) malformed("OPT record not owned by the root");
    m.has_edns = true;
    m.udp_size = r.rclass;
    m.dnssec_ok = r.ttl & 0x8000;
    m.rcode = static_cast<uint16_t>((r.ttl >> 24) << 4 | m.rcode);
  }
  return m;
}

DnsMessage parse_dns_message(const Bytes &wire) { return parse_dns_message(wire.data(), wire.size()); }

Bytes serialize_dns_message(const DnsMessage &m) {
  Bytes out;
  put16(out, m.id);
  uint16_t flags = static_cast<uint16_t>((m.opcode & 0x0F) << 11 | (m.rcode & 0x0F));
  if (m.qr) flags |= 0x8000;
  if (m.aa) flags |= 0x0400;
  if (m.tc) flags |= 0x0200;
  if (m.rd) flags |= 0x0100;
  if (m.ra) flags |= 0x0080;
  if (m.ad) flags |= 0x0020;
  if (m.cd) flags |= 0x0010;
  put16(out, flags);
  put16(out, section_count(m.questions.size()));
  put16(out, section_count(m.answers.size()));
  put16(out, section_count(m.authority.size()));
  put16(out, section_count(m.additional.size()));
  for (const DnsQuestion &q : m.questions) {
    write_name(out, q.name);
    put16(out, q.type);
    put16(out, q.qclass);
  }
  for (const auto *section : {&m.answers, &m.authority, &m.additional})
    for (const DnsRecord &r : *section) write_record(out, r);
  return out;
}

DnsRecord dns_opt_record(uint16_t udp_size, bool dnssec_ok) {
  DnsRecord opt;
  opt.name = DnsName{0};
  opt.type = dns_type::OPT;
  opt.rclass = udp_size;
  opt.ttl = dnssec_ok ? 0x8000 : 0;
  return opt;
}

DnsQuery make_dns_query(const DnsName &name, uint16_t type, bool want_dnssec) {
  DnsMessage m;
  uint8_t id[2];
  random_fill(id, sizeof id);
  m.id = get16(id);
  m.rd = true;
  m.questions.push_back(DnsQuestion{name, type, kDnsClassIn});
  m.additional.push_back(dns_opt_record(kDnsEdnsUdpSize, want_dnssec));
  return DnsQuery{m.id, serialize_dns_message(m)};
}

std::vector<std::string> dns_txt_strings(const Bytes &rdata) {
  std::vector<std::string> strings;
  size_t pos = 0;
  while (pos < rdata.size()) {
    const size_t length = rdata[pos];
    if (rdata.size() - pos - 1 < length) throw DnsError("TXT character-string runs past the end of its rdata");
    strings.emplace_back(rdata.begin() + static_cast<std::ptrdiff_t>(pos + 1),
                         rdata.begin() + static_cast<std::ptrdiff_t>(pos + 1 + length));
    pos += 1 + length;
  }
  return strings;
}

Bytes dns_txt_rdata(const std::vector<std::string> &strings) {
  Bytes out;
  for (const std::string &s : strings) {
    if (s.size() > 255) throw DnsError("TXT character-string longer than 255 bytes");
    out.push_back(static_cast<uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

Bytes dns_rdata_lowercase_names(uint16_t type, const Bytes &rdata) {
  return rewrite_rdata(rdata.data(), 0, rdata.size(), type, false, true);
}

}  // namespace halvoren
