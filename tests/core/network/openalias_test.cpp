// OpenAlias records read from TXT strings, and aliases resolved through the signed
// loopback DNS server.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/network/openalias.h"
#include "support/dns_test_server.h"
#include "support/run_coroutine.h"

namespace halvoren {
namespace {

namespace asio = boost::asio;
using testing::DnsTestServer;
using namespace std::chrono_literals;

// A record must start with "oa1:" and exactly the ticker, so a leading space or "zunocash" does
// not match. The address runs up to the first character outside its set, so "Zq1_abc" gives "Zq1".
// A value ends at ";" or at the text's end. An empty address skips the record, the name defaults
// to the address, and the first fitting record wins.
TEST(OpenAlias, ReadsTheFirstRecordForTheCoin) {
  const struct {
    const char *what;
    std::vector<std::string> records;
    std::optional<std::string> address;
    std::string name;
  } cases[] = {
      {"address and name", {"oa1:zuno recipient_address=Zq1abc; recipient_name=Alice Smith; tx_description=x;"},
       "Zq1abc", "Alice Smith"},
      {"no name: the address", {"oa1:zuno recipient_address=Zq1abc;"}, "Zq1abc", "Zq1abc"},
      {"name to the end", {"oa1:zuno recipient_name=Bob; recipient_address=Zq1abc"}, "Zq1abc", "Bob"},
      {"address up to the first other character", {"oa1:zuno recipient_address=Zq1_abc;"}, "Zq1", "Zq1"},
      {"other coins skipped",
       {"oa1:btc recipient_address=1BoatSLRHtKNngkdXEeobR76b53LETtpyT;", "oa1:zuno recipient_address=Zq2;"}, "Zq2",
       "Zq2"},
      {"the first fitting record wins", {"oa1:zuno recipient_address=Zq1;", "oa1:zuno recipient_address=Zq2;"}, "Zq1",
       "Zq1"},
      {"a record without an address skipped",
       {"oa1:zuno recipient_address=; recipient_name=Nobody;", "oa1:zuno recipient_address=Zq3;"}, "Zq3", "Zq3"},
      {"only other coins", {"oa1:btc recipient_address=1BoatSLRHtKNngkdXEeobR76b53LETtpyT;"}, std::nullopt, ""},
      {"a longer ticker is another coin", {"oa1:zunocash recipient_address=Zq1;"}, std::nullopt, ""},
      {"not at the start", {" oa1:zuno recipient_address=Zq1;", "v=spf1 -all"}, std::nullopt, ""},
      {"no address key", {"oa1:zuno recipient_name=Alice;"}, std::nullopt, ""},
      {"nothing", {}, std::nullopt, ""},
  };
  for (const auto &c : cases) {
    // Each case runs twice, because validated is copied into the record just as given.
    for (const bool validated : {true, false}) {
      const std::optional<OpenAliasRecord> record = parse_openalias_records(c.records, validated);
      ASSERT_EQ(record.has_value(), c.address.has_value()) << c.what;
      if (!record) continue;
      EXPECT_EQ(record->address, *c.address) << c.what;
      EXPECT_EQ(record->name, c.name) << c.what;
      EXPECT_EQ(record->validated, validated) << c.what;
    }
  }
  // The third argument picks another ticker, and the zuno record before the btc one is then
  // skipped.
  const std::optional<OpenAliasRecord> btc =
      parse_openalias_records({"oa1:zuno recipient_address=Zq1;", "oa1:btc recipient_address=1Boat;"}, true, "btc");
  ASSERT_TRUE(btc);
  EXPECT_EQ(btc->address, "1Boat");
}

// The loopback DNS server holds alice's btc and zuno records and only a btc record for carol.
// settings() points the resolver at it with its root trust anchor, so signed answers can validate.
class OpenAliasResolve : public ::testing::Test {
 protected:
  OpenAliasResolve() {
    server_.add_txt("alice.example", {"oa1:btc recipient_address=1Boat;"});
    server_.add_txt("alice.example", {"oa1:zuno recipient_address=Zq1Alice; recipient_name=Alice;"});
    server_.add_txt("carol.example", {"oa1:btc recipient_address=1Boat;"});
  }
  DnsResolverSettings settings() const {
    DnsResolverSettings s;
    s.host = "127.0.0.1";
    s.port = server_.port();
    s.trust_anchors = {server_.root_trust_anchor()};
    return s;
  }
  std::optional<OpenAliasRecord> resolve(const std::string &alias) {
    return testing::run_coroutine(io_, resolve_openalias(settings(), alias), 30s);
  }
  DnsTestServer server_;
  asio::io_context io_;
};

TEST_F(OpenAliasResolve, ValidatedAliasGivesTheAddressAndName) {
  // "alice@example" is looked up at alice.example, and the btc record beside the zuno one is
  // passed over.
  const std::optional<OpenAliasRecord> alice = resolve("alice@example");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->address, "Zq1Alice");
  EXPECT_EQ(alice->name, "Alice");
  EXPECT_TRUE(alice->validated);
  // The blocking form, as a worker thread calls it.
  const std::optional<OpenAliasRecord> again = resolve_openalias_blocking(settings(), "alice@example");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->address, "Zq1Alice");
  EXPECT_TRUE(again->validated);
}

TEST_F(OpenAliasResolve, BrokenSignatureStillGivesTheAddressUnvalidated) {
  // With alice's signatures broken, the record is still returned but marked unvalidated.
  server_.break_signatures("alice.example");
  const std::optional<OpenAliasRecord> alice = resolve("alice@example");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->address, "Zq1Alice");
  EXPECT_FALSE(alice->validated);
}

TEST_F(OpenAliasResolve, NothingForUnknownAliasesOtherCoinsOrHostileReplies) {
  // An unknown name, a name with no zuno record and a reply with a pointer loop all give nullopt
  // rather than an error.
  EXPECT_EQ(resolve("nobody@example"), std::nullopt);
  EXPECT_EQ(resolve("carol@example"), std::nullopt);
  server_.set_hostility(testing::DnsHostility::pointer_loop);
  EXPECT_EQ(resolve("alice@example"), std::nullopt);
}

}  // namespace
}  // namespace halvoren
