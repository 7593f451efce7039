/*
 * Checks ServerAddr, the host, port and protocol triple, as the tests below use it. Construction
 * validates each part and throws ServerAddrError with a fixed message. from_str and
 * from_str_with_inference parse text, and the to_str form parses back to an equal address.
 * Equality and hashing cover every field, and bracketed IPv6 hosts are stored without brackets.
 * Onion detection and per-host certificate file names are also checked, and any host that looks
 * like a path is refused before it can name a file.
 */
#include "core/network/server_addr.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace halvoren {
namespace {

// Runs f and returns the ServerAddrError message it throws; exceptions of any other type pass
// through to the test.
template <typename F>
std::string error_of(F &&f) {
  try {
    f();
  } catch (const ServerAddrError &e) {
    return e.what();
  }
  // This sentinel matches no expected message, so a case that constructs without throwing fails
  // with both texts shown.
  return "(no error)";
}

// One accepted case: the constructor inputs, then the stored host (brackets stripped), and the
// expected net_addr_str, to_str and to_friendly_name outputs.
struct Printed {
  std::string host;
  int port;
  std::string protocol;
  std::string stored_host, net_addr, full, friendly;
};

TEST(ServerAddr, KeepsAndPrintsValidAddresses) {
  const std::string label63(63, 'a');
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters, the longest host accepted, built from labels
  // of the longest accepted length.
  const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // The rows show that the friendly name drops the protocol only for "s" ("example.com:50002") and
  // keeps ":t". IPv6 hosts gain brackets in the printed forms but not in host().
  const std::vector<Printed> cases = {
      {"example.com", 50002, "s", "example.com", "example.com:50002", "example.com:50002:s", "example.com:50002"},
      {"example.com", 50001, "t", "example.com", "example.com:50001", "example.com:50001:t", "example.com:50001:t"},
      {"[::1]", 1, "t", "::1", "[::1]:1", "[::1]:1:t", "[::1]:1:t"},
      {"2001:db8::7", 65535, "s", "2001:db8::7", "[2001:db8::7]:65535", "[2001:db8::7]:65535:s", "[2001:db8::7]:65535"},
      {"10.0.0.1", 443, "s", "10.0.0.1", "10.0.0.1:443", "10.0.0.1:443:s", "10.0.0.1:443"},
      {"xyz2abcdefghij7k.onion", 50001, "t", "xyz2abcdefghij7k.onion", "xyz2abcdefghij7k.onion:50001",
       "xyz2abcdefghij7k.onion:50001:t", "xyz2abcdefghij7k.onion:50001:t"},
      {"a-b.C9", 7, "s", "a-b.C9", "a-b.C9:7", "a-b.C9:7:s", "a-b.C9:7"},
      {"localhost", 50002, "s", "localhost", "localhost:50002", "localhost:50002:s", "localhost:50002"},
      {label63, 1, "s", label63, label63 + ":1", label63 + ":1:s", label63 + ":1"},
      {host253, 1, "s", host253, host253 + ":1", host253 + ":1:s", host253 + ":1"},
  };
  // Guards the length arithmetic above, so the last row really sits on the 253-character boundary.
  ASSERT_EQ(host253.size(), 253u);
  for (const Printed &c : cases) {
    SCOPED_TRACE(c.host);
    const ServerAddr addr(c.host, c.port, c.protocol);
    EXPECT_EQ(addr.host(), c.stored_host);
    EXPECT_EQ(addr.port(), c.port);
    EXPECT_EQ(addr.protocol(), c.protocol);
    EXPECT_EQ(addr.net_addr_str(), c.net_addr);
    EXPECT_EQ(addr.to_str(), c.full);
    EXPECT_EQ(addr.to_friendly_name(), c.friendly);
    // The printed form reads back as the same address.
    EXPECT_EQ(ServerAddr::from_str(addr.to_str()), addr);
  }
  // Without a protocol, the constructor uses "s".
  EXPECT_EQ(ServerAddr("example.com", 50002).protocol(), "s");
  // The overload that takes the port as text reads "050002" as 50002, so a leading zero does not
  // change the address.
  EXPECT_EQ(ServerAddr("example.com", "050002", "t"), ServerAddr("example.com", 50002, "t"));
}

TEST(ServerAddr, RefusesInvalidHostPortOrProtocol) {
  const std::string label64(64, 'a');
  // One past each limit: a 64-character label, and 63 + 1 + 63 + 1 + 63 + 1 + 62 = 254 characters.
  const std::string host254 =
      std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(63, 'a') + "." + std::string(62, 'b');
  struct Refused {
    std::string host;
    int port;
    std::string protocol;
    std::string error;
  };
  // Host and port faults share this one message, which echoes both values.
  auto bad = [](const std::string &host, int port) {
    return "cannot construct ServerAddr: invalid host or port (host=" + host + ", port=" + std::to_string(port) + ")";
  };
  // An empty host is reported before the protocol, as the "x" row shows. Ports must be 1 to 65535,
  // and "S" shows that the protocol check is case-sensitive. Brackets are accepted only around
  // IPv6, and zone suffixes and embedded ports are refused.
  const std::vector<Refused> cases = {
      {"", 50002, "s", "host must not be empty"},
      {"", 50002, "x", "host must not be empty"},
      {"example.com", 0, "s", bad("example.com", 0)},
      {"example.com", 65536, "s", bad("example.com", 65536)},
      {"example.com", -1, "s", bad("example.com", -1)},
      {"example.com", 50002, "x", "invalid network protocol: x"},
      {"example.com", 50002, "", "invalid network protocol: "},
      {"example.com", 50002, "S", "invalid network protocol: S"},
      {"-lead.com", 1, "s", bad("-lead.com", 1)},
      {"trail-.com", 1, "s", bad("trail-.com", 1)},
      {"a..b", 1, "s", bad("a..b", 1)},
      {".a", 1, "s", bad(".a", 1)},
      {"a.", 1, "s", bad("a.", 1)},
      {"ex ample.com", 1, "s", bad("ex ample.com", 1)},
      {"ex_ample.com", 1, "s", bad("ex_ample.com", 1)},
      {label64 + ".com", 1, "s", bad(label64 + ".com", 1)},
      {host254, 1, "s", bad(host254, 1)},
      {"[example.com]", 1, "s", bad("[example.com]", 1)},
      {"[::1", 1, "s", bad("[::1", 1)},
      {"[]", 1, "s", bad("[]", 1)},
      {"fe80::1%eth0", 1, "s", bad("fe80::1%eth0", 1)},
      {"1.2.3.4:5", 1, "s", bad("1.2.3.4:5", 1)},
  };
  for (const Refused &c : cases) {
    SCOPED_TRACE(c.host + " " + c.protocol);
    EXPECT_EQ(error_of([&] { ServerAddr addr(c.host, c.port, c.protocol); }), c.error);
  }
  // A port given as text is named as given.
  for (const std::string port : {"", "50a02", "-1", "+1", " 1", "0", "65536", "0065536", "99999999999"}) {
    SCOPED_TRACE(port);
    // The string_view cast selects the text-port overload rather than the int one.
    EXPECT_EQ(error_of([&] { ServerAddr addr("example.com", std::string_view(port)); }),
              "cannot construct ServerAddr: invalid host or port (host=example.com, port=" + port + ")");
  }
}

// The split uses the last two colons, so an unbracketed IPv6 host such as "::1:50001:t" still
// yields host "::1".
TEST(ServerAddr, FromStrSplitsAtTheLastTwoColons) {
  struct Parsed {
    std::string text, host;
    int port;
    std::string protocol;
  };
  const std::vector<Parsed> cases = {
      {"example.com:50002:s", "example.com", 50002, "s"},
      {"example.com:50001:t", "example.com", 50001, "t"},
      {"[::1]:50002:s", "::1", 50002, "s"},
      {"::1:50001:t", "::1", 50001, "t"},
      {"[2001:db8::1]:1:t", "2001:db8::1", 1, "t"},
  };
  for (const Parsed &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ServerAddr::from_str(c.text), ServerAddr(c.host, c.port, c.protocol));
  }
  // Refused: missing fields, an empty host or port, a non-numeric port, an unknown protocol, and a
  // slash in the host.
  for (const std::string text : {"", "example.com", "example.com:50002", "example.com:50002:x", ":50002:s",
                                 "example.com::s", "example.com:port:s", "a/b:1:s"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ServerAddr::from_str(text), ServerAddrError);
  }
}

// A missing protocol becomes "s"; any invalid text gives nullopt instead of throwing.
TEST(ServerAddr, InferenceTakesTheTlsProtocolWhenItIsMissing) {
  struct Inferred {
    std::string text;
    std::optional<std::string> full;  // to_str() of the result
  };
  const std::vector<Inferred> cases = {
      {"example.com:50002", "example.com:50002:s"},
      {"example.com:50001:t", "example.com:50001:t"},
      {"[::1]:50002", "[::1]:50002:s"},
      {"[::1]:50001:t", "[::1]:50001:t"},
      {"::1:50002", "[::1]:50002:s"},
      {"", std::nullopt},
      {"example.com", std::nullopt},
      {"example.com:", std::nullopt},
      {":50002", std::nullopt},
      {"example.com:port", std::nullopt},
      {"example.com:50002:x", std::nullopt},
      {"example.com:70000:s", std::nullopt},
      {"../x:50002", std::nullopt},
  };
  for (const Inferred &c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ServerAddr> addr = ServerAddr::from_str_with_inference(c.text);
    // ASSERT rather than EXPECT, so *c.full is read only when a value is expected.
    ASSERT_EQ(addr.has_value(), c.full.has_value());
    if (addr) {
      EXPECT_EQ(addr->to_str(), *c.full);
    }
  }
}

// Six insertions but five elements: "[::1]" and "::1" compare and hash equal once the brackets are
// stripped.
TEST(ServerAddr, EqualityAndHashCoverAllFields) {
  std::unordered_set<ServerAddr> set = {
      ServerAddr("example.com", 50002, "s"),
      ServerAddr("example.com", 50002, "t"),
      ServerAddr("example.com", 50001, "s"),
      ServerAddr("example.org", 50002, "s"),
      ServerAddr("::1", 50002, "s"),
      ServerAddr("[::1]", 50002, "s"),  // the same host without its brackets
  };
  EXPECT_EQ(set.size(), 5u);
  // A parsed address hashes like the constructed one, so set lookups find it.
  EXPECT_TRUE(set.contains(ServerAddr::from_str("example.com:50002:t")));
  EXPECT_NE(ServerAddr("example.com", 50002, "s"), ServerAddr("example.com", 50002, "t"));
}

TEST(ServerAddr, OnionHosts) {
  // The rows show a case-insensitive ".onion" ending preceded by a label; bare "onion", "xonion"
  // and a mid-name ".onion" are not onion hosts.
  EXPECT_TRUE(ServerAddr("xyz2abcdefghij7k.onion", 1).is_onion());
  EXPECT_TRUE(ServerAddr("XYZ2ABCDEFGHIJ7K.ONION", 1).is_onion());
  EXPECT_FALSE(ServerAddr("onion", 1).is_onion());
  EXPECT_FALSE(ServerAddr("x.onion.example", 1).is_onion());
  EXPECT_FALSE(ServerAddr("xonion", 1).is_onion());
}

TEST(ServerAddr, CertificateFileNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"example.com", "example.com"},
      {"Electrum-1.example.com", "Electrum-1.example.com"},
      {"10.0.0.1", "10.0.0.1"},
      {"::1", "ipv6_00000000000000000000000000000001"},
      {"[2001:DB8::1]", "ipv6_20010db8000000000000000000000001"},
      {"2001:0db8:0000::0001", "ipv6_20010db8000000000000000000000001"},
      {"::ffff:1.2.3.4", "ipv6_00000000000000000000ffff01020304"},
  };
  for (const auto &[host, name] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(ServerAddr(host, 50002).certificate_file_name(), name);
  }
}

// Hosts come from servers' peer lists: nothing that could leave the certificate
// folder may even become a ServerAddr.
TEST(ServerAddr, PathLikeHostsCannotConstruct) {
  // The length-taking constructor keeps embedded NULs ("::1\0/x" has 6 bytes), so validation sees
  // the bytes a C-string view would hide.
  const std::vector<std::string> hosts = {
      "..", "..\\x", ".", "../x", "a/b", "/etc/passwd", "x/../y", "a\\b", "%2e%2e", "~", "a:b", "C:", "[../x]",
      "[::1]/x", "::1/128", "a\nb", std::string("::1\0/x", 6), std::string("1.2.3.4\0", 8)};
  for (const std::string &host : hosts) {
    SCOPED_TRACE(host);
    EXPECT_THROW(ServerAddr(host, 50002), ServerAddrError);
    // Inference must refuse these hosts too, since peer-list text reaches ServerAddr through it.
    EXPECT_FALSE(ServerAddr::from_str_with_inference(host + ":50002").has_value());
  }
}

}  // namespace
}  // namespace halvoren
