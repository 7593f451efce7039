// The DNS wire format: names, queries, and a parser that must refuse every malformed
// message with DnsError and nothing worse.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundations/bytes.h"
#include "core/network/dns_message.h"

namespace halvoren {
namespace {

// Removes only spaces, so vectors can be written in field-sized groups and any other stray
// character still reaches bfh.
Bytes hex(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  return bfh(digits);
}

// Joins n copies of part, so repeat("61", 3) gives "616161"; an n of zero or less gives an empty
// string.
std::string repeat(std::string_view part, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += part;
  return out;
}

// A label of 63 'a's, as hex.
const std::string kLabel63 = "3f" + repeat("61", 63);

// Two answers for alice.example: TXT "hello" with its owner compressed, and a CNAME
// whose rdata name points into the question.
const std::string kGoodAnswer =
    "1234 8180 0001 0002 0000 0000"
    " 05616c696365 076578616d706c65 00 0010 0001"
    " c00c 0010 0001 00000e10 0006 0568656c6c6f"
    " c00c 0005 0001 00000e10 0006 03777777 c012";

// Both answer owners and the CNAME target are compressed, so a correct result shows that name
// reading follows pointers back into the question.
TEST(DnsMessage, ReadsACompressedAnswer) {
  const DnsMessage m = parse_dns_message(hex(kGoodAnswer));
  EXPECT_EQ(m.id, 0x1234);
  EXPECT_TRUE(m.qr);
  EXPECT_TRUE(m.rd);
  EXPECT_TRUE(m.ra);
  EXPECT_FALSE(m.tc);
  EXPECT_EQ(m.rcode, dns_rcode::NOERROR);
  ASSERT_EQ(m.questions.size(), 1u);
  // Names come back in text form with a trailing dot, the same form every other name check in
  // these tests compares against.
  EXPECT_EQ(dns_name_to_text(m.questions[0].name), "alice.example.");
  EXPECT_EQ(m.questions[0].type, dns_type::TXT);
  ASSERT_EQ(m.answers.size(), 2u);
  EXPECT_EQ(dns_name_to_text(m.answers[0].name), "alice.example.");
  EXPECT_EQ(m.answers[0].ttl, 3600u);
  // The TXT rdata is split into its length-prefixed strings; this record holds exactly one.
  EXPECT_EQ(dns_txt_strings(m.answers[0].rdata), std::vector<std::string>{"hello"});
  // The CNAME's target stands alone once read: no pointer into the message is left.
  EXPECT_EQ(dns_name_to_text(m.answers[1].rdata), "www.example.");
}

// Every case must end in DnsError, not just any exception. A crash or a silently accepted message
// fails the test, and the case name is streamed so a failure says which case it was.
TEST(DnsMessage, RefusesMalformedMessages) {
  // This header declares one question and nothing else, so most cases only have to spoil the bytes
  // that follow it.
  const std::string header1 = "1234 8180 0001 0000 0000 0000";
  const std::string question = " 05616c696365 076578616d706c65 00 0010 0001";
  // Pairs a readable label with the hex wire, which hex() later turns into bytes.
  const struct {
    const char *what;
    std::string wire;
  } cases[] = {
      {"shorter than a header", "1234 8180 0001"},
      {"pointer to itself", header1 + " c00c 0010 0001"},
      {"label pointing back to its own name", header1 + " 0161 c00c 0010 0001"},
      {"forward pointer", "1234 8180 0001 0001 0000 0000 c012 0001 0001 016100 0001 0001 00000e10 0004 7f000001"},
      {"pointer loop between two answers",
       "1234 8180 0000 0002 0000 0000 c018 0001 0001 00000e10 0000 c00c 0001 0001 00000e10 0000"},
      {"label over 63 bytes", header1 + " 40" + repeat("61", 64) + " 00 0001 0001"},
      {"reserved label type", header1 + " 8161 00 0001 0001"},
      {"name over 255 bytes", header1 + " " + repeat(kLabel63, 4) + " 00 0001 0001"},
      {"name over 255 bytes through a pointer",
       "1234 8180 0001 0001 0000 0000 " + repeat(kLabel63, 3) + " 00 0001 0001 " + kLabel63 +
           " c00c 0001 0001 00000e10 0000"},
      {"name running past the end", header1 + " 05616c69"},
      {"question count larger than the message", "1234 8180 ffff 0000 0000 0000" + question},
      {"answer count larger than the message", "1234 8180 0001 ffff 0000 0000" + question},
      {"additional count one too many", "1234 8180 0001 0000 0000 0001" + question},
      {"rdlength past the end", "1234 8180 0001 0001 0000 0000" + question + " c00c 0010 0001 00000e10 00c8 04 6f61313a"},
      {"record header cut short", "1234 8180 0001 0001 0000 0000" + question + " c00c 0010 0001 0000"},
      {"A record of five bytes", "1234 8180 0001 0001 0000 0000" + question + " c00c 0001 0001 00000e10 0005 7f00000101"},
      {"AAAA record of four bytes", "1234 8180 0001 0001 0000 0000" + question + " c00c 001c 0001 00000e10 0004 7f000001"},
      {"TXT string past its rdata", "1234 8180 0001 0001 0000 0000" + question + " c00c 0010 0001 00000e10 0002 0568 656c6c6f"},
      {"empty TXT rdata", "1234 8180 0001 0001 0000 0000" + question + " c00c 0010 0001 00000e10 0000"},
      {"NS rdata with a byte after the name", "1234 8180 0001 0001 0000 0000" + question + " c00c 0002 0001 00000e10 0004 016100 ff"},
      {"CNAME name running past its rdata", "1234 8180 0001 0001 0000 0000" + question + " c00c 0005 0001 00000e10 0002 0361 7777 00"},
      {"SOA without its numbers", "1234 8180 0001 0001 0000 0000" + question + " c00c 0006 0001 00000e10 0006 c012 c012 0000"},
      {"RRSIG shorter than its fixed part", "1234 8180 0001 0001 0000 0000" + question + " c00c 002e 0001 00000e10 0004 00100d03"},
      {"bytes after the last record", header1 + question + " 00"},
      {"two OPT records", "1234 8180 0001 0000 0000 0002" + question + " 00 0029 1000 00008000 0000 00 0029 1000 00008000 0000"},
  };
  // Each case is decoded before EXPECT_THROW, so the only throw being checked is
  // parse_dns_message's own.
  for (const auto &c : cases) {
    const Bytes wire = hex(c.wire);
    EXPECT_THROW(parse_dns_message(wire), DnsError) << c.what;
  }
}

// Eight queries alternate the DNSSEC flag. Each is parsed back with the same parser, which checks
// the query and the parser against each other.
TEST(DnsMessage, QueriesAskWhatTheyShould) {
  const DnsName name = dns_name_from_text("alice.example");
  std::vector<uint16_t> ids;
  // Alternating the flag shows that dnssec_ok follows the argument in both directions, not just
  // that it is always set or always clear.
  for (const bool dnssec : {true, false, true, false, true, false, true, false}) {
    const DnsQuery query = make_dns_query(name, dns_type::TXT, dnssec);
    const DnsMessage m = parse_dns_message(query.wire);
    EXPECT_EQ(m.id, query.id);
    EXPECT_FALSE(m.qr);
    EXPECT_TRUE(m.rd);
    EXPECT_FALSE(m.cd);
    ASSERT_EQ(m.questions.size(), 1u);
    EXPECT_EQ(m.questions[0].name, name);
    EXPECT_EQ(m.questions[0].type, dns_type::TXT);
    // The question always carries the IN class, whatever the caller asked for.
    EXPECT_EQ(m.questions[0].qclass, kDnsClassIn);
    EXPECT_TRUE(m.has_edns);
    // EDNS is always present at 4096 bytes; only the DO bit depends on the flag.
    EXPECT_EQ(m.udp_size, 4096);
    EXPECT_EQ(m.dnssec_ok, dnssec);
    ids.push_back(query.id);
  }
  // This fails only when all eight ids are identical. It catches a constant id, not a weak
  // generator.
  EXPECT_NE(std::count(ids.begin(), ids.end(), ids.front()), static_cast<long>(ids.size())) << "ids are not random";
}

// Adds an SOA to the authority section and an OPT record to the additional section, so every
// section and the EDNS fields take part in the round trip.
TEST(DnsMessage, SerializesWhatItParses) {
  DnsMessage m = parse_dns_message(hex(kGoodAnswer));
  m.authority.push_back(DnsRecord{dns_name_from_text("example"), dns_type::SOA, kDnsClassIn, 300,
                                  hex("026e73 076578616d706c65 00 00 00000001 00000e10 00000258 00015180 0000012c")});
  // The 1232 and true set here are expected to come back as udp_size and dnssec_ok after parsing.
  m.additional.push_back(dns_opt_record(1232, true));
  const DnsMessage again = parse_dns_message(serialize_dns_message(m));
  // The two serializations are compared as bytes, which also requires that compression comes out
  // the same the second time.
  EXPECT_EQ(serialize_dns_message(again), serialize_dns_message(m));
  EXPECT_TRUE(again.has_edns);
  EXPECT_TRUE(again.dnssec_ok);
  EXPECT_EQ(again.udp_size, 1232);
  // The SOA rdata holds two names, and they must survive the round trip byte for byte.
  EXPECT_EQ(again.authority.at(0).rdata, m.authority[0].rdata);
}

// Text becomes a name and goes back to text. Case is folded to lower, a trailing dot is added, ""
// and "." both mean the root, and a decimal escape for a printable character is written back as
// the plain character (\065 becomes "a").
TEST(DnsName, TextFormsRoundTrip) {
  const struct {
    const char *text;
    const char *shown;
  } cases[] = {
      {"alice.Example.ORG", "alice.example.org."},
      {"alice.example.org.", "alice.example.org."},
      {".", "."},
      {"", "."},
      {"a\\.b.example", "a\\.b.example."},
      {"\\065bc.example", "abc.example."},
      {"sp\\032ace.example", "sp\\032ace.example."},
  };
  // The input text is streamed with each failure, so the failing entry is named.
  for (const auto &c : cases) EXPECT_EQ(dns_name_to_text(dns_name_from_text(c.text)), c.shown) << c.text;

  // 64 bytes is one more than the 63 a label may hold.
  const std::string long_label(64, 'a');
  std::string long_name;
  // Four labels of 63 bytes take 4 × 64 + 1 = 257 bytes in wire form, which is over the 255-byte
  // limit.
  for (int i = 0; i < 4; ++i) long_name += std::string(63, 'b') + ".";
  // Rejected in turn: an empty inner label, a leading dot, a long label, a long name, a dangling
  // backslash, a two-digit escape, and an escape above 255.
  for (const std::string &bad : {std::string("a..b"), std::string(".a"), long_label, long_name, std::string("a\\"),
                                 std::string("a\\25"), std::string("a\\999")})
    EXPECT_THROW(dns_name_from_text(bad), DnsError) << bad;
}

// Equality ignores ASCII case. dns_name_is_under accepts the name itself and the root as
// ancestors.
TEST(DnsName, ComparesWithoutCaseAndKnowsItsZone) {
  const DnsName name = dns_name_from_text("Alice.EXAMPLE.org");
  EXPECT_TRUE(dns_names_equal(name, dns_name_from_text("alice.example.org.")));
  EXPECT_TRUE(dns_name_is_under(name, dns_name_from_text("example.ORG")));
  EXPECT_TRUE(dns_name_is_under(name, dns_name_from_text(".")));
  EXPECT_TRUE(dns_name_is_under(name, name));
  // "ample.org" is a suffix of the text but not of the labels, so the comparison must work on
  // whole labels.
  EXPECT_FALSE(dns_name_is_under(name, dns_name_from_text("ample.org")));
  // The relation runs one way only: a zone is not under a name inside it.
  EXPECT_FALSE(dns_name_is_under(dns_name_from_text("example.org"), name));
}

// Each TXT string is one length byte followed by that many bytes, and an empty string is a single
// zero byte.
TEST(DnsTxt, StringsAreBoundsChecked) {
  EXPECT_EQ(dns_txt_strings(hex("03616263 00 0161")), (std::vector<std::string>{"abc", "", "a"}));
  // The length byte claims 4 but only 3 bytes follow.
  EXPECT_THROW(dns_txt_strings(hex("04616263")), DnsError);
  EXPECT_EQ(dns_txt_rdata({"abc", "", "a"}), hex("03616263 00 0161"));
  // 256 does not fit in the one-byte length prefix; 255 is the most a string can hold.
  EXPECT_THROW(dns_txt_rdata({std::string(256, 'x')}), DnsError);
}

// Random damage to good messages: every outcome is a message or a DnsError, never a
// crash (the suite runs under the address and undefined-behaviour sanitizers).
TEST(DnsMessage, SurvivesRandomDamage) {
  // Adds an SOA, an RRSIG, an MX and an OPT record, so the damage also lands in rdata with names
  // and fixed fields, not only in TXT and CNAME.
  DnsMessage rich = parse_dns_message(hex(kGoodAnswer));
  const DnsName example = dns_name_from_text("example");
  rich.authority.push_back(DnsRecord{example, dns_type::SOA, kDnsClassIn, 300,
                                     hex("026e73 076578616d706c65 00 00 00000001 00000e10 00000258 00015180 0000012c")});
  rich.authority.push_back(DnsRecord{example, dns_type::RRSIG, kDnsClassIn, 300,
                                     hex("0006 0d 01 0000012c 70000000 60000000 1234 076578616d706c65 00 aabbccdd")});
  // Built by hand, this rdata holds a compression pointer that stays unchanged when serialized.
  rich.additional.push_back(DnsRecord{example, dns_type::MX, kDnsClassIn, 300, hex("000a 046d61696c c00c")});
  rich.additional.push_back(dns_opt_record(4096, true));
  // The MX rdata's pointer aims at the question's name once written.
  const std::vector<Bytes> seeds = {hex(kGoodAnswer), serialize_dns_message(rich)};

  // A fixed seed damages the same bytes on every run, so a failure can be reproduced.
  std::mt19937 random(20240611);
  int parsed = 0;
  for (const Bytes &seed : seeds) {
    for (int i = 0; i < 4000; ++i) {
      Bytes wire = seed;
      // Damage kind 0 truncates and 1 inserts; 2 and 3 both overwrite, so overwriting is twice as
      // likely as either of the others.
      const int damage = static_cast<int>(random() % 4);
      if (damage == 0) {
        // The new size ranges from 0 to size − 1, so at least one byte is always cut. Both seeds
        // are non-empty, so the modulo never divides by zero.
        wire.resize(random() % wire.size());
      } else if (damage == 1) {
        // The insert position ranges from 0 to size − 1, so a byte is never appended at the very
        // end.
        wire.insert(wire.begin() + static_cast<long>(random() % wire.size()), static_cast<uint8_t>(random()));
      } else {
        // One to four bytes are overwritten. They may hit the same place or write the old value,
        // so the wire can come out unchanged.
        const int flips = 1 + static_cast<int>(random() % 4);
        for (int f = 0; f < flips; ++f) wire[random() % wire.size()] = static_cast<uint8_t>(random());
      }
      try {
        const DnsMessage m = parse_dns_message(wire);
        // An accepted message still has its names and rdata read through the helpers, because a
        // parser that accepts bad rdata would fail here instead.
        for (const auto *section : {&m.answers, &m.authority, &m.additional}) {
          for (const DnsRecord &r : *section) {
            dns_name_to_text(r.name);
            dns_rdata_lowercase_names(r.type, r.rdata);
            if (r.type == dns_type::TXT) dns_txt_strings(r.rdata);
          }
        }
        // Writing the message back out must also survive whatever the parser let through.
        serialize_dns_message(m);
        ++parsed;
      } catch (const DnsError &) {
      }
    }
  }
  // At least one damaged message must parse, so that a parser rejecting everything cannot pass
  // this test.
  EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace halvoren
