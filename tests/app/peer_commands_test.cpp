// The peer network through the real program: a daemon with static peers on the local
// test network's simulated full nodes, its state, peers, sporks and ban list on the
// command line, and a ban kept from an earlier run lifted.
#include <chrono>
#include <thread>

#include "app/daemon_cli.h"
#include "core/foundations/atomic_file.h"
#include "core/foundations/gzip.h"
#include "support/free_port.h"

namespace halvoren {
namespace {

class PeerCommands : public DaemonCli {
 protected:
  PeerCommands() : port_(testing::free_loopback_port()) {
    regtest_args_ = {"--peers", "3", "--peer-port", std::to_string(port_)};
  }
  std::string peer(int i) const { return "127.0.0." + std::to_string(i + 1) + ":" + std::to_string(port_); }
  uint16_t port_;
};

TEST_F(PeerCommands, PeersSporksAndTheBanListOnTheCommandLine) {
  // A ban from an earlier run, as the daemon left it.
  const std::filesystem::path banlist = dir_.path() / "wallet" / "regtest" / "zuno_net" / "banlist.gz";
  std::filesystem::create_directories(banlist.parent_path());
  write_file_atomically(banlist, gzip_compress(R"({"10.9.9.9:19999": {"at": 1700000000, "msg": "ban from gui",
                                                   "till": null, "ua": "/Zuno Core:0.16/"}})"));

  start_daemon({"--zuno-peer", peer(0), "--zuno-peer", peer(1)});
  const json::Value peers = run_json_until({"getzunopeers"}, [](const json::Value &v) { return v.as_array().size() == 2; });
  ASSERT_EQ(peers.as_array().size(), 2u) << json::dump(peers);
  for (const json::Value &p : peers.as_array()) {
    EXPECT_TRUE(p.at("peer").as_string() == peer(0) || p.at("peer").as_string() == peer(1)) << json::dump(p);
    EXPECT_FALSE(p.at("user_agent").as_string().empty());
    EXPECT_EQ(p.at("height").as_int(), 110);
  }
  const json::Value net = run_json({"getzunonet"});
  EXPECT_EQ(net.at("enabled"), json::Value(true));
  EXPECT_EQ(net.at("use_static_peers"), json::Value(true));
  EXPECT_EQ(json::dump(net.at("static_peers")), json::dump(json::Array{peer(0), peer(1)}));

  // Both peers are asked for their sporks; the received values replace the defaults.
  const json::Value sporks = run_json_until({"getsporks"}, [](const json::Value &v) {
    return v.at("10001").at("default") == json::Value(false);
  });
  EXPECT_EQ(sporks.at("10001").at("name").as_string(), "SPORK_2_BLINKLOCK_ENABLED");
  EXPECT_EQ(sporks.at("10001").at("active"), json::Value(true));
  EXPECT_EQ(sporks.at("10005").at("active"), json::Value(false));  // SPORK_6_NEW_SIGS not yet

  const json::Value bans = run_json({"getbanlist"});
  EXPECT_EQ(bans.at("10.9.9.9:19999").at("msg").as_string(), "ban from gui");
  EXPECT_EQ(line(run({"unbanpeer", "10.9.9.9:19999"})), "true");
  EXPECT_EQ(json::dump(run_json({"getbanlist"})), "{}");
  const testing::RunResult again = run({"unbanpeer", "10.9.9.9:19999"});
  EXPECT_NE(again.exit_code, 0);
  EXPECT_NE((again.out + again.err).find("peer not banned: 10.9.9.9:19999"), std::string::npos) << again.out << again.err;
  const std::optional<std::string> file = read_gzip_file(banlist, 1 << 20);
  ASSERT_TRUE(file);
  EXPECT_EQ(json::parse(*file), json::Value(json::Object{}));

  // A static peer that is dropped comes back.
  EXPECT_EQ(line(run({"disconnectpeer", peer(0)})), "true");
  const json::Value back = run_json_until({"getzunopeers"}, [&](const json::Value &v) {
    return v.as_array().size() == 2;
  });
  EXPECT_EQ(back.as_array().size(), 2u);
  const testing::RunResult unknown = run({"disconnectpeer", "127.0.0.9:1"});
  EXPECT_NE(unknown.exit_code, 0);
}

}  // namespace
}  // namespace halvoren
