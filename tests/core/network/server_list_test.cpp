/*
 * Checks how server lists move between forms: peer replies parsed by parse_servers, stored JSON
 * read by servers_from_json and written by servers_to_json, and recent-server files written by
 * save_recent_servers and read by read_recent_servers. merge_servers joins learned, default and
 * recent servers into one ServerMap under a version filter and an onion switch. filter_protocol
 * turns a map into addresses for one protocol. The helpers record and texts let expectations be
 * written as records and as address text.
 */
#include "core/network/server_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/program_runner.h"
#include "support/test_files.h"

namespace halvoren {
namespace {

using json::Array;
using json::Object;
using json::Value;

// Arguments follow the record's field order: TCP port, SSL port, pruning, version; nullopt means
// no such port, or no stated version.
ServerRecord record(std::optional<std::string> t, std::optional<std::string> s, std::string pruning,
                    std::optional<std::string> version) {
  return ServerRecord{std::move(t), std::move(s), std::move(pruning), std::move(version)};
}

// Addresses are compared as their to_str text, host:port:protocol, which keeps failure output
// readable.
std::vector<std::string> texts(const std::vector<ServerAddr> &servers) {
  std::vector<std::string> out;
  for (const ServerAddr &s : servers) out.push_back(s.to_str());
  return out;
}

TEST(ParseServers, ReadsFeaturesAndDefaultPorts) {
  const Value reply = Array{
      Array{"1.2.3.4", "a.example", Array{"v1.4.2", "s50002", "t", "p10000"}},
      Array{"5.6.7.8", "b.example", Array{"t50001", "p"}},
      Array{"9.9.9.9", "c.example", Array{"v1.4.2", "p100"}},  // no protocol: left out
      Array{"::1", "[::1]", Array{"s", "x-unknown-feature", "", "pnot-digits"}},
  };
  // The test network's default ports tell them from the main network's.
  const ServerMap servers = parse_servers(reply, BitcoinTestnet());
  // Features fill the record. "s50002" gives SSL 50002, and a bare "t" or "s" gives the network's
  // default, here 51001 and 51002 on the test network. "v1.4.2" gives version "1.4.2", "p10000"
  // gives pruning "10000" and a bare "p" gives pruning "0", while no usable pruning feature leaves
  // "-". Keys come from the second element with brackets dropped, so "[::1]" becomes "::1".
  // Unknown, empty and "pnot-digits" features are ignored.
  const ServerMap expected = {
      {"a.example", record("51001", "50002", "10000", "1.4.2")},
      {"b.example", record("50001", std::nullopt, "0", std::nullopt)},
      {"::1", record(std::nullopt, "51002", "-", std::nullopt)},
  };
  EXPECT_EQ(servers, expected);
  // On the main network the same bare "t" takes 50001 instead.
  EXPECT_EQ(parse_servers(reply, BitcoinMainnet()).at("a.example").tcp_port, "50001");
}

TEST(ParseServers, SkipsMalformedEntriesAndKeepsTheRest) {
  const Value good = Array{"1.2.3.4", "good.example", Array{"s50002"}};
  const std::vector<Value> malformed = {
      "not a list",
      Value(7),
      Array{"1.2.3.4", "two.example"},
      Array{"1.2.3.4", "four.example", Array{"s"}, "extra"},
      Array{7, "ip-number.example", Array{"s"}},
      Array{"1.2.3.4", 7, Array{"s"}},
      Array{"1.2.3.4", "features.example", "s50002"},
      Array{"1.2.3.4", "feature-type.example", Array{"s50002", 7}},
      Array{"1.2.3.4", "port.example", Array{"s99999"}},
      Array{"1.2.3.4", "port-text.example", Array{"sfoo"}},
      Array{"1.2.3.4", "port-zero.example", Array{"t0"}},
      Array{"1.2.3.4", "../x", Array{"s50002"}},
      Array{"1.2.3.4", "a/b", Array{"s50002"}},
      Array{"1.2.3.4", "", Array{"s50002"}},
      Array{"1.2.3.4", "good-port.example", Array{"t50001", "s70000"}},  // one bad port spoils the entry
  };
  for (const Value &bad : malformed) {
    SCOPED_TRACE(json::dump(bad));
    // Each bad entry sits between two good ones, so keeping both shows it is dropped alone and
    // parsing goes on past it. The bad forms are: not a list, wrong length, an address, host or
    // feature that is not text, and features not in a list. Ports above 65535, ports that are not
    // digits and port zero are also bad, as is a host that is empty or holds "/" or "..".
    const Value reply = Array{good, bad, Array{"5.6.7.8", "late.example", Array{"t"}}};
    const ServerMap servers = parse_servers(reply, BitcoinMainnet());
    EXPECT_EQ(servers.size(), 2u);
    EXPECT_TRUE(servers.contains("good.example"));
    EXPECT_TRUE(servers.contains("late.example"));
  }
  // A reply that is not a list, such as an object or a null value, gives an empty map.
  EXPECT_TRUE(parse_servers(Object{{"a", 1}}, BitcoinMainnet()).empty());
  EXPECT_TRUE(parse_servers(Value(), BitcoinMainnet()).empty());
}

TEST(ServerRecords, JsonFormsAndLenientDefaults) {
  const ServerRecord full = record("50001", "50002", "-", "1.4.2");
  EXPECT_EQ(json::dump(full.to_json(), {.compact = true}),
            R"({"t":"50001","s":"50002","pruning":"-","version":"1.4.2"})");
  // to_json leaves out absent ports and version but always writes pruning.
  EXPECT_EQ(json::dump(record(std::nullopt, "1", "0", std::nullopt).to_json(), {.compact = true}),
            R"({"s":"1","pruning":"0"})");

  // Shipped defaults may hold numbers for ports; broken records are dropped alone.
  const Value defaults = json::parse(R"({
    "a.example": {"t": 50001, "s": "50002", "pruning": "-", "version": "1.4.2"},
    "b.example": {"s": "50002"},
    "bad-port.example": {"s": [1]},
    "bad-version.example": {"s": "1", "version": 1.4},
    "not-an-object.example": "s50002"
  })");
  // A numeric port becomes its text and a missing pruning becomes "-". A port or version of the
  // wrong type, or a record that is not an object, drops only that host.
  const ServerMap servers = servers_from_json(defaults);
  const ServerMap expected = {
      {"a.example", full},
      {"b.example", record(std::nullopt, "50002", "-", std::nullopt)},
  };
  EXPECT_EQ(servers, expected);
  EXPECT_EQ(servers_from_json(servers_to_json(servers)), servers);
}

TEST(MergeServers, VersionFilterDefaultsRecentAndOnion) {
  // The filter keeps 1.4.2 and 1.10 and drops 1.4, 1.2.9, a missing version and "x". Versions
  // therefore compare part by part as numbers, with 1.10 ranking above 1.4.2.
  const ServerMap learned = {
      {"exact.example", record("50001", "50002", "-", "1.4.2")},
      {"newer.example", record(std::nullopt, "50002", "-", "1.10")},
      {"older.example", record(std::nullopt, "50002", "-", "1.4")},
      {"ancient.example", record(std::nullopt, "50002", "-", "1.2.9")},
      {"none.example", record(std::nullopt, "50002", "-", std::nullopt)},
      {"junk.example", record(std::nullopt, "50002", "-", "x")},
      {"both.example", record("1", "2", "100", "9.9")},
      {"abcdefghijklmnop.onion", record(std::nullopt, "50002", "-", "1.4.2")},
  };
  const ServerMap defaults = {
      {"both.example", record(std::nullopt, "50002", "-", "1.4.2")},
      {"default.example", record("50001", "50002", "-", "1.4.2")},
  };
  const std::vector<ServerAddr> recent = {
      ServerAddr("recent.example", 50009, "t"),
      ServerAddr("both.example", 50007, "t"),
      ServerAddr("exact.example", 51002, "s"),
      ServerAddr("older.example", 50002, "s"),
      ServerAddr("qrstuvwxyz234567.onion", 50001, "t"),
  };
  // Recent servers are laid over the result: exact.example's SSL port becomes 51002 and
  // both.example gains TCP 50007. A host found nowhere else, such as recent.example, gets a record
  // with only the recent port, pruning "-" and no version.
  const ServerMap expected = {
      {"exact.example", record("50001", "51002", "-", "1.4.2")},
      {"newer.example", record(std::nullopt, "50002", "-", "1.10")},
      {"both.example", record("50007", "50002", "-", "1.4.2")},  // the default record, not the learned one
      {"default.example", record("50001", "50002", "-", "1.4.2")},
      {"recent.example", record("50009", std::nullopt, "-", std::nullopt)},
      {"older.example", record(std::nullopt, "50002", "-", std::nullopt)},  // back only as a recent server
      {"abcdefghijklmnop.onion", record(std::nullopt, "50002", "-", "1.4.2")},
      {"qrstuvwxyz234567.onion", record("50001", std::nullopt, "-", std::nullopt)},
  };
  EXPECT_EQ(merge_servers(learned, defaults, recent, false), expected);

  ServerMap without_onion = expected;
  without_onion.erase("abcdefghijklmnop.onion");
  without_onion.erase("qrstuvwxyz234567.onion");
  // Passing true drops onion hosts from every source, learned and recent alike.
  EXPECT_EQ(merge_servers(learned, defaults, recent, true), without_onion);
}

TEST(MergeServers, FilterProtocolListsValidOffers) {
  const ServerMap servers = {
      {"a.example", record("50001", "50002", "-", "1.4.2")},
      {"b.example", record(std::nullopt, "443", "-", "1.4.2")},
      {"bad-port.example", record("abc", "0", "-", "1.4.2")},
      {"bad host", record("1", "1", "-", "1.4.2")},
      {"::1", record("50001", std::nullopt, "-", "1.4.2")},
  };
  // A host is listed only with a usable port for the protocol. "abc" and "0" are refused, "bad
  // host" is skipped for its space, and "::1" has no SSL port.
  EXPECT_EQ(texts(filter_protocol(servers, "s")), (std::vector<std::string>{"a.example:50002:s", "b.example:443:s"}));
  EXPECT_EQ(texts(filter_protocol(servers, "t")), (std::vector<std::string>{"[::1]:50001:t", "a.example:50001:t"}));
  EXPECT_TRUE(filter_protocol(servers, "x").empty());
}

class RecentServers : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // Each test gets a fresh temporary folder; file_ names a file in it that starts out absent.
  std::filesystem::path file_ = dir_.path() / "recent_servers";
};

TEST_F(RecentServers, RoundTripOwnerOnly) {
  const std::vector<ServerAddr> servers = {ServerAddr("a.example", 50002, "s"), ServerAddr("::1", 50001, "t")};
  save_recent_servers(file_, servers);
  // The file is a JSON array of address texts indented by four spaces with no final newline, and
  // mode 0600 lets only its owner read or write it.
  EXPECT_EQ(testing::slurp(file_), "[\n    \"a.example:50002:s\",\n    \"[::1]:50001:t\"\n]");
  EXPECT_EQ(testing::file_mode(file_) & 0777, 0600u);
  EXPECT_EQ(read_recent_servers(file_), servers);
}

TEST_F(RecentServers, KeepsTwenty) {
  std::vector<ServerAddr> servers;
  for (int i = 1; i <= 25; ++i) servers.emplace_back("s" + std::to_string(i) + ".example", 50002);
  // Twenty-five servers are saved; only the first twenty, in order, reach the file and come back
  // on reading.
  save_recent_servers(file_, servers);
  const std::vector<ServerAddr> read = read_recent_servers(file_);
  ASSERT_EQ(read.size(), NUM_RECENT_SERVERS);
  EXPECT_EQ(read, std::vector<ServerAddr>(servers.begin(), servers.begin() + 20));
  EXPECT_EQ(json::parse(testing::slurp(file_)).size(), 20u);

  // A longer list written by someone else is cut on reading too.
  Array long_list;
  for (const ServerAddr &s : servers) long_list.push_back(s.to_str());
  // Written directly, bypassing save_recent_servers, so the cut made when reading is tested alone.
  testing::put(file_, json::dump(long_list));
  EXPECT_EQ(read_recent_servers(file_).size(), NUM_RECENT_SERVERS);
}

TEST_F(RecentServers, BadFilesGiveEmptyListsAndBadEntriesAreSkipped) {
  EXPECT_TRUE(read_recent_servers(file_).empty());  // missing
  // A missing, empty, unparsable or truncated file, or one holding an object or a bare string,
  // yields an empty list.
  for (const std::string text : {"", "not json", "[\"a.example:1:s\"", "{\"a.example:1:s\": 1}", "\"a.example:1:s\""}) {
    SCOPED_TRACE(text);
    testing::put(file_, text);
    EXPECT_TRUE(read_recent_servers(file_).empty());
  }
  // Entries are judged one by one. A number, null, a host with "..", a missing protocol and an
  // unknown protocol are skipped, and the two good entries keep their order.
  testing::put(file_, R"(["a.example:1:s", 7, "../x:1:s", "b.example:2", "b.example:2:x", null, "[::1]:3:t"])");
  EXPECT_EQ(texts(read_recent_servers(file_)), (std::vector<std::string>{"a.example:1:s", "[::1]:3:t"}));
  EXPECT_TRUE(read_recent_servers(dir_.path()).empty());  // a folder, not a file
}

TEST_F(RecentServers, SaveFailureIsNotThrown) {
  // Saving under a folder that does not exist fails without throwing and creates no folder.
  EXPECT_NO_THROW(save_recent_servers(dir_.path() / "missing" / "recent_servers", {ServerAddr("a.example", 1)}));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing"));
}

}  // namespace
}  // namespace halvoren
