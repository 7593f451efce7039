/*
 * Resolves one name and type through a single recursive resolver and checks the DNSSEC signatures
 * locally instead of relying on the resolver's verdict. dnssec_query finds the resolver's address
 * (unless a proxy is set) and builds an Asker, which sends each question over UDP or TCP and
 * checks the reply. It then runs validated_query under the total timeout: root_keys accepts the
 * root DNSKEY set through a trust anchor, and each zone cut below the root then has its keys
 * accepted through DS records signed by its parent. If anything other than cancellation fails, the
 * error is logged and plain_query asks again on the same Asker without any checks.
 */
#include "core/network/dnssec_resolver.h"

#include "core/foundations/coroutine_frames.h"

#include <array>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/foundations/logging.h"
#include "core/network/await_outcome.h"
#include "core/network/dnssec.h"
#include "core/network/http_client.h"

namespace halvoren {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

// A name deeper than this is not walked (real names stop far sooner).
constexpr size_t kMaxLabelsWalked = 32;
// Records of one answer considered at most; more is a resolver gone wrong.
constexpr size_t kMaxRecords = 512;
// The largest possible UDP payload, so the receive buffer holds any datagram whole and nothing
// gets cut off.
constexpr size_t kMaxUdpReply = 65535;
// Datagrams for other queries (late replies to earlier ones) skipped before giving up.
constexpr int kMaxStrayDatagrams = 32;

Logger dns_logger() { return get_logger("dnssec"); }


// Races `op` against a timer with the awaitable `||` operator, which cancels whichever side loses.
// Alternative 1 of the result means the timer won. Alternative 0 holds op's outcome as a
// value/exception pair, so an exception thrown by op is rethrown unchanged and not reported as a
// timeout.
template <class T>
asio::awaitable<T> with_timeout(asio::awaitable<T> op, std::chrono::milliseconds limit, std::string what) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  auto done = co_await (outcome(std::move(op)) || timer.async_wait(asio::use_awaitable));
  if (done.index() == 1) throw DnsError(what + " timed out");
  auto &[value, error] = std::get<0>(done);
  if (error) std::rethrow_exception(error);
  co_return std::move(*value);
}

// Reads the big-endian message id from the first two bytes, so 0x12 0x34 gives 0x1234. Datagrams
// shorter than two bytes give 0.
uint16_t reply_id(const uint8_t *data, size_t size) { return size < 2 ? 0 : static_cast<uint16_t>(data[0] << 8 | data[1]); }

// A reply must answer exactly the question asked, under the id it was asked with.
void check_reply(const DnsMessage &reply, const DnsQuery &query, const DnsName &name, uint16_t type) {
  // `qr` must be set (a response, not an echoed query) and the id must be the one this exchange
  // sent.
  if (!reply.qr || reply.id != query.id) throw DnsError("DNS reply does not match its query");
  if (reply.questions.size() != 1 || !dns_names_equal(reply.questions[0].name, name) ||
      reply.questions[0].type != type || reply.questions[0].qclass != kDnsClassIn)
    throw DnsError("DNS reply to another question");
}

// Holds only a reference to the settings, so they must outlive it. `address_` is empty only when a
// proxy is set, and every path that dereferences it runs only without a proxy.
class Asker {
 public:
  Asker(const DnsResolverSettings &settings, std::optional<asio::ip::address> address)
      : settings_(settings), address_(std::move(address)) {}

  // One question and its checked reply: over UDP unless `tcp` or a proxy says TCP; a
  // truncated UDP reply is asked again over TCP.
  asio::awaitable<DnsMessage> ask(DnsName name, uint16_t type, bool dnssec, bool tcp) {
    // A proxy allows only TCP here, so the UDP try is skipped entirely.
    if (!tcp && !settings_.proxy) {
      DnsMessage reply = co_await with_timeout(udp_exchange(name, type, dnssec), settings_.udp_timeout, "DNS query");
      // A reply with the TC bit set is dropped, and the whole exchange is redone over TCP under
      // its own timeout.
      if (!reply.tc) co_return reply;
    }
    co_return co_await with_timeout(tcp_exchange(name, type, dnssec), settings_.tcp_timeout, "DNS query over TCP");
  }

 private:
  asio::awaitable<DnsMessage> udp_exchange(DnsName name, uint16_t type, bool dnssec) {
    const DnsQuery query = make_dns_query(name, type, dnssec);
    const udp::endpoint server(*address_, settings_.port);
    udp::socket socket(co_await asio::this_coro::executor, server.protocol());
    // Connected: the system drops datagrams from any other address.
    co_await socket.async_connect(server, asio::use_awaitable);
    co_await socket.async_send(asio::buffer(query.wire), asio::use_awaitable);
    Bytes buffer(kMaxUdpReply);
    // Datagrams carrying another id are skipped, up to kMaxStrayDatagrams of them. All of this
    // still runs under the single udp_timeout set by ask.
    for (int i = 0; i < kMaxStrayDatagrams; ++i) {
      const size_t n = co_await socket.async_receive(asio::buffer(buffer), asio::use_awaitable);
      if (reply_id(buffer.data(), n) != query.id) continue;
      // From here on the datagram claims to be the reply: unreadable means failure.
      DnsMessage reply = parse_dns_message(buffer.data(), n);
      check_reply(reply, query, name, type);
      co_return reply;
    }
    throw DnsError("too many stray DNS replies");
  }

  asio::awaitable<DnsMessage> tcp_exchange(DnsName name, uint16_t type, bool dnssec) {
    const DnsQuery query = make_dns_query(name, type, dnssec);
    tcp::socket socket(co_await asio::this_coro::executor);
    if (settings_.proxy) {
      socket = co_await socks_connect(*settings_.proxy, settings_.host, settings_.port);
    } else {
      const tcp::endpoint server(*address_, settings_.port);
      co_await socket.async_connect(server, asio::use_awaitable);
    }
    // DNS over TCP puts a two-byte big-endian length before each message. A 300-byte query gets
    // the prefix 0x01 0x2C.
    Bytes framed{static_cast<uint8_t>(query.wire.size() >> 8), static_cast<uint8_t>(query.wire.size())};
    append(framed, query.wire);
    co_await asio::async_write(socket, asio::buffer(framed), asio::use_awaitable);
    std::array<uint8_t, 2> length{};
    co_await asio::async_read(socket, asio::buffer(length), asio::use_awaitable);
    // async_read fills the whole buffer, so it reads exactly the number of bytes the reply's
    // length prefix announced.
    Bytes wire(static_cast<size_t>(length[0] << 8 | length[1]));
    co_await asio::async_read(socket, asio::buffer(wire), asio::use_awaitable);
    DnsMessage reply = parse_dns_message(wire);
    check_reply(reply, query, name, type);
    co_return reply;
  }

  const DnsResolverSettings &settings_;
  std::optional<asio::ip::address> address_;
};

// The records of one asked type at one name, plus the RRSIGs whose type-covered field names that
// type.
struct SignedRrset {
  std::vector<DnsRecord> records;
  std::vector<DnsRecord> signatures;
};

// Asks with the DO bit and keeps the records of `type` at `name` with the RRSIGs that
// cover them; refuses a reply without either.
asio::awaitable<SignedRrset> signed_query(Asker &asker, const DnsName &name, uint16_t type, bool tcp) {
  const DnsMessage reply = co_await asker.ask(name, type, true, tcp);
  if (reply.rcode != dns_rcode::NOERROR) throw DnsError("No answer");
  if (reply.answers.empty()) throw DnsError("No DNS record found");
  if (reply.answers.size() > kMaxRecords) throw DnsError("too many DNS records in one answer");
  SignedRrset out;
  bool any_signature = false;
  for (const DnsRecord &r : reply.answers) {
    // Records with another owner name or class are ignored, whatever their type.
    if (r.rclass != kDnsClassIn || !dns_names_equal(r.name, name)) continue;
    if (r.type == type) {
      out.records.push_back(r);
    } else if (r.type == dns_type::RRSIG) {
      any_signature = true;
      // The first two rdata bytes of an RRSIG are its type-covered field. RRSIGs over other types
      // still set any_signature, so the three errors below tell apart three cases: no records, no
      // signatures at all, and signatures only over other types.
      if (r.rdata.size() >= 2 && (r.rdata[0] << 8 | r.rdata[1]) == type) out.signatures.push_back(r);
    }
  }
  if (out.records.empty()) throw DnsError("No DNS record found");
  if (!any_signature) throw DnsError("No DNSSEC record found");
  if (out.signatures.empty()) throw DnsError("No signature set in record");
  co_return out;
}

// Returns each key whose rdata matches at least one DS record. The break adds a key at most once,
// and the keys keep their order from `keys`.
std::vector<DnsRecord> keys_named_by(const DnsName &zone, const std::vector<DnsRecord> &keys,
                                     const std::vector<DnsRecord> &ds_records) {
  std::vector<DnsRecord> named;
  for (const DnsRecord &key : keys) {
    for (const DnsRecord &ds : ds_records) {
      if (ds_matches_dnskey(zone, ds.rdata, key.rdata)) {
        named.push_back(key);
        break;
      }
    }
  }
  return named;
}

// The root's DNSKEY set, believed when a key a trust anchor names signs it.
asio::awaitable<std::vector<DnsRecord>> root_keys(Asker &asker, const DnsResolverSettings &settings, int64_t now) {
  const DnsName root{0};
  // The root's key set is asked for over TCP from the start, skipping the UDP try.
  const SignedRrset keys = co_await signed_query(asker, root, dns_type::DNSKEY, true);
  for (const std::string &text : settings.trust_anchors) {
    DnsRecord anchor;
    try {
      anchor = parse_ds_text(text);
    } catch (const DnsError &e) {
      dns_logger().warning(std::string("ignoring a malformed trust anchor: ") + e.what());
      continue;
    }
    // Anchors owned by any name other than the root are skipped.
    if (anchor.name != root) continue;
    const std::vector<DnsRecord> anchored = keys_named_by(root, keys.records, {anchor});
    // The keys that match the anchor must sign the set, but the whole set is returned. The first
    // anchor that passes wins, and anchors whose key is missing from the set are simply passed
    // over.
    if (!anchored.empty() && verify_rrset(keys.records, keys.signatures, anchored, now)) co_return keys.records;
  }
  throw DnsError("the root's DNSKEY set does not match a trust anchor");
}

// Follows the chain of trust from the root down to `name`, then checks the answer.
asio::awaitable<DnsAnswer> validated_query(Asker &asker, const DnsResolverSettings &settings, DnsName name,
                                           uint16_t type, int64_t now) {
  // `keys` always holds the DNSKEY set of the deepest zone validated so far, starting with the
  // root's.
  std::vector<DnsRecord> keys = co_await root_keys(asker, settings, now);
  const std::vector<Bytes> labels = dns_name_labels(name);
  if (labels.size() > kMaxLabelsWalked) throw DnsError("DNS name with too many labels to validate");
  for (size_t depth = 1; depth <= labels.size(); ++depth) {
    const std::vector<Bytes> suffix(labels.end() - static_cast<std::ptrdiff_t>(depth), labels.end());
    const DnsName zone = dns_name_from_labels(suffix);
    // The NS reply is used only to find zone cuts. If its first record (from authority, or else
    // from answers) is an SOA, this suffix is in the same zone as its parent, and the keys are
    // kept as they are. A reply with neither section is treated as a cut.
    const DnsMessage ns = co_await asker.ask(zone, dns_type::NS, false, false);
    if (ns.rcode != dns_rcode::NOERROR) throw DnsError("query error");
    const DnsRecord *first = !ns.authority.empty() ? &ns.authority.front()
                             : !ns.answers.empty() ? &ns.answers.front()
                                                   : nullptr;
    if (first && first->type == dns_type::SOA) continue;  // no zone cut here

    const std::string zone_text = dns_name_to_text(zone);
    const SignedRrset zone_keys = co_await signed_query(asker, zone, dns_type::DNSKEY, false);
    if (!verify_rrset(zone_keys.records, zone_keys.signatures, zone_keys.records, now))
      throw DnsError("the DNSKEY set of " + zone_text + " does not verify with its own keys");
    const SignedRrset ds = co_await signed_query(asker, zone, dns_type::DS, false);
    // `keys` still holds the parent's set here, so the DS records must be signed by the parent
    // zone.
    if (!verify_rrset(ds.records, ds.signatures, keys, now))
      throw DnsError("the DS set of " + zone_text + " does not verify with its parent's keys");
    const std::vector<DnsRecord> vouched = keys_named_by(zone, zone_keys.records, ds.records);
    if (vouched.empty()) throw DnsError("DS does not match DNSKEY");
    // Else a key slipped into the set could sign the set itself.
    if (!verify_rrset(zone_keys.records, zone_keys.signatures, vouched, now))
      throw DnsError("the DNSKEY set of " + zone_text + " is not signed by a key its DS names");
    // The zone's keys become the current ones only after all three checks have passed.
    keys = zone_keys.records;
  }
  // The answer is verified with the keys of the deepest zone cut found above or at the name.
  SignedRrset answer = co_await signed_query(asker, name, type, false);
  if (!verify_rrset(answer.records, answer.signatures, keys, now))
    throw DnsError("the " + dns_type_name(type) + " records of " + dns_name_to_text(name) + " do not verify");
  co_return DnsAnswer{std::move(answer.records), true};
}

// The fallback path. It asks without the DO bit, checks no signatures and keeps records of the
// asked type and class IN under any owner name. `validated` stays false.
asio::awaitable<DnsAnswer> plain_query(Asker &asker, DnsName name, uint16_t type) {
  const DnsMessage reply = co_await asker.ask(name, type, false, false);
  if (reply.rcode != dns_rcode::NOERROR)
    throw DnsError("DNS query for " + dns_name_to_text(name) + " failed with code " + std::to_string(reply.rcode));
  if (reply.answers.size() > kMaxRecords) throw DnsError("too many DNS records in one answer");
  DnsAnswer answer;
  for (const DnsRecord &r : reply.answers)
    if (r.type == type && r.rclass == kDnsClassIn) answer.records.push_back(r);
  if (answer.records.empty()) throw DnsError("No DNS record found");
  co_return answer;
}

asio::awaitable<asio::ip::address> resolver_address(const DnsResolverSettings &settings) {
  const tcp::resolver::results_type found = co_await resolve_host(settings.host, settings.port);
  if (found.empty()) throw DnsError("cannot look up the DNS resolver " + settings.host);
  co_return found.begin()->endpoint().address();
}

}  // namespace

// root_keys tries these anchors in this order, so an anchor whose key has left the root's set only
// costs one failed match.
std::vector<std::string> default_root_trust_anchors() {
  return {
      ". DS 19036 8 2 49AAC11D7B6F6446702E54A1607371607A1A41855200FD2CE1CDDE32F24E8FB5",
      ". DS 20326 8 2 E06D44B80B8F1D39A95C0B0D7C65D08458E880409BBC683457104237C7F8EC8D",
      // The key-signing key of 2024, which takes over from the one of 2017.
      ". DS 38696 8 2 683D2D0ACB8C9B712A1948B27F741219298D0A450D612C483AF444A4C0FB2B16",
  };
}

// `settings` is taken by value, so the Asker's reference points into this coroutine's frame and
// stays valid while the coroutine runs.
asio::awaitable<DnsAnswer> dnssec_query(DnsResolverSettings settings, std::string name_text, uint16_t type) {
  const DnsName name = dns_name_from_text(name_text);
  std::optional<asio::ip::address> address;
  if (!settings.proxy) {
    auto looked_up = co_await outcome(resolver_address(settings));
    if (looked_up.second) {
      // Cancellation is rethrown as it is, instead of being turned into a DnsError.
      if (is_cancellation(looked_up.second)) std::rethrow_exception(looked_up.second);
      throw DnsError("cannot look up the DNS resolver " + settings.host + ": " + error_text(looked_up.second));
    }
    address = *looked_up.first;
  }
  Asker asker(settings, address);
  // The time is taken once, so every signature in the walk is checked against the same instant.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

  // total_timeout bounds only the validated walk. The fallback query is limited just by its
  // per-exchange timeouts.
  auto validated =
      co_await outcome(with_timeout(validated_query(asker, settings, name, type, now), settings.total_timeout,
                                    "DNSSEC validation"));
  if (validated.first) co_return std::move(*validated.first);
  if (is_cancellation(validated.second)) std::rethrow_exception(validated.second);
  dns_logger().info("DNSSEC error: " + error_text(validated.second));

  auto plain = co_await outcome(plain_query(asker, name, type));
  if (plain.first) co_return std::move(*plain.first);
  if (is_cancellation(plain.second)) std::rethrow_exception(plain.second);
  throw DnsError(error_text(plain.second));
}

// The coroutine runs on a private io_context, and run() returns once it finishes. The handler
// fills `answer` exactly when `error` is empty.
DnsAnswer dnssec_query_blocking(const DnsResolverSettings &settings, const std::string &name, uint16_t type) {
  asio::io_context io;
  std::optional<DnsAnswer> answer;
  std::exception_ptr error;
  asio::co_spawn(io, dnssec_query(settings, name, type), [&](std::exception_ptr e, DnsAnswer value) {
    error = e;
    if (!e) answer = std::move(value);
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*answer);
}

}  // namespace halvoren
