/*
 * Runs a small DNSSEC-signing name server on loopback for tests. It builds a signed root zone with
 * an RSA key and an "example." zone with an ECDSA key whose DS sits in the root, then answers on
 * one port over both UDP and TCP from a background thread running its own io_context. Every query
 * goes through Impl::answer. It picks the deepest zone holding the name and returns the matching
 * rrset, or the zone's SOA with NXDOMAIN when the name is absent, adding RRSIGs when the query
 * sets the DO bit. The public setters change state shared under a mutex, such as extra TXT
 * records, corrupted names, an intruder key, hostile or silent or truncated replies, and each
 * change applies from the next query.
 */
#include "support/dns_test_server.h"

#include "core/foundations/coroutine_frames.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/foundations/bytes.h"
#include "core/network/dns_message.h"
#include "core/network/dnssec.h"

namespace halvoren::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Completions yield an error code inside a tuple instead of throwing, so every loop ends on an
// error with a plain co_return.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr uint32_t kTtl = 3600;
// After 256 queries the client's coroutine returns and its socket is closed.
constexpr int kMaxQueriesPerConnection = 256;
constexpr int kBindAttempts = 32;

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

[[noreturn]] void openssl_failed(const char *what) { throw std::runtime_error(std::string("OpenSSL failed: ") + what); }

// Reads the named big-number parameter as unsigned big-endian bytes of minimal length.
Bytes bignum_bytes(EVP_PKEY *key, const char *name) {
  BIGNUM *bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) openssl_failed("reading an RSA parameter");
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// A zone's signing key with its DNSKEY rdata.
struct ZoneKey {
  PkeyPtr key{nullptr, EVP_PKEY_free};
  uint8_t algorithm = 0;
  Bytes dnskey;
  uint16_t tag = 0;
};

// The DNSKEY public key field is a one-byte exponent length, then the exponent, then the modulus.
// This holds only while the exponent is shorter than 256 bytes.
ZoneKey rsa_zone_key() {
  ZoneKey z;
  z.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
  if (!z.key) openssl_failed("RSA key generation");
  const Bytes e = bignum_bytes(z.key.get(), OSSL_PKEY_PARAM_RSA_E);
  const Bytes n = bignum_bytes(z.key.get(), OSSL_PKEY_PARAM_RSA_N);
  Bytes public_key{static_cast<uint8_t>(e.size())};
  append(public_key, e);
  append(public_key, n);
  z.algorithm = dnssec_algorithm::RSASHA256;
  z.dnskey = dnskey_rdata(Dnskey{257, 3, z.algorithm, public_key});
  z.tag = dnskey_key_tag(z.dnskey);
  return z;
}

// OpenSSL gives the uncompressed point as 0x04 followed by X and Y. The DNSKEY keeps only the 64
// bytes after that prefix.
ZoneKey ecdsa_zone_key() {
  ZoneKey z;
  z.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!z.key) openssl_failed("EC key generation");
  std::array<uint8_t, 65> point{};
  size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(z.key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length) != 1 ||
      length != 65 || point[0] != 0x04)
    openssl_failed("reading the EC public key");
  z.algorithm = dnssec_algorithm::ECDSAP256SHA256;
  z.dnskey = dnskey_rdata(Dnskey{257, 3, z.algorithm, Bytes(point.begin() + 1, point.end())});
  z.tag = dnskey_key_tag(z.dnskey);
  return z;
}

// The first EVP_DigestSign call only sizes the signature, and the second writes it. The resize
// keeps a DER signature that came out shorter than that size.
Bytes sign(const ZoneKey &z, const Bytes &data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t length = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, z.key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, data.data(), data.size()) != 1)
    openssl_failed("signing");
  Bytes signature(length);
  if (EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()) != 1) openssl_failed("signing");
  signature.resize(length);
  if (z.algorithm != dnssec_algorithm::ECDSAP256SHA256) return signature;
  // DNSSEC carries ECDSA signatures as r || s.
  const uint8_t *p = signature.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)),
                                                            ECDSA_SIG_free);
  if (!sig) openssl_failed("reading an ECDSA signature");
  Bytes raw(64);
  // DER drops leading zero bytes of r and s, so each is left-padded back to 32 bytes.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + 32, 32);
  return raw;
}

DnsRecord record(const DnsName &owner, uint16_t type, Bytes rdata) {
  DnsRecord r;
  r.name = owner;
  r.type = type;
  r.ttl = kTtl;
  r.rdata = std::move(rdata);
  return r;
}

// `label` followed by the labels of `apex`.
DnsName under(const std::string &label, const DnsName &apex) {
  std::vector<Bytes> labels = dns_name_labels(apex);
  labels.insert(labels.begin(), Bytes(label.begin(), label.end()));
  return dns_name_from_labels(labels);
}

// The first two names are ns.<apex> and hostmaster.<apex>. They are followed by five 32-bit
// values, each written big-endian.
Bytes soa_rdata(const DnsName &apex) {
  Bytes out = under("ns", apex);
  append(out, under("hostmaster", apex));
  for (const uint32_t v : {1u, 3600u, 600u, 86400u, 300u}) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  }
  return out;
}

struct Zone {
  DnsName apex;
  ZoneKey key;
  // An intruder's key: in the DNSKEY set and signing everything in place of `key`.
  std::optional<ZoneKey> intruder;
  // Keyed by owner (lower case) and type.
  std::map<std::pair<DnsName, uint16_t>, std::vector<DnsRecord>> rrsets;

  // Owners are lowercased so lookups ignore case. Records of the same owner and type collect into
  // one rrset.
  void add(const DnsRecord &r) { rrsets[{dns_name_lower(r.name), r.type}].push_back(r); }
  const std::vector<DnsRecord> *find(const DnsName &owner, uint16_t type) const {
    auto it = rrsets.find({dns_name_lower(owner), type});
    return it == rrsets.end() ? nullptr : &it->second;
  }
  // The name holds records, or lies above names that do.
  bool has_name(const DnsName &name) const {
    for (const auto &[key, records] : rrsets)
      if (dns_name_is_under(key.first, name)) return true;
    return false;
  }
};

}  // namespace

struct DnsTestServer::Impl {
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::optional<udp::socket> udp_socket{std::in_place, *io};
  std::optional<tcp::acceptor> acceptor{std::in_place, *io};
  uint16_t bound_port = 0;
  std::thread thread;

  // Guards zones, broken, hostility and truncate_udp. silent and the counters are atomics read and
  // written without it.
  mutable std::mutex mutex;
  std::vector<Zone> zones;  // root first, deeper zones after
  std::set<DnsName> broken;
  DnsHostility hostility = DnsHostility::none;
  bool truncate_udp = false;
  std::atomic<bool> silent{false};
  std::atomic<int> udp_count{0};
  std::atomic<int> tcp_count{0};

  // Inception an hour ago and expiration in 30 days: clocks a little apart still agree.
  DnsRecord signature_over(const Zone &zone, const std::vector<DnsRecord> &rrset) const {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Once an intruder exists, every signature uses its key and tag, so the zone's own key signs
    // nothing more.
    const ZoneKey &key = zone.intruder ? *zone.intruder : zone.key;
    Rrsig sig;
    sig.type_covered = rrset.front().type;
    sig.algorithm = key.algorithm;
    sig.labels = static_cast<uint8_t>(dns_name_labels(rrset.front().name).size());
    sig.original_ttl = rrset.front().ttl;
    // For now = 1,000,000 this gives an inception of 996,400 and an expiration of 3,592,000, both
    // truncated to 32 bits.
    sig.inception = static_cast<uint32_t>(now - 3600);
    sig.expiration = static_cast<uint32_t>(now + 30 * 86400);
    sig.key_tag = key.tag;
    sig.signer = zone.apex;
    sig.signature = sign(key, rrsig_signed_data(sig, rrset));
    // Flipping one bit keeps the signature's length and format but makes it fail verification.
    // This applies to every rrset whose owner is in broken.
    if (broken.count(dns_name_lower(rrset.front().name))) sig.signature[sig.signature.size() / 2] ^= 0x01;
    return record(rrset.front().name, dns_type::RRSIG, rrsig_rdata(sig));
  }

  void put(std::vector<DnsRecord> &section, const Zone &zone, const std::vector<DnsRecord> &rrset, bool dnssec) const {
    section.insert(section.end(), rrset.begin(), rrset.end());
    if (dnssec) section.push_back(signature_over(zone, rrset));
  }

  // The zone that answers: the deepest holding the name, but the parent for the DS of a
  // zone's apex.
  const Zone &zone_for(const DnsName &name, uint16_t type) const {
    const Zone *best = &zones.front();
    for (const Zone &z : zones) {
      if (!dns_name_is_under(name, z.apex)) continue;
      if (type == dns_type::DS && dns_names_equal(name, z.apex) && z.apex.size() > 1) continue;
      if (z.apex.size() > best->apex.size()) best = &z;
    }
    return *best;
  }

  Bytes hostile_reply(const DnsMessage &query) const {
    DnsMessage head;
    head.id = query.id;
    head.qr = true;
    head.rd = query.rd;
    head.ra = true;
    head.questions = query.questions;
    Bytes wire = serialize_dns_message(head);
    wire[7] = 1;  // one answer, written by hand below
    // The answer's name is a compression pointer whose target is its own offset `here`, so a
    // reader that follows pointers never leaves it.
    if (hostility == DnsHostility::pointer_loop) {
      const size_t here = wire.size();
      wire.push_back(static_cast<uint8_t>(0xC0 | here >> 8));
      wire.push_back(static_cast<uint8_t>(here));
      const Bytes rest{0, 16, 0, 1, 0, 0, 0x0E, 0x10, 0, 0};
      append(wire, rest);
    } else {
      const Bytes answer{0xC0, 0x0C, 0, 16, 0, 1, 0, 0, 0x0E, 0x10, 0, 200, 4, 'o', 'a', '1', ':'};
      append(wire, answer);
    }
    return wire;
  }

  // The reply to one query, or nothing when the query is unreadable or we keep silent.
  std::optional<Bytes> answer(const uint8_t *data, size_t size, bool over_udp) const {
    // A silent server still counts the query in its caller but sends nothing.
    if (silent) return std::nullopt;
    DnsMessage query;
    try {
      query = parse_dns_message(data, size);
    } catch (const DnsError &) {
      return std::nullopt;
    }
    // Anything marked as a response is dropped, not answered.
    if (query.qr) return std::nullopt;
    std::lock_guard lock(mutex);
    // Hostile replies replace every well-formed single-question query before any zone lookup.
    if (query.questions.size() == 1 && hostility != DnsHostility::none) return hostile_reply(query);

    DnsMessage reply;
    reply.id = query.id;
    reply.qr = true;
    reply.rd = query.rd;
    reply.cd = query.cd;
    reply.ra = true;
    reply.questions = query.questions;
    // The OPT record echoes the query's DO bit.
    if (query.has_edns) reply.additional.push_back(dns_opt_record(kDnsEdnsUdpSize, query.dnssec_ok));
    if (query.questions.size() != 1 || query.opcode != 0) {
      reply.rcode = dns_rcode::FORMERR;
      return serialize_dns_message(reply);
    }
    const DnsQuestion &q = query.questions.front();
    const bool dnssec = query.dnssec_ok;
    const Zone &zone = zone_for(q.name, q.type);
    if (const std::vector<DnsRecord> *rrset = zone.find(q.name, q.type)) {
      put(reply.answers, zone, *rrset, dnssec);
    } else {
      // SOA is taken from the answering zone's apex; build_zones gives every zone one. It is
      // signed when DO is set, for both the no-data case and NXDOMAIN.
      if (!zone.has_name(q.name)) reply.rcode = dns_rcode::NXDOMAIN;
      put(reply.authority, zone, *zone.find(zone.apex, dns_type::SOA), dnssec);
    }
    Bytes wire = serialize_dns_message(reply);
    // Without EDNS the limit is 512. With EDNS it is the advertised size but never below 512: 1232
    // stays 1232, while 400 becomes 512.
    const size_t limit = query.has_edns ? std::max<size_t>(512, query.udp_size) : 512;
    // A truncated reply keeps its questions and OPT record but loses answers and authority and
    // sets TC. TCP replies are never cut.
    if (over_udp && (truncate_udp || wire.size() > limit)) {
      reply.tc = true;
      reply.answers.clear();
      reply.authority.clear();
      wire = serialize_dns_message(reply);
    }
    return wire;
  }

  asio::awaitable<void> serve_udp() {
    // Large enough for any UDP datagram.
    Bytes buffer(65535);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await udp_socket->async_receive_from(asio::buffer(buffer), from, use_tuple);
      // A receive error, such as the socket closing on shutdown, ends the loop.
      if (ec) co_return;
      ++udp_count;
      const std::optional<Bytes> reply = answer(buffer.data(), n, true);
      if (!reply) continue;
      co_await udp_socket->async_send_to(asio::buffer(*reply), from, use_tuple);
    }
  }

  asio::awaitable<void> serve_tcp_client(tcp::socket socket) {
    for (int i = 0; i < kMaxQueriesPerConnection; ++i) {
      std::array<uint8_t, 2> length{};
      auto [ec, got] = co_await asio::async_read(socket, asio::buffer(length), use_tuple);
      if (ec) co_return;
      // TCP messages carry a two-byte big-endian length prefix, read before the body.
      Bytes query(static_cast<size_t>(length[0] << 8 | length[1]));
      auto [body_ec, body] = co_await asio::async_read(socket, asio::buffer(query), use_tuple);
      if (body_ec) co_return;
      ++tcp_count;
      const std::optional<Bytes> reply = answer(query.data(), query.size(), false);
      if (!reply) continue;  // silent: keep reading until the client leaves
      Bytes framed{static_cast<uint8_t>(reply->size() >> 8), static_cast<uint8_t>(reply->size())};
      append(framed, *reply);
      auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(framed), use_tuple);
      if (write_ec) co_return;
    }
  }

  asio::awaitable<void> accept_tcp() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
      if (ec) co_return;
      // Each client runs in its own detached coroutine, so one slow client does not hold up
      // accepting others.
      asio::co_spawn(*io, serve_tcp_client(std::move(socket)), asio::detached);
    }
  }

  // Binds UDP to an ephemeral port, then tries TCP on the same number. If that fails, both are
  // closed and a new UDP port is tried, up to 32 times, after which it throws.
  void bind_same_port() {
    const asio::ip::address loopback = asio::ip::address_v4::loopback();
    for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
      udp_socket->open(udp::v4());
      udp_socket->bind(udp::endpoint(loopback, 0));
      const uint16_t port = udp_socket->local_endpoint().port();
      boost::system::error_code ec;
      acceptor->open(tcp::v4());
      acceptor->set_option(tcp::acceptor::reuse_address(true));
      acceptor->bind(tcp::endpoint(loopback, port), ec);
      if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) {
        bound_port = port;
        return;
      }
      udp_socket->close();
      acceptor->close();
    }
    throw std::runtime_error("DNS test server: no port free for both UDP and TCP");
  }

  // Each zone gets SOA, NS and DNSKEY at its apex. The root also gets the DS of example.'s key, so
  // validation chains from the root to example. The root goes first because zone_for and add_txt
  // use zones.front() as the default.
  void build_zones() {
    Zone root;
    root.apex = DnsName{0};
    root.key = rsa_zone_key();
    Zone example;
    example.apex = dns_name_from_text("example.");
    example.key = ecdsa_zone_key();

    for (Zone *z : {&root, &example}) {
      z->add(record(z->apex, dns_type::SOA, soa_rdata(z->apex)));
      z->add(record(z->apex, dns_type::NS, under("ns", z->apex)));
      z->add(record(z->apex, dns_type::DNSKEY, z->key.dnskey));
    }
    const std::optional<Bytes> digest = ds_digest(example.apex, example.key.dnskey, ds_digest_type::SHA256);
    root.add(record(example.apex, dns_type::DS,
                    ds_rdata(DsRdata{example.key.tag, example.key.algorithm, ds_digest_type::SHA256, *digest})));
    zones.push_back(std::move(root));
    zones.push_back(std::move(example));
  }
};

// Zones are built and the port bound before the coroutines start and the thread runs, so the first
// query already sees complete zones.
DnsTestServer::DnsTestServer() : impl_(std::make_unique<Impl>()) {
  Impl &m = *impl_;
  m.build_zones();
  m.bind_same_port();
  asio::co_spawn(*m.io, m.serve_udp(), asio::detached);
  asio::co_spawn(*m.io, m.accept_tcp(), asio::detached);
  m.thread = std::thread([&m] { m.io->run(); });
}

// The io_context is stopped and its thread joined before the sockets are reset, so no handler runs
// on them while they are destroyed.
DnsTestServer::~DnsTestServer() {
  Impl &m = *impl_;
  m.io->stop();
  if (m.thread.joinable()) m.thread.join();
  m.udp_socket.reset();
  m.acceptor.reset();
  m.io.reset();  // drops the coroutines still waiting, and their sockets
}

uint16_t DnsTestServer::port() const { return impl_->bound_port; }

// Upper-case hex of the root DNSKEY's SHA-256 DS digest, preceded by the key's tag.
std::string DnsTestServer::root_trust_anchor() const {
  const ZoneKey &key = impl_->zones.front().key;
  const std::optional<Bytes> digest = ds_digest(DnsName{0}, key.dnskey, ds_digest_type::SHA256);
  std::string hex = bh2u(*digest);
  for (char &c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ". DS " + std::to_string(key.tag) + " 8 2 " + hex;
}

// The same tag and digest as root_trust_anchor, in lower-case hex inside a quoted static-ds entry.
std::string DnsTestServer::root_trust_anchor_file() const {
  const ZoneKey &key = impl_->zones.front().key;
  const std::optional<Bytes> digest = ds_digest(DnsName{0}, key.dnskey, ds_digest_type::SHA256);
  return "trust-anchors {\n  . static-ds " + std::to_string(key.tag) + " 8 2 \"" + bh2u(*digest) + "\";\n};\n";
}

// Chooses the deepest zone containing the name, as zone_for does but without its DS exception.
// Repeated calls for one name append to a single TXT rrset.
void DnsTestServer::add_txt(const std::string &name, const std::vector<std::string> &strings) {
  const DnsName owner = dns_name_from_text(name);
  std::lock_guard lock(impl_->mutex);
  Zone *target = &impl_->zones.front();
  for (Zone &z : impl_->zones)
    if (dns_name_is_under(owner, z.apex) && z.apex.size() > target->apex.size()) target = &z;
  target->add(record(owner, dns_type::TXT, dns_txt_rdata(strings)));
}

// Stored lowercased to match the lookup in signature_over.
void DnsTestServer::break_signatures(const std::string &name) {
  std::lock_guard lock(impl_->mutex);
  impl_->broken.insert(dns_name_lower(dns_name_from_text(name)));
}

// The intruder's DNSKEY is appended next to the zone's own. A second call replaces the signing
// intruder, but the earlier DNSKEY stays in the set. A name that matches no zone apex throws
// invalid_argument.
void DnsTestServer::slip_in_key(const std::string &zone) {
  const DnsName apex = dns_name_from_text(zone);
  std::lock_guard lock(impl_->mutex);
  for (Zone &z : impl_->zones) {
    if (!dns_names_equal(z.apex, apex)) continue;
    z.intruder = ecdsa_zone_key();
    z.add(record(z.apex, dns_type::DNSKEY, z.intruder->dnskey));
    return;
  }
  throw std::invalid_argument("DNS test server: no zone " + zone);
}

void DnsTestServer::set_hostility(DnsHostility hostility) {
  std::lock_guard lock(impl_->mutex);
  impl_->hostility = hostility;
}

// Atomic, so it is set without taking the mutex.
void DnsTestServer::set_silent(bool silent) { impl_->silent = silent; }

void DnsTestServer::set_truncate_udp(bool truncate) {
  std::lock_guard lock(impl_->mutex);
  impl_->truncate_udp = truncate;
}

int DnsTestServer::udp_queries() const { return impl_->udp_count; }
int DnsTestServer::tcp_queries() const { return impl_->tcp_count; }

}  // namespace halvoren::testing
