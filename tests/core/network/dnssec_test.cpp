// DNSSEC checks against the examples the RFCs publish (RSA/SHA-256 and RSA/SHA-512 from
// RFC 5702, ECDSA P-256 and P-384 from RFC 6605, Ed25519 from RFC 8080 as its verified
// erratum 4935 corrects it), each verified at a time inside its validity window.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "core/foundations/base64.h"
#include "core/foundations/bytes.h"
#include "core/network/dns_message.h"
#include "core/network/dnssec.h"
#include "core/network/dnssec_resolver.h"

namespace halvoren {
namespace {

// "YYYYMMDDHHmmSS" (UTC) or plain seconds, as RRSIG presentation form writes times.
int64_t dnssec_time(const std::string &text) {
  // Only a 14-character text is read as a calendar time; any other length, such as a 10-digit
  // count, is parsed as whole seconds.
  if (text.size() != 14) return std::stoll(text);
  using namespace std::chrono;
  // Reads n decimal digits starting at position at; stoi throws on non-digits.
  const auto part = [&](size_t at, size_t n) { return std::stoi(text.substr(at, n)); };
  // Builds the calendar day with chrono, so leap years are counted correctly.
  const sys_days day = year(part(0, 4)) / month(static_cast<unsigned>(part(4, 2))) / static_cast<unsigned>(part(6, 2));
  // Adds the time of day. For example, HHmmSS of 123456 adds 12 × 3600 + 34 × 60 + 56 = 45296
  // seconds.
  return duration_cast<seconds>(day.time_since_epoch()).count() + part(8, 2) * 3600 + part(10, 2) * 60 + part(12, 2);
}

// A bad vector throws at once instead of producing an empty key or signature that would fail for
// the wrong reason.
Bytes b64(const std::string &text) {
  std::optional<Bytes> bytes = base64_decode(text);
  if (!bytes) throw std::invalid_argument("bad base64 in a test vector");
  return *bytes;
}

// Builds an IN-class record from text. The default TTL of 3600 matches the original TTL that
// case_of writes into each signature.
DnsRecord rr(const std::string &owner, uint16_t type, Bytes rdata, uint32_t ttl = 3600) {
  return DnsRecord{dns_name_from_text(owner), type, kDnsClassIn, ttl, std::move(rdata)};
}

// One published signing example, with the key in base64, the rdata in hex and the times in
// presentation form.
struct Vector {
  const char *name;
  const char *zone;
  // DNSKEY flags; 256 and 257 differ only in the low bit.
  uint16_t flags;
  uint8_t algorithm;
  const char *key;
  const char *owner;
  uint16_t type;
  const char *rdata_hex;
  // The RRSIG label count of the owner; the Ed25519 entry's owner has two labels.
  uint8_t labels;
  const char *expiration;
  const char *inception;
  // The tag the published key must hash to; it is checked before any signature is tried.
  uint16_t key_tag;
  const char *signature;
  // The moment of verification, which lies between inception and expiration.
  const char *now;
};

const Vector kVectors[] = {
    {"RFC 5702 RSA/SHA-256", "example.net.", 256, 8,
     "AwEAAcFcGsaxxdgiuuGmCkVImy4h99CqT7jwY3pexPGcnUFtR2Fh36BponcwtkZ4cAgtvd4Qs8PkxUdp6p/DlUmObdk=",
     "www.example.net.", dns_type::A, "c000025b", 3, "20300101000000", "20000101000000", 9033,
     "kRCOH6u7l0QGy9qpC9l1sLncJcOKFLJ7GhiUOibu4teYp5VE9RncriShZNz85mwlMgNEacFYK/lPtPiVYP4bwg==", "20200101000000"},
    {"RFC 5702 RSA/SHA-512", "example.net.", 256, 10,
     "AwEAAdHoNTOW+et86KuJOWRDp1pndvwb6Y83nSVXXyLA3DLroROUkN6X0O6pnWnjJQujX/AyhqFDxj13tOnD9u/1kTg7cV6rklMrZDtJCQ5PCl/"
     "D7QNPsgVsMu1J2Q8gpMpztNFLpPBz1bWXjDtaR7ZQBlZ3PFY12ZTSncorffcGmhOL",
     "www.example.net.", dns_type::A, "c000025b", 3, "20300101000000", "20000101000000", 3740,
     "tsb4wnjRUDnB1BUi+t6TMTXThjVnG+eCkWqjvvjhzQL1d0YRoOe0CbxrVDYd0xDtsuJRaeUw1ep94PzEWzr0iGYgZBWm/zpq+9fOuagYJRfDqfRe"
     "KBzMweOLDiNa8iP5g9vMhpuv6OPlvpXwm9Sa9ZXIbNl1MBGk0fthPgxdDLw=",
     "20200101000000"},
    {"RFC 6605 ECDSA P-256", "example.net.", 257, 13,
     "GojIhhXUN/u4v54ZQqGSnyhWJwaubCvTmeexv7bR6edbkrSqQpF64cYbcB7wNcP+e+MAnLr+Wi9xMWyQLc8NAA==", "www.example.net.",
     dns_type::A, "c0000201", 3, "20100909100439", "20100812100439", 55648,
     "qx6wLYqmh+l9oCKTN6qIc+bw6ya+KJ8oMz0YP107epXAyGmt+3SNruPFKG7tZoLBLlUzGGus7ZwmwWep666VCw==", "20100820000000"},
    {"RFC 6605 ECDSA P-384", "example.net.", 257, 14,
     "xKYaNhWdGOfJ+nPrL8/arkwf2EY3MDJ+SErKivBVSum1w/egsXvSADtNJhyem5RCOpgQ6K8X1DRSEkrbYQ+OB+v8/uX45NBwY8rp65F6Glur8I/"
     "mlVNgF6W/qTI37m40",
     "www.example.net.", dns_type::A, "c0000201", 3, "20100909102025", "20100812102025", 10771,
     "/L5hDKIvGDyI1fcARX3z65qrmPsVz73QD1Mr5CEqOiLP95hxQouuroGCeZOvzFaxsT8Glr74hbavRKayJNuydCuzWTSSPdz7wnqXL5bdcJzusdnI"
     "0RSMROxxwGipWcJm",
     "20100820000000"},
    {"RFC 8080 Ed25519", "example.com.", 257, 15, "l02Woi0iS8Aa25FQkUd9RMzZHJpBoRQwAQEX1SxZJA4=", "example.com.",
     dns_type::MX, "000a 046d61696c 076578616d706c65 03636f6d 00", 2, "1440021600", "1438207200", 3613,
     "oL9krJun7xfBOIWcGHi7mag5/hdZrKWw15jPGrHpjQeRAvTdszaPD+QLs3fx8A4M3e23mRZ9VrbpMngwcrqNAg==", "1439000000"},
};

// Everything verify_rrsig needs, as plain records, so each alteration can edit any part of it.
struct Case {
  std::vector<DnsRecord> rrset;
  DnsRecord rrsig;
  DnsRecord key;
  int64_t now = 0;
};

Bytes hex(const std::string &text) {
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  return bfh(digits);
}

// Rebuilds the published DNSKEY and RRSIG as wire rdata, with protocol 3 and the zone as signer,
// so the verifier reads them as it would from the network.
Case case_of(const Vector &v) {
  Case c;
  c.key = rr(v.zone, dns_type::DNSKEY, dnskey_rdata(Dnskey{v.flags, 3, v.algorithm, b64(v.key)}));
  c.rrset.push_back(rr(v.owner, v.type, hex(v.rdata_hex)));
  Rrsig sig;
  sig.type_covered = v.type;
  sig.algorithm = v.algorithm;
  sig.labels = v.labels;
  // The original TTL goes into the signed data; the cache-age alteration relies on verification
  // using this field, not the record's own TTL.
  sig.original_ttl = 3600;
  // The times are truncated to 32 bits, as the RRSIG fields hold them.
  sig.expiration = static_cast<uint32_t>(dnssec_time(v.expiration));
  sig.inception = static_cast<uint32_t>(dnssec_time(v.inception));
  sig.key_tag = v.key_tag;
  sig.signer = dns_name_from_text(v.zone);
  sig.signature = b64(v.signature);
  c.rrsig = rr(v.owner, dns_type::RRSIG, rrsig_rdata(sig));
  c.now = dnssec_time(v.now);
  return c;
}

// Alterations change decoded fields and re-encode them, so a single edit does not shift the other
// fields' bytes.
void edit_rrsig(Case &c, const std::function<void(Rrsig &)> &edit) {
  Rrsig sig = parse_rrsig(c.rrsig.rdata);
  edit(sig);
  c.rrsig.rdata = rrsig_rdata(sig);
}

// Uppercases ASCII letters in the wire form. Length bytes are at most 63, which is below 'a' at
// 97, so they are never touched.
DnsName upper(const DnsName &name) {
  DnsName out = name;
  for (uint8_t &b : out)
    if (b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 'a' + 'A');
  return out;
}

TEST(Dnssec, PublishedExamplesVerifyAndEveryAlterationFails) {
  const struct {
    const char *what;
    std::function<void(Case &)> alter;
    bool valid;
  } alterations[] = {
      {"as published", [](Case &) {}, true},
      {"names in upper case", [](Case &c) {
         // All three owners go to capitals together, so only case folding is being tested.
         c.rrset[0].name = upper(c.rrset[0].name);
         c.rrsig.name = upper(c.rrsig.name);
         c.key.name = upper(c.key.name);
       }, true},
      {"records aged in a cache", [](Case &c) { c.rrset[0].ttl = 17; }, true},
      {"a record sent twice", [](Case &c) { c.rrset.push_back(c.rrset[0]); }, true},
      {"at the last second", [](Case &c) { c.now = parse_rrsig(c.rrsig.rdata).expiration; }, true},
      {"rdata changed", [](Case &c) { c.rrset[0].rdata.back() ^= 0x01; }, false},
      {"signature changed", [](Case &c) { edit_rrsig(c, [](Rrsig &s) { s.signature[s.signature.size() / 2] ^= 0x01; }); }, false},
      {"signature cut short", [](Case &c) { edit_rrsig(c, [](Rrsig &s) { s.signature.pop_back(); }); }, false},
      {"after expiration", [](Case &c) { c.now = parse_rrsig(c.rrsig.rdata).expiration + int64_t{1}; }, false},
      {"before inception", [](Case &c) { c.now = parse_rrsig(c.rrsig.rdata).inception - int64_t{1}; }, false},
      {"another type covered", [](Case &c) { edit_rrsig(c, [](Rrsig &s) { s.type_covered = dns_type::AAAA; }); }, false},
      {"labels beyond the owner's", [](Case &c) { edit_rrsig(c, [](Rrsig &s) { s.labels = 9; }); }, false},
      {"another key tag", [](Case &c) { edit_rrsig(c, [](Rrsig &s) { s.key_tag ^= 1; }); }, false},
      {"algorithm number changed", [](Case &c) { edit_rrsig(c, [](Rrsig &s) { s.algorithm = 253; }); }, false},
      {"key not a zone key", [](Case &c) { c.key.rdata[0] &= 0xFE; }, false},
      {"key revoked", [](Case &c) { c.key.rdata[1] |= 0x80; }, false},
      {"key of another owner", [](Case &c) { c.key.name = dns_name_from_text("example.org"); }, false},
      {"RRSIG of another owner", [](Case &c) { c.rrsig.name = dns_name_from_text("ftp.example.net"); }, false},
      {"a stranger in the set", [](Case &c) {
         // A copy with a different owner makes the set mixed, which must not verify.
         c.rrset.push_back(c.rrset[0]);
         c.rrset.back().name = dns_name_from_text("ftp.example.net");
       }, false},
      {"an empty set", [](Case &c) { c.rrset.clear(); }, false},
  };
  // Every alteration is applied to a fresh copy of each published case.
  for (const Vector &v : kVectors) {
    const Case published = case_of(v);
    // The key tag computed from the rebuilt DNSKEY must equal the published one, or the rest of
    // the checks would be testing a wrong key.
    EXPECT_EQ(dnskey_key_tag(published.key.rdata), v.key_tag) << v.name;
    for (const auto &a : alterations) {
      Case c = published;
      a.alter(c);
      EXPECT_EQ(verify_rrsig(c.rrset, c.rrsig, c.key, c.now), a.valid) << v.name << ": " << a.what;
    }
  }
}

// The same key, data and signature verify under algorithm 8 but under no other algorithm number,
// and damaged RSA key encodings fail instead of throwing.
TEST(Dnssec, UnknownAlgorithmsAndMalformedKeysNeverVerify) {
  const Case c = case_of(kVectors[0]);
  const Rrsig sig = parse_rrsig(c.rrsig.rdata);
  // The signed data is rebuilt from the RRSIG fields and the set, the same input verify_rrsig is
  // expected to check.
  const Bytes data = rrsig_signed_data(sig, c.rrset);
  const Bytes key = parse_dnskey(c.key.rdata).public_key;
  // The check that succeeds comes first, so the failures below come from the changed input alone.
  EXPECT_TRUE(dnssec_verify_signature(8, key, data, sig.signature));
  for (const uint8_t algorithm : {0, 1, 3, 6, 12, 16, 253})
    EXPECT_FALSE(dnssec_verify_signature(algorithm, key, data, sig.signature)) << int(algorithm);
  // RSA keys start with the exponent length: one byte, or a zero byte followed by a two-byte
  // length. These keys break that prefix in different ways.
  const struct {
    const char *what;
    Bytes key;
  } bad_keys[] = {
      {"empty", {}},
      {"exponent length only", {0x03}},
      {"long exponent form cut short", {0x00, 0x01}},
      {"exponent longer than the key", {0x40, 0x01, 0x00, 0x01}},
      {"key cut in half", Bytes(key.begin(), key.begin() + static_cast<long>(key.size() / 2))},
  };
  // Each broken key must give false; a throw here would fail the test.
  for (const auto &k : bad_keys) EXPECT_FALSE(dnssec_verify_signature(8, k.key, data, sig.signature)) << k.what;
  // A key and signature of P-256 length but arbitrary content.
  EXPECT_FALSE(dnssec_verify_signature(13, Bytes(64, 0x01), data, Bytes(64, 0x02)));
  // One byte short of the 32-byte Ed25519 public key.
  EXPECT_FALSE(dnssec_verify_signature(15, Bytes(31, 0x01), data, Bytes(64, 0x02)));
}

// Each published key is checked for its tag and DS digest, and the DS record must match only its
// own owner, tag and digest.
TEST(Dnssec, DsDigestsMatchTheirKeys) {
  const struct {
    const char *owner;
    uint16_t flags;
    uint8_t algorithm;
    const char *key;
    uint16_t tag;
    uint8_t digest_type;
    const char *digest;
  } cases[] = {
      // RFC 4034 section 5.4, and the SHA-256 digest of the same key from RFC 4509 section 2.3.
      {"dskey.example.com.", 256, 5,
       "AQOeiiR0GOMYkDshWoSKz9XzfwJr1AYtsmx3TGkJaNXVbfi/2pHm822aJ5iI9BMzNXxeYCmZDRD99WYwYqUSdjMmmAphXdvxegXd/"
       "M5+X7OrzKBaMbCVdFLUUh6DhweJBjEVv5f2wwjM9XzcnOf+EPbtG9DMBmADjFDc2w/rljwvFw==",
       60485, 1, "2BB183AF5F22588179A53B0A98631FAD1A292118"},
      {"dskey.example.com.", 256, 5,
       "AQOeiiR0GOMYkDshWoSKz9XzfwJr1AYtsmx3TGkJaNXVbfi/2pHm822aJ5iI9BMzNXxeYCmZDRD99WYwYqUSdjMmmAphXdvxegXd/"
       "M5+X7OrzKBaMbCVdFLUUh6DhweJBjEVv5f2wwjM9XzcnOf+EPbtG9DMBmADjFDc2w/rljwvFw==",
       60485, 2, "D4B7D520E7BB5F0F67674A0CCEB1E3E0614B93C4F9E99B8383F6A1E4469DA50A"},
      // RFC 6605 section 6.
      {"example.net.", 257, 13,
       "GojIhhXUN/u4v54ZQqGSnyhWJwaubCvTmeexv7bR6edbkrSqQpF64cYbcB7wNcP+e+MAnLr+Wi9xMWyQLc8NAA==", 55648, 2,
       "b4c8c1fe2e7477127b27115656ad6256f424625bf5c1e2770ce6d6e37df61d17"},
      {"example.net.", 257, 14,
       "xKYaNhWdGOfJ+nPrL8/arkwf2EY3MDJ+SErKivBVSum1w/egsXvSADtNJhyem5RCOpgQ6K8X1DRSEkrbYQ+OB+v8/uX45NBwY8rp65F6Glur8I/"
       "mlVNgF6W/qTI37m40",
       10771, 4, "72d7b62976ce06438e9c0bf319013cf801f09ecc84b8d7e9495f27e305c6a9b0563a9b5f4d288405c3008a946df983d6"},
  };
  for (const auto &c : cases) {
    // Protocol 3 with the published flags and algorithm rebuilds the exact DNSKEY rdata that the
    // digest covers.
    const Bytes key = dnskey_rdata(Dnskey{c.flags, 3, c.algorithm, b64(c.key)});
    const DnsName owner = dns_name_from_text(c.owner);
    EXPECT_EQ(dnskey_key_tag(key), c.tag) << c.owner;
    // bfh accepts both upper- and lower-case hex in the published digests.
    EXPECT_EQ(ds_digest(owner, key, c.digest_type), bfh(c.digest)) << c.owner << " type " << int(c.digest_type);
    const Bytes ds = ds_rdata(DsRdata{c.tag, c.algorithm, c.digest_type, bfh(c.digest)});
    // The owner in capitals still matches, so the owner is folded to lower case before hashing.
    EXPECT_TRUE(ds_matches_dnskey(upper(owner), ds, key)) << c.owner;
    // The digest covers the owner name, so the same key under another owner must fail.
    EXPECT_FALSE(ds_matches_dnskey(dns_name_from_text("other.example."), ds, key)) << c.owner;
    Bytes wrong_tag = ds;
    // Byte 1 is the low byte of the big-endian key tag, so this changes the tag by one.
    wrong_tag[1] ^= 1;
    EXPECT_FALSE(ds_matches_dnskey(owner, wrong_tag, key)) << c.owner;
    Bytes wrong_digest = ds;
    // Flipping one bit of the digest must be enough to break the match.
    wrong_digest.back() ^= 1;
    EXPECT_FALSE(ds_matches_dnskey(owner, wrong_digest, key)) << c.owner;
  }
  // An unsupported digest type gives nullopt instead of an error.
  EXPECT_EQ(ds_digest(DnsName{0}, Bytes{1, 1, 3, 8}, 3), std::nullopt);
}

// A DS line may carry an optional TTL and class, lower-case mnemonics, and a digest split by
// spaces; all of these must give the same rdata.
TEST(Dnssec, TrustAnchorTextIsRead) {
  const DnsRecord ds = parse_ds_text(". DS 20326 8 2 E06D44B80B8F1D39A95C0B0D7C65D08458E880409BBC683457104237C7F8EC8D");
  // The root owner is a single zero byte in wire form.
  EXPECT_EQ(ds.name, DnsName{0});
  EXPECT_EQ(ds.type, dns_type::DS);
  const DsRdata rdata = parse_ds(ds.rdata);
  EXPECT_EQ(rdata.key_tag, 20326);
  EXPECT_EQ(rdata.algorithm, 8);
  EXPECT_EQ(rdata.digest_type, 2);
  EXPECT_EQ(bh2u(rdata.digest), "e06d44b80b8f1d39a95c0b0d7c65d08458e880409bbc683457104237c7f8ec8d");
  EXPECT_EQ(parse_ds_text(".  86400 in ds 20326 8 2 E06D44B80B8F1D39A95C0B0D7C65D084 58E880409BBC683457104237C7F8EC8D").rdata,
            ds.rdata);

  // Exactly three built-in anchors, in a fixed order of key tags.
  const std::vector<std::string> defaults = default_root_trust_anchors();
  ASSERT_EQ(defaults.size(), 3u);
  EXPECT_EQ(parse_ds(parse_ds_text(defaults[0]).rdata).key_tag, 19036);
  EXPECT_EQ(parse_ds(parse_ds_text(defaults[1]).rdata).key_tag, 20326);
  EXPECT_EQ(parse_ds(parse_ds_text(defaults[2]).rdata).key_tag, 38696);

  // Rejected: a missing digest, a wrong type, a non-numeric tag, non-hex digits, a tag above
  // 65535, an empty label, and an empty line.
  for (const char *bad : {". DS 20326 8 2", ". A 20326 8 2 AB", ". DS x 8 2 AB", ". DS 20326 8 2 XYZ",
                          ". DS 70000 8 2 AB", "a..b DS 1 8 2 AB", ""})
    EXPECT_THROW(parse_ds_text(bad), DnsError) << bad;
}

// Signs with a fresh Ed25519 key, to try what the published single-record examples
// cannot: ordering, duplicates, names inside rdata and wildcard expansion.
class Ed25519Signer {
 public:
  // Each signer has a freshly generated key. Its 32-byte raw public key is published as a zone
  // DNSKEY (flags 257, protocol 3, algorithm 15) at example.
  Ed25519Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    Bytes raw(32);
    size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length);
    dnskey_ = rr("example.", dns_type::DNSKEY, dnskey_rdata(Dnskey{257, 3, 15, raw}));
  }
  const DnsRecord &dnskey() const { return dnskey_; }

  // The caller gives the label count, and the default window of 1000 to 3000 is why the tests
  // verify at 2000.
  DnsRecord sign(const std::vector<DnsRecord> &rrset, uint8_t labels, uint32_t inception = 1000,
                 uint32_t expiration = 3000) const {
    Rrsig sig;
    // The covered type and the RRSIG owner both come from the first record, so the set must be
    // non-empty.
    sig.type_covered = rrset.front().type;
    sig.algorithm = 15;
    sig.labels = labels;
    sig.original_ttl = 300;
    sig.inception = inception;
    sig.expiration = expiration;
    // The tag is computed from the published DNSKEY, so the verifier can match the signature to
    // that key.
    sig.key_tag = dnskey_key_tag(dnskey_.rdata);
    sig.signer = dns_name_from_text("example.");
    // The signature covers the same rrsig_signed_data output that the algorithm test passes to the
    // verifier.
    const Bytes data = rrsig_signed_data(sig, rrset);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 signatures are always 64 bytes.
    sig.signature.resize(64);
    size_t length = sig.signature.size();
    // Ed25519 is signed in one call without a separate digest, so the digest argument is null.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), sig.signature.data(), &length, data.data(), data.size());
    return rr(dns_name_to_text(rrset.front().name), dns_type::RRSIG, rrsig_rdata(sig));
  }

 private:
  // Owns the private key and frees it with EVP_PKEY_free.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  DnsRecord dnskey_;
};

TEST(Dnssec, CanonicalFormIgnoresOrderCaseDuplicatesAndCacheAge) {
  const Ed25519Signer signer;
  const std::vector<DnsRecord> sent = {
      rr("mx.example.", dns_type::MX, hex("000a 046d61696c 076578616d706c65 00"), 300),
      rr("mx.example.", dns_type::MX, hex("0014 066261636b7570 076578616d706c65 00"), 300),
      rr("mx.example.", dns_type::MX, hex("0005 0161 00"), 300),
  };
  // Two labels, the count in mx.example.; the set is signed in the order sent.
  const DnsRecord sig = signer.sign(sent, 2);
  ASSERT_TRUE(verify_rrsig(sent, sig, signer.dnskey(), 2000));

  // As a resolver may pass them on: reordered, an owner in capitals, a name inside the
  // rdata in capitals, a record twice, TTLs counting down.
  std::vector<DnsRecord> received = {sent[2], sent[0], sent[1], sent[0]};
  // Capitals in one owner only must not change the canonical form.
  received[1].name = upper(received[1].name);
  // The third record gets the same MX with its rdata name in capitals; MX is a type whose rdata
  // names are folded to lower case.
  received[2].rdata = hex("0014 066241434b5550 074558414d504c45 00");
  // TTLs lower than the signed 300 stand for cache ageing; the signature's original TTL is what
  // counts.
  for (DnsRecord &r : received) r.ttl = 42;
  EXPECT_TRUE(verify_rrsig(received, sig, signer.dnskey(), 2000));

  // Removing a record changes the signed set, even though every record that remains is genuine.
  std::vector<DnsRecord> missing_one = {sent[0], sent[1]};
  EXPECT_FALSE(verify_rrsig(missing_one, sig, signer.dnskey(), 2000));
  std::vector<DnsRecord> one_more = sent;
  // An extra record that was never signed must make the whole set fail.
  one_more.push_back(rr("mx.example.", dns_type::MX, hex("0001 0162 00"), 300));
  EXPECT_FALSE(verify_rrsig(one_more, sig, signer.dnskey(), 2000));
}

// The RRSIG comes with the name the wildcard was expanded to.
DnsRecord owned_by(DnsRecord rrsig, const std::string &owner) {
  // Only the owner changes; the rdata, including the label count, stays the one that was signed.
  rrsig.name = dns_name_from_text(owner);
  return rrsig;
}

// A label count of 2 leaves out the "*" of *.pay.example. For a longer owner the verifier keeps
// its last two labels and puts "*" in front, giving *.pay.example for the first two expansions but
// *.other.example for the third.
TEST(Dnssec, WildcardExpansionIsSignedAsTheWildcard) {
  const Ed25519Signer signer;
  const std::vector<DnsRecord> wildcard = {rr("*.pay.example.", dns_type::TXT, dns_txt_rdata({"any"}))};
  const DnsRecord sig = signer.sign(wildcard, 2);
  EXPECT_TRUE(verify_rrsig(wildcard, sig, signer.dnskey(), 2000));
  const struct {
    const char *owner;
    bool valid;
  } expansions[] = {{"bob.pay.example.", true}, {"a.b.pay.example.", true}, {"bob.other.example.", false}};
  for (const auto &e : expansions) {
    const std::vector<DnsRecord> expanded = {rr(e.owner, dns_type::TXT, dns_txt_rdata({"any"}))};
    EXPECT_EQ(verify_rrsig(expanded, owned_by(sig, e.owner), signer.dnskey(), 2000), e.valid) << e.owner;
  }
  // Signed for a literal name, the set cannot pass as a sibling.
  const std::vector<DnsRecord> bob = {rr("bob.pay.example.", dns_type::TXT, dns_txt_rdata({"any"}))};
  // Signed with 3 labels, the same count as the owner, so no wildcard is reconstructed;
  // eve.pay.example then differs from the signed owner and fails.
  const DnsRecord literal = signer.sign(bob, 3);
  const std::vector<DnsRecord> eve = {rr("eve.pay.example.", dns_type::TXT, dns_txt_rdata({"any"}))};
  EXPECT_TRUE(verify_rrsig(bob, literal, signer.dnskey(), 2000));
  EXPECT_FALSE(verify_rrsig(eve, owned_by(literal, "eve.pay.example."), signer.dnskey(), 2000));
}

TEST(Dnssec, ValidityWindowUsesSerialNumberArithmetic) {
  const Ed25519Signer signer;
  const std::vector<DnsRecord> rrset = {rr("a.example.", dns_type::A, hex("7f000001"))};
  // A window across the 32-bit wrap (in the year 2106): 2^32 - 1000 to 1000.
  const DnsRecord sig = signer.sign(rrset, 2, 0xFFFFFFFFu - 999u, 1000);
  // 2^32, the point where 32-bit RRSIG times wrap back to zero.
  const int64_t wrap = int64_t{1} << 32;
  const struct {
    int64_t now;
    bool inside;
  } moments[] = {{wrap - 1000, true}, {wrap - 10, true}, {wrap + 10, true}, {wrap + 1000, true},
                 {wrap - 1001, false}, {wrap + 1001, false}};
  // Each now reduces to 32 bits and is compared in serial arithmetic. wrap − 1000 is the inception
  // and wrap + 1000 reduces to 1000, the expiration, so both ends are inside; one second beyond
  // either end is outside.
  for (const auto &m : moments) EXPECT_EQ(verify_rrsig(rrset, sig, signer.dnskey(), m.now), m.inside) << m.now;
}

}  // namespace
}  // namespace halvoren
