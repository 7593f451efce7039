// Which servers the network opens sessions to.
#include <gtest/gtest.h>

#include "core/network/retry_manager.h"
#include "core/network/server_choice.h"

namespace halvoren {
namespace {

// Each case gives the candidate's bucket, whether it is the main server, and the buckets of
// sessions already open. A bucket already in use is refused unless the candidate is the main
// server, and an empty bucket is never refused. An onion candidate passes beside five onions but
// not beside six.
TEST(BucketRule, KeepsSessionsSpreadOverNetworks) {
  const std::vector<std::string> five_onions(5, "onion"), six_onions(6, "onion");
  struct Case {
    const char *name;
    std::string bucket;
    bool is_main;
    std::vector<std::string> others;
    bool passes;
  } cases[] = {
      {"alone in its /16", "10.1.0.0/16", false, {"10.2.0.0/16", ""}, true},
      {"second in a /16", "10.1.0.0/16", false, {"10.1.0.0/16"}, false},
      {"second in a /16 but the main server", "10.1.0.0/16", true, {"10.1.0.0/16"}, true},
      {"loopback or unknown address", "", false, {"", ""}, true},
      {"onion beside five onions", "onion", false, five_onions, true},
      {"onion beside six onions", "onion", false, six_onions, false},
      {"second in an IPv6 /48", "2001:db8:1::/48", false, {"2001:db8:1::/48"}, false},
  };
  // Streaming the case name makes a failing row identifiable in the output.
  for (const Case &c : cases) EXPECT_EQ(passes_bucket_rule(c.bucket, c.is_main, c.others), c.passes) << c.name;
}

// next() asks next_server_to_try for SSL ("s") servers only, with servers_ as the known servers
// and the retry manager's verdict as the retry rule; tests steer it through now_, servers_ and the
// two lists they pass.
class NextServer : public ::testing::Test {
 protected:
  ServerAddr s(const std::string &host, const std::string &protocol = "s") { return ServerAddr(host, 50002, protocol); }
  std::optional<ServerAddr> next(const std::vector<ServerAddr> &recent, const std::set<ServerAddr> &connected) {
    const auto can_retry = [this](const ServerAddr &a) { return retry_.can_retry(a, 15, 600); };
    return next_server_to_try(recent, servers_, connected, {"s"}, can_retry, random_);
  }

  double now_ = 1000;
  // The manager reads its clock from now_, so assigning now_ moves time; its second callback
  // always returns 0.
  NetworkRetryManager<ServerAddr> retry_{[this]() { return now_; }, []() { return 0.0; }};
  // A fixed seed keeps the random picks the same on every run.
  std::mt19937_64 random_{7};
  ServerMap servers_;
};

TEST_F(NextServer, RecentServersComeFirstUntilFourAreConnected) {
  servers_["other.example"].set_port("s", "50002");
  const std::vector<ServerAddr> recent{s("a.example"), s("b.example", "t"), s("c.example"), s("d.example"),
                                       s("e.example"), s("f.example")};
  EXPECT_EQ(next(recent, {}), s("a.example"));
  EXPECT_EQ(next(recent, {s("a.example")}), s("c.example"));  // plain TCP is never chosen
  // Four recent servers connected: the others get their chance.
  EXPECT_EQ(next(recent, {s("a.example"), s("c.example"), s("d.example"), s("e.example")}), s("other.example"));
  // f.example is still unconnected, yet nothing is offered. Once four recent servers are connected
  // the recent list is passed over, and the one known server is connected too.
  EXPECT_EQ(next(recent, {s("a.example"), s("c.example"), s("d.example"), s("e.example"), s("other.example")}),
            std::nullopt);
}

TEST_F(NextServer, AServerThatFailedTwiceWaitsAMinute) {
  const std::vector<ServerAddr> recent{s("a.example")};
  // Both failures are recorded at time 1000, so the times below are measured from there: still
  // refused at 59 s, allowed at 61 s.
  retry_.attempt(s("a.example"));
  retry_.attempt(s("a.example"));
  for (double later : {1.0, 30.0, 59.0}) {
    now_ = 1000 + later;
    EXPECT_EQ(next(recent, {}), std::nullopt) << later;
  }
  now_ = 1061;
  EXPECT_EQ(next(recent, {}), s("a.example"));
  // A success starts the count again: 15 s.
  retry_.success(s("a.example"));
  // 1075 is 14 s after the success at 1061, inside the 15 s wait; 1077 is 16 s after, past it.
  now_ = 1075;
  EXPECT_EQ(next(recent, {}), std::nullopt);
  now_ = 1077;
  EXPECT_EQ(next(recent, {}), s("a.example"));
}

TEST_F(NextServer, PicksAtRandomAmongTheKnownServers) {
  for (const char *host : {"a.example", "b.example", "c.example", "d.example"}) servers_[host].set_port("s", "50002");
  servers_["plain.example"].set_port("t", "50001");
  std::set<std::string> seen;
  // Dereferencing without a check relies on every draw finding a server. With seed 7, 64 draws
  // reach all four SSL servers and never plain.example, which offers only "t".
  for (int i = 0; i < 64; ++i) seen.insert(next({}, {})->host());
  EXPECT_EQ(seen, (std::set<std::string>{"a.example", "b.example", "c.example", "d.example"}));
}

}  // namespace
}  // namespace halvoren
