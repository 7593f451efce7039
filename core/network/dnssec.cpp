#include "core/network/dnssec.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace halvoren {

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// RSA moduli DNSSEC allows (RFC 3110: 512 to 4096 bits).
constexpr size_t kMinRsaModulus = 64;
constexpr size_t kMaxRsaModulus = 512;

using dns_wire::get16;
using dns_wire::get32;
using dns_wire::put16;
using dns_wire::put32;

PkeyPtr no_key() { return PkeyPtr(nullptr, EVP_PKEY_free); }

PkeyPtr key_from_params(const char *type, const OSSL_PARAM *params) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr),
                                                                   EVP_PKEY_CTX_free);
  EVP_PKEY *key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM *>(params)) != 1)
    return no_key();
  return PkeyPtr(key, EVP_PKEY_free);
}

// RFC 3110: exponent length in one byte, or zero and then two bytes; exponent; modulus.
PkeyPtr rsa_key(const Bytes &raw) {
  size_t pos = 0;
  if (raw.empty()) return no_key();
  size_t exponent_length = raw[0];
  pos = 1;
  if (exponent_length == 0) {
    if (raw.size() < 3) return no_key();
    exponent_length = get16(raw.data() + 1);
    pos = 3;
  }
  if (exponent_length == 0 || raw.size() - pos <= exponent_length) return no_key();
  const size_t modulus_length = raw.size() - pos - exponent_length;
  if (modulus_length < kMinRsaModulus || modulus_length > kMaxRsaModulus || exponent_length > modulus_length)
    return no_key();
  BnPtr e(BN_bin2bn(raw.data() + pos, static_cast<int>(exponent_length), nullptr), BN_free);
  BnPtr n(BN_bin2bn(raw.data() + pos + exponent_length, static_cast<int>(modulus_length), nullptr), BN_free);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!e || !n || !build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    return no_key();
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()), OSSL_PARAM_free);
  if (!params) return no_key();
  return key_from_params("RSA", params.get());
}

// RFC 6605: the point's x and y, without the uncompressed-point prefix.
PkeyPtr ec_key(const Bytes &raw, const char *group, size_t coordinate_size) {
  if (raw.size() != 2 * coordinate_size) return no_key();
  Bytes point{0x04};
  append(point, raw);
  std::string group_name(group);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group_name.data(), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  return key_from_params("EC", params);
}

// ECDSA signatures travel as r || s; OpenSSL wants DER.
std::optional<Bytes> ecdsa_der(const Bytes &raw, size_t coordinate_size) {
  if (raw.size() != 2 * coordinate_size) return std::nullopt;
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
  BIGNUM *r = BN_bin2bn(raw.data(), static_cast<int>(coordinate_size), nullptr);
  BIGNUM *s = BN_bin2bn(raw.data() + coordinate_size, static_cast<int>(coordinate_size), nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::nullopt;
  }
  const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (length <= 0) return std::nullopt;
  Bytes der(static_cast<size_t>(length));
  uint8_t *out = der.data();
  if (i2d_ECDSA_SIG(sig.get(), &out) != length) return std::nullopt;
  return der;
}

bool digest_verify(EVP_PKEY *key, const EVP_MD *md, const Bytes &data, const Bytes &signature) {
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
  return ok;
}

bool verify_signature(uint8_t algorithm, const Bytes &public_key, const Bytes &data, const Bytes &signature) {
  switch (algorithm) {
    case dnssec_algorithm::RSASHA1:
    case dnssec_algorithm::RSASHA1_NSEC3_SHA1:
      return digest_verify(rsa_key(public_key).get(), EVP_sha1(), data, signature);
    case dnssec_algorithm::RSASHA256:
      return digest_verify(rsa_key(public_key).get(), EVP_sha256(), data, signature);
    case dnssec_algorithm::RSASHA512:
      return digest_verify(rsa_key(public_key).get(), EVP_sha512(), data, signature);
    case dnssec_algorithm::ECDSAP256SHA256: {
      const std::optional<Bytes> der = ecdsa_der(signature, 32);
      return der && digest_verify(ec_key(public_key, "prime256v1", 32).get(), EVP_sha256(), data, *der);
    }
    case dnssec_algorithm::ECDSAP384SHA384: {
      const std::optional<Bytes> der = ecdsa_der(signature, 48);
      return der && digest_verify(ec_key(public_key, "secp384r1", 48).get(), EVP_sha384(), data, *der);
    }
    case dnssec_algorithm::ED25519: {
      if (public_key.size() != 32 || signature.size() != 64) return false;
      PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
                  EVP_PKEY_free);
      return digest_verify(key.get(), nullptr, data, signature);
    }
    default:
      return false;
  }
}

// a <= b in the serial-number arithmetic of RFC 1982 on 32 bits.
bool serial_not_after(uint32_t a, uint32_t b) { return static_cast<int32_t>(b - a) >= 0; }

// The canonical form of one record, for sorting and writing.
struct CanonicalRecord {
  DnsName owner;
  uint16_t type;
  uint16_t rclass;
  Bytes rdata;
};

}  // namespace

Dnskey parse_dnskey(const Bytes &rdata) {
  if (rdata.size() < 4) throw DnsError("DNSKEY rdata too short");
  return Dnskey{get16(rdata.data()), rdata[2], rdata[3], Bytes(rdata.begin() + 4, rdata.end())};
}

DsRdata parse_ds(const Bytes &rdata) {
  if (rdata.size() < 4) throw DnsError("DS rdata too short");
  return DsRdata{get16(rdata.data()), rdata[2], rdata[3], Bytes(rdata.begin() + 4, rdata.end())};
}

Rrsig parse_rrsig(const Bytes &rdata) {
  if (rdata.size() < 19) throw DnsError("RRSIG rdata too short");
  Rrsig sig;
  const uint8_t *p = rdata.data();
  sig.type_covered = get16(p);
  sig.algorithm = p[2];
  sig.labels = p[3];
  sig.original_ttl = get32(p + 4);
  sig.expiration = get32(p + 8);
  sig.inception = get32(p + 12);
  sig.key_tag = get16(p + 16);
  // The signer name is never compressed in stored rdata: read it label by label.
  size_t pos = 18;
  for (;;) {
    if (pos >= rdata.size()) throw DnsError("RRSIG signer name runs past the end");
    const size_t length = rdata[pos];
    if (length > kDnsMaxLabelLength) throw DnsError("RRSIG signer name malformed");
    if (rdata.size() - pos - 1 < length) throw DnsError("RRSIG signer name runs past the end");
    pos += 1 + length;
    if (pos - 18 > kDnsMaxNameLength) throw DnsError("RRSIG signer name longer than 255 bytes");
    if (length == 0) break;
  }
  sig.signer.assign(rdata.begin() + 18, rdata.begin() + static_cast<std::ptrdiff_t>(pos));
  sig.signature.assign(rdata.begin() + static_cast<std::ptrdiff_t>(pos), rdata.end());
  return sig;
}

Bytes dnskey_rdata(const Dnskey &key) {
  Bytes out;
  put16(out, key.flags);
  out.push_back(key.protocol);
  out.push_back(key.algorithm);
  append(out, key.public_key);
  return out;
}

Bytes ds_rdata(const DsRdata &ds) {
  Bytes out;
  put16(out, ds.key_tag);
  out.push_back(ds.algorithm);
  out.push_back(ds.digest_type);
  append(out, ds.digest);
  return out;
}

Bytes rrsig_rdata(const Rrsig &sig) {
  Bytes out;
  put16(out, sig.type_covered);
  out.push_back(sig.algorithm);
  out.push_back(sig.labels);
  put32(out, sig.original_ttl);
  put32(out, sig.expiration);
  put32(out, sig.inception);
  put16(out, sig.key_tag);
  append(out, sig.signer);
  append(out, sig.signature);
  return out;
}

uint16_t dnskey_key_tag(const Bytes &rdata) {
  if (rdata.size() >= 4 && rdata[3] == 1) {
    // Algorithm 1 (RSA/MD5) takes the modulus's last bytes but one.
    return rdata.size() >= 7 ? get16(rdata.data() + rdata.size() - 3) : 0;
  }
  uint32_t sum = 0;
  for (size_t i = 0; i < rdata.size(); ++i) sum += (i & 1) ? rdata[i] : static_cast<uint32_t>(rdata[i]) << 8;
  sum += sum >> 16 & 0xFFFF;
  return static_cast<uint16_t>(sum & 0xFFFF);
}

std::optional<Bytes> ds_digest(const DnsName &owner, const Bytes &dnskey_rdata, uint8_t digest_type) {
  const EVP_MD *md = digest_type == ds_digest_type::SHA1     ? EVP_sha1()
                     : digest_type == ds_digest_type::SHA256 ? EVP_sha256()
                     : digest_type == ds_digest_type::SHA384 ? EVP_sha384()
                                                             : nullptr;
  if (!md) return std::nullopt;
  Bytes input = dns_name_lower(owner);
  append(input, dnskey_rdata);
  Bytes digest(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, md, nullptr) != 1)
    throw DnsError("digest failed");
  digest.resize(length);
  return digest;
}

bool ds_matches_dnskey(const DnsName &owner, const Bytes &ds_rdata_bytes, const Bytes &dnskey_rdata_bytes) {
  if (ds_rdata_bytes.size() < 4 || dnskey_rdata_bytes.size() < 4) return false;
  const DsRdata ds = parse_ds(ds_rdata_bytes);
  if (ds.algorithm != dnskey_rdata_bytes[3] || ds.key_tag != dnskey_key_tag(dnskey_rdata_bytes)) return false;
  const std::optional<Bytes> digest = ds_digest(owner, dnskey_rdata_bytes, ds.digest_type);
  return digest && *digest == ds.digest;
}

DnsRecord parse_ds_text(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  const auto upper = [](std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  const auto number = [&](const std::string &s, unsigned long max) {
    if (s.empty() || s.size() > 10 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      throw DnsError("malformed DS record: " + std::string(text));
    const unsigned long value = std::stoul(s);
    if (value > max) throw DnsError("malformed DS record: " + std::string(text));
    return value;
  };
  size_t i = 0;
  if (words.size() < 6) throw DnsError("malformed DS record: " + std::string(text));
  DnsRecord record;
  record.name = dns_name_from_text(words[i++]);
  record.type = dns_type::DS;
  if (i < words.size() && !words[i].empty() && std::isdigit(static_cast<unsigned char>(words[i][0])))
    record.ttl = static_cast<uint32_t>(number(words[i++], 0xFFFFFFFFul));
  if (i < words.size() && upper(words[i]) == "IN") ++i;
  if (i >= words.size() || upper(words[i]) != "DS" || words.size() - i < 5)
    throw DnsError("malformed DS record: " + std::string(text));
  ++i;
  DsRdata ds;
  ds.key_tag = static_cast<uint16_t>(number(words[i++], 0xFFFF));
  ds.algorithm = static_cast<uint8_t>(number(words[i++], 0xFF));
  ds.digest_type = static_cast<uint8_t>(number(words[i++], 0xFF));
  std::string hex;
  for (; i < words.size(); ++i) hex += words[i];
  try {
    ds.digest = bfh(hex);
  } catch (const std::invalid_argument &) {
    throw DnsError("malformed DS record digest: " + std::string(text));
  }
  if (ds.digest.empty()) throw DnsError("malformed DS record: " + std::string(text));
  record.rdata = ds_rdata(ds);
  return record;
}

Bytes rrsig_signed_data(const Rrsig &sig, const std::vector<DnsRecord> &rrset) {
  Rrsig head = sig;
  head.signer = dns_name_lower(sig.signer);
  head.signature.clear();
  Bytes out = rrsig_rdata(head);

  std::vector<CanonicalRecord> records;
  records.reserve(rrset.size());
  for (const DnsRecord &r : rrset) {
    std::vector<Bytes> labels = dns_name_labels(dns_name_lower(r.name));
    if (labels.size() < sig.labels) throw DnsError("RRSIG labels field larger than its owner's label count");
    if (labels.size() > sig.labels) {
      labels.erase(labels.begin(), labels.begin() + static_cast<std::ptrdiff_t>(labels.size() - sig.labels));
      labels.insert(labels.begin(), Bytes{'*'});
    }
    records.push_back(CanonicalRecord{dns_name_from_labels(labels), r.type, r.rclass,
                                      dns_rdata_lowercase_names(r.type, r.rdata)});
  }
  std::sort(records.begin(), records.end(),
            [](const CanonicalRecord &a, const CanonicalRecord &b) { return a.rdata < b.rdata; });
  records.erase(std::unique(records.begin(), records.end(),
                            [](const CanonicalRecord &a, const CanonicalRecord &b) {
                              return a.rdata == b.rdata && a.owner == b.owner && a.type == b.type &&
                                     a.rclass == b.rclass;
                            }),
                records.end());
  for (const CanonicalRecord &r : records) {
    if (r.rdata.size() > 0xFFFF) throw DnsError("DNS rdata longer than 65535 bytes");
    append(out, r.owner);
    put16(out, r.type);
    put16(out, r.rclass);
    put32(out, sig.original_ttl);
    put16(out, static_cast<uint16_t>(r.rdata.size()));
    append(out, r.rdata);
  }
  return out;
}

bool dnssec_verify_signature(uint8_t algorithm, const Bytes &public_key, const Bytes &data, const Bytes &signature) {
  const bool ok = verify_signature(algorithm, public_key, data, signature);
  ERR_clear_error();  // a refused key or signature leaves reasons behind
  return ok;
}

bool verify_rrsig(const std::vector<DnsRecord> &rrset, const DnsRecord &rrsig, const DnsRecord &dnskey, int64_t now) {
  try {
    if (rrset.empty() || rrsig.type != dns_type::RRSIG || dnskey.type != dns_type::DNSKEY) return false;
    const DnsRecord &first = rrset.front();
    for (const DnsRecord &r : rrset)
      if (!dns_names_equal(r.name, first.name) || r.type != first.type || r.rclass != first.rclass) return false;
    const Rrsig sig = parse_rrsig(rrsig.rdata);
    if (!dns_names_equal(rrsig.name, first.name) || rrsig.rclass != first.rclass || sig.type_covered != first.type)
      return false;
    if (!dns_name_is_under(first.name, sig.signer)) return false;
    std::vector<Bytes> owner_labels = dns_name_labels(first.name);
    // A wildcard owner's leading "*" does not count (RFC 4034 section 3.1.3).
    if (!owner_labels.empty() && owner_labels.front() == Bytes{'*'}) owner_labels.erase(owner_labels.begin());
    if (owner_labels.size() < sig.labels) return false;

    const Dnskey key = parse_dnskey(dnskey.rdata);
    if (!dns_names_equal(dnskey.name, sig.signer) || dnskey.rclass != first.rclass) return false;
    if (!(key.flags & kDnskeyZoneFlag) || (key.flags & kDnskeyRevokeFlag) || key.protocol != 3) return false;
    if (key.algorithm != sig.algorithm || dnskey_key_tag(dnskey.rdata) != sig.key_tag) return false;

    const uint32_t at = static_cast<uint32_t>(static_cast<uint64_t>(now));
    if (!serial_not_after(sig.inception, at) || !serial_not_after(at, sig.expiration)) return false;

    return dnssec_verify_signature(sig.algorithm, key.public_key, rrsig_signed_data(sig, rrset), sig.signature);
  } catch (const DnsError &) {
    return false;
  }
}

bool verify_rrset(const std::vector<DnsRecord> &rrset, const std::vector<DnsRecord> &rrsigs,
                  const std::vector<DnsRecord> &dnskeys, int64_t now) {
  for (const DnsRecord &sig : rrsigs)
    for (const DnsRecord &key : dnskeys)
      if (verify_rrsig(rrset, sig, key, now)) return true;
  return false;
}

}  // namespace halvoren
