// Validated DNS queries against the signed loopback server of tests/support, and the
// same zone checked by delv, a validator that shares no code with ours.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/network/dns_message.h"
#include "core/network/dnssec_resolver.h"
#include "support/dns_test_server.h"
#include "support/program_runner.h"
#include "support/run_coroutine.h"
#include "support/socks_server.h"

namespace halvoren {
namespace {

namespace asio = boost::asio;
using testing::DnsHostility;
using testing::DnsTestServer;
using namespace std::chrono_literals;

// The outer limit on each coroutine is above the resolver's own 20 s total, so the resolver's
// timeout is the one that fires.
constexpr auto kLimit = 30s;
// A TXT value containing spaces and semicolons, which must come back as a single string.
const std::string kAlias = "oa1:zuno recipient_address=Zq1TestAddress; recipient_name=Alice;";

// Points the resolver at the loopback server and trusts only that server's root anchor. The
// timeout tests shorten these values.
DnsResolverSettings settings_for(const DnsTestServer &server) {
  DnsResolverSettings s;
  s.host = "127.0.0.1";
  s.port = server.port();
  s.trust_anchors = {server.root_trust_anchor()};
  s.tcp_timeout = 5s;
  s.udp_timeout = 5s;
  s.total_timeout = 20s;
  return s;
}

// A fresh io_context for each call keeps pending work from one query out of the next.
DnsAnswer query(const DnsResolverSettings &settings, const std::string &name, uint16_t type = dns_type::TXT) {
  asio::io_context io;
  return testing::run_coroutine(io, dnssec_query(settings, name, type), kLimit);
}

// Runs the query expecting a DnsError and returns its message, so the callers can match on the
// text.
std::string query_error(const DnsResolverSettings &settings, const std::string &name) {
  asio::io_context io;
  return testing::error_text_of<DnsError>(io, dnssec_query(settings, name, dns_type::TXT), kLimit, "a DnsError");
}

// Takes the first string of each record; at(0) throws if a record has no strings.
std::vector<std::string> first_strings(const DnsAnswer &answer) {
  std::vector<std::string> out;
  for (const DnsRecord &r : answer.records) out.push_back(dns_txt_strings(r.rdata).at(0));
  return out;
}

// Validation has to follow keys and delegations from the root anchor down to the TXT set,
// including names two labels below the zone.
TEST(DnsResolver, FollowsTheChainOfTrustDownToTheRecord) {
  DnsTestServer server;
  // Two TXT records at one name; the order is checked below.
  server.add_txt("alice.example", {kAlias});
  server.add_txt("alice.example", {"second record", "with two strings"});
  // Two names below the zone that are no zone cuts of their own.
  server.add_txt("bob.pay.example", {"deeper"});

  const DnsAnswer alice = query(settings_for(server), "alice.example");
  EXPECT_TRUE(alice.validated);
  ASSERT_EQ(alice.records.size(), 2u);
  EXPECT_EQ(first_strings(alice), (std::vector<std::string>{kAlias, "second record"}));

  // Mixed case and a trailing dot must still reach the same record and validate.
  const DnsAnswer bob = query(settings_for(server), "Bob.Pay.Example.");
  EXPECT_TRUE(bob.validated);
  EXPECT_EQ(first_strings(bob), std::vector<std::string>{"deeper"});

  // A zone's own keys, one step down from the root.
  const DnsAnswer keys = query(settings_for(server), "example", dns_type::DNSKEY);
  // The zone apex's DNSKEY set is itself validated from the root's DS records.
  EXPECT_TRUE(keys.validated);
  EXPECT_EQ(keys.records.size(), 1u);
}

// Every break in the chain leaves the record reachable, but no longer vouched for.
TEST(DnsResolver, AnswersUnvalidatedWhenAnyLinkBreaks) {
  // Each case spoils either the server's signing or the resolver's anchors.
  const struct {
    const char *what;
    std::function<void(DnsTestServer &, DnsResolverSettings &)> spoil;
  } cases[] = {
      {"the record's signature", [](DnsTestServer &s, DnsResolverSettings &) { s.break_signatures("alice.example"); }},
      {"the zone's signatures", [](DnsTestServer &s, DnsResolverSettings &) { s.break_signatures("example"); }},
      {"the root's signatures", [](DnsTestServer &s, DnsResolverSettings &) { s.break_signatures("."); }},
      {"a key slipped into the zone", [](DnsTestServer &s, DnsResolverSettings &) { s.slip_in_key("example"); }},
      {"the real root's anchors", [](DnsTestServer &, DnsResolverSettings &c) {
         // The real root's anchors do not match the test server's root key, so the chain cannot
         // start.
         c.trust_anchors = default_root_trust_anchors();
       }},
      {"an unreadable anchor", [](DnsTestServer &, DnsResolverSettings &c) { c.trust_anchors = {"not a DS record"}; }},
      {"no anchor at all", [](DnsTestServer &, DnsResolverSettings &c) { c.trust_anchors.clear(); }},
  };
  // A fresh server for each case keeps one spoiled zone from leaking into the next case.
  for (const auto &c : cases) {
    DnsTestServer server;
    server.add_txt("alice.example", {kAlias});
    DnsResolverSettings settings = settings_for(server);
    // The spoiler runs after settings_for, so cases that change anchors override the server's root
    // anchor.
    c.spoil(server, settings);
    const DnsAnswer answer = query(settings, "alice.example");
    EXPECT_FALSE(answer.validated) << c.what;
    // The record is still returned; only its validated flag changes.
    EXPECT_EQ(first_strings(answer), std::vector<std::string>{kAlias}) << c.what;
  }
}

// Every UDP reply has the truncation flag set, so each lookup along the chain is repeated over
// TCP, and validation must still succeed.
TEST(DnsResolver, TruncatedRepliesAreAskedAgainOverTcp) {
  DnsTestServer server;
  server.add_txt("alice.example", {kAlias});
  // Applies to every UDP reply from the server, not only the first.
  server.set_truncate_udp(true);
  const DnsAnswer answer = query(settings_for(server), "alice.example");
  EXPECT_TRUE(answer.validated);
  EXPECT_EQ(first_strings(answer), std::vector<std::string>{kAlias});
  // Root keys, then NS, DNSKEY and DS of example., NS of alice.example. and the TXT: all
  // asked again over TCP.
  EXPECT_GE(server.tcp_queries(), 6);
}

// Through a SOCKS5 proxy no UDP is sent, and every connection the proxy sees must go to the DNS
// server's address and port.
TEST(DnsResolver, ThroughAProxyEveryQueryGoesOverTcp) {
  DnsTestServer server;
  server.add_txt("alice.example", {kAlias});
  testing::SocksTestServer proxy;
  DnsResolverSettings settings = settings_for(server);
  settings.proxy = SocksProxy{SocksProxy::Mode::socks5, "127.0.0.1", proxy.port()};
  const DnsAnswer answer = query(settings, "alice.example");
  EXPECT_TRUE(answer.validated);
  EXPECT_EQ(first_strings(answer), std::vector<std::string>{kAlias});
  // Zero means the proxy setting also covers the queries made while validating, not just the final
  // one.
  EXPECT_EQ(server.udp_queries(), 0);
  ASSERT_FALSE(proxy.requests().empty());
  for (const testing::SocksRequest &r : proxy.requests()) {
    EXPECT_EQ(r.host, "127.0.0.1");
    EXPECT_EQ(r.port, server.port());
  }
}

// Both malformed replies have to surface as a "malformed DNS message" error instead of being used
// or followed.
TEST(DnsResolver, HostileRepliesFailWithoutBeingFollowed) {
  for (const DnsHostility hostility : {DnsHostility::pointer_loop, DnsHostility::rdlength_past_end}) {
    DnsTestServer server;
    server.add_txt("alice.example", {kAlias});
    server.set_hostility(hostility);
    // The enum is streamed as an int, so the failing hostility can be identified.
    EXPECT_NE(query_error(settings_for(server), "alice.example").find("malformed DNS message"), std::string::npos)
        << static_cast<int>(hostility);
  }
}

// The server never answers. With 300 ms per transport, the query must fail with a timeout instead
// of hanging until kLimit.
TEST(DnsResolver, SilenceEndsInATimeout) {
  DnsTestServer server;
  server.set_silent(true);
  DnsResolverSettings settings = settings_for(server);
  settings.tcp_timeout = 300ms;
  settings.udp_timeout = 300ms;
  EXPECT_NE(query_error(settings, "alice.example").find("timed out"), std::string::npos);
  // At least two queries must have reached the server before the query gives up.
  EXPECT_GE(server.tcp_queries() + server.udp_queries(), 2);
}

TEST(DnsResolver, NamesWithoutTheRecordAreErrors) {
  DnsTestServer server;
  server.add_txt("alice.example", {kAlias});
  // A missing name fails with the response code (3) in the message, while a name that exists but
  // has no TXT gives a different error.
  EXPECT_EQ(query_error(settings_for(server), "nobody.example"), "DNS query for nobody.example. failed with code 3");
  EXPECT_EQ(query_error(settings_for(server), "example"), "No DNS record found");
}

// The blocking form needs no io_context from the caller and gives the same validated answer.
TEST(DnsResolver, BlockingQueryRunsItsOwnLoop) {
  DnsTestServer server;
  server.add_txt("alice.example", {kAlias});
  const DnsAnswer answer = dnssec_query_blocking(settings_for(server), "alice.example", dns_type::TXT);
  EXPECT_TRUE(answer.validated);
  EXPECT_EQ(first_strings(answer), std::vector<std::string>{kAlias});
}

// delv validates the test server's zone from the same root anchor: a mistake made alike
// in our signing and our checking would not get past it.
TEST(DnssecDelv, ValidatesTheTestServersZone) {
  // The test is skipped, not failed, on machines without delv.
  const std::filesystem::path delv = "/usr/bin/delv";
  if (!std::filesystem::exists(delv)) GTEST_SKIP() << "delv is not installed";
  DnsTestServer server;
  server.add_txt("alice.example", {kAlias});
  // The second name is signed badly, so delv is checked for rejecting it too, not only for
  // accepting the good one.
  server.add_txt("mallory.example", {kAlias});
  server.break_signatures("mallory.example");
  testing::TempDir dir;
  const std::filesystem::path anchors = dir.path() / "anchors.conf";
  // delv reads the test root's anchor from this file in its own format.
  std::ofstream(anchors) << server.root_trust_anchor_file();

  testing::RunOptions options;
  options.timeout_seconds = 30;
  // Sends delv to the test server's port with the written anchors, for a TXT lookup of the given
  // name.
  const auto run_delv = [&](const std::string &name) {
    return testing::run_executable(
        delv, {"@127.0.0.1", "-p", std::to_string(server.port()), "-a", anchors.string(), "+root=.", name, "TXT"},
        options);
  };
  const testing::RunResult good = run_delv("alice.example");
  // The validation marker and part of the record must both appear, so a validated empty answer
  // would not pass.
  EXPECT_NE(good.out.find("; fully validated"), std::string::npos) << good.out << good.err;
  EXPECT_NE(good.out.find("recipient_address=Zq1TestAddress"), std::string::npos) << good.out;
  const testing::RunResult bad = run_delv("mallory.example");
  // The record with broken signatures must not be reported as fully validated.
  EXPECT_EQ(bad.out.find("; fully validated"), std::string::npos) << bad.out << bad.err;
}

}  // namespace
}  // namespace halvoren
