// The verified masternode list through the real program: a daemon on the local test
// network with simulated masternodes catches the list up chunk by chunk from its peers
// or from the index server, follows masternodes joining and leaving, refuses diffs that
// do not tie to the chain and recovers, reads the list back after a restart, and shows
// a faucet payment as locked before its block only when the lock's BLS signature is the
// responsible quorum's.
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "app/daemon_cli.h"
#include "support/free_port.h"

namespace halvoren {
namespace {

namespace fs = std::filesystem;

// Two chunks of 2016 blocks: the first diff stops at 2015.
constexpr int kBlocks = 2100;

class MasternodeListCommands : public DaemonCli {
 protected:
  MasternodeListCommands() : port_(testing::free_loopback_port()) {
    initial_blocks_ = kBlocks;
    regtest_args_ = {"--peers", "2", "--peer-port", std::to_string(port_), "--masternodes", "3"};
  }
  std::string peer(int i) const { return "127.0.0." + std::to_string(i + 1) + ":" + std::to_string(port_); }

  // A wallet with a funded-to-be address, loaded into the running daemon; its address.
  std::string load_new_wallet() {
    EXPECT_EQ(run({"-o", "create"}).exit_code, 0);
    const std::string address = line(run({"-o", "getunusedaddress"}));
    EXPECT_EQ(run({"load_wallet"}).out, "true\n");
    return address;
  }
  void start_logging_daemon(std::vector<std::string> options) {
    EXPECT_EQ(run({"-o", "setconfig", "log_to_file", "true"}).exit_code, 0);
    start_daemon(options);
  }
  // Everything the daemons of this test logged so far.
  std::string logs() const {
    std::string all;
    const fs::path folder = dir_.path() / "wallet" / "regtest" / "logs";
    if (!fs::exists(folder)) return all;
    for (const auto &entry : fs::directory_iterator(folder)) {
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      all += text.str();
    }
    return all;
  }
  // Whether one of `texts` was logged within `seconds`.
  bool logged_within(const std::vector<std::string> &texts, int seconds) const {
    for (int i = 0; i < seconds * 10; ++i) {
      const std::string all = logs();
      for (const std::string &text : texts)
        if (all.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  json::Value list_at(int protx_height, int seconds = 60) {
    return run_json_until({"getmnlist"}, [&](const json::Value &v) { return v.at("protx_height").as_int() == protx_height; },
                          seconds);
  }
  static std::set<std::string> registration_hashes(const json::Value &masternodes) {
    std::set<std::string> out;
    for (const json::Value &mn : masternodes.as_array()) out.insert(mn.at("proRegTxHash").as_string());
    return out;
  }
  bool locked(const std::string &txid) {
    const testing::RunResult r = run({"get_tx_status", txid});
    return r.exit_code == 0 && json::parse(r.out).find("blinklock_locked") != nullptr;
  }

  uint16_t port_;
};

TEST_F(MasternodeListCommands, PeersGiveTheListChunkByChunkAndLocksAreTrustedOnlyFromTheRightQuorum) {
  start_logging_daemon({"--zuno-peer", peer(0), "--zuno-peer", peer(1)});
  // Nothing is asked before a wallet was updated: with the headers already there, the
  // first diff is a whole chunk.
  ASSERT_EQ(connected_info(kBlocks).at("blockchain_height").as_int(), kBlocks);
  const std::string address = load_new_wallet();

  // Quorums and list follow eight blocks behind the tip, reached in two chunks.
  const json::Value list = list_at(kBlocks - 8);
  EXPECT_EQ(list.at("source").as_string(), "peers");
  EXPECT_EQ(list.at("llmq_height").as_int(), kBlocks);  // shown as the block they serve
  EXPECT_EQ(list.at("state").as_string(), "enabled");
  EXPECT_EQ(list.at("masternodes").as_int(), 3);
  EXPECT_EQ(list.at("valid_masternodes").as_int(), 3);
  EXPECT_EQ(list.at("quorums"), json::parse(R"({"LLMQ_400_60": 2, "LLMQ_50_60": 4})")) << json::dump(list);
  const std::string log = logs();
  const size_t first = log.find("diff (0, 2015) taken");
  const size_t second = log.find("diff (2015, 2092) taken");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);
  const json::Value network_list = servers_->control("masternodes");
  EXPECT_EQ(registration_hashes(run_json({"listmasternodes"})), registration_hashes(network_list));

  // One joins, one leaves, one is banned; the list follows once the chain is eight blocks
  // past them.
  const std::string joined = servers_->control("masternode_add").as_string();
  const std::string left = network_list.as_array()[0].at("proRegTxHash").as_string();
  const std::string banned = network_list.as_array()[1].at("proRegTxHash").as_string();
  servers_->control("masternode_remove", {left});
  servers_->control("masternode_ban", {banned});
  servers_->control("mine", {9});
  const json::Value followed = list_at(kBlocks + 1);
  EXPECT_EQ(followed.at("masternodes").as_int(), 3);
  EXPECT_EQ(followed.at("valid_masternodes").as_int(), 2);
  const std::set<std::string> now = registration_hashes(run_json({"listmasternodes"}));
  EXPECT_TRUE(now.contains(joined));
  EXPECT_FALSE(now.contains(left));
  EXPECT_EQ(now, registration_hashes(servers_->control("masternodes")));
  const std::set<std::string> valid = registration_hashes(run_json({"listmasternodes", "--valid_only"}));
  EXPECT_EQ(valid.size(), 2u);
  EXPECT_FALSE(valid.contains(banned));

  // A faucet payment is locked by the responsible quorum before any block holds it.
  const std::string paid = servers_->control("send", {address, "1.5"}).as_string();
  const json::Value history = run_json_until({"history"}, [&](const json::Value &v) {
    const json::Value *entry = history_entry(v, paid);
    return entry && !entry->at("islock").is_null();
  });
  const json::Value *entry = history_entry(history, paid);
  ASSERT_NE(entry, nullptr) << json::dump(history);
  EXPECT_FALSE(entry->at("islock").is_null()) << json::dump(*entry);
  EXPECT_EQ(entry->at("height").as_int(), 0);  // still unmined
  EXPECT_TRUE(locked(paid));

  // Peers whose locks are signed by a quorum that is not the responsible one, or badly:
  // the locks arrive and are kept, but the payment is not shown as locked.
  servers_->control("peer_fault", {0, "wrong_quorum_islock"});
  servers_->control("peer_fault", {1, "bad_islock"});
  EXPECT_EQ(line(run({"disconnectpeer", peer(0)})), "true");
  EXPECT_EQ(line(run({"disconnectpeer", peer(1)})), "true");
  run_json_until({"getzunopeers"}, [](const json::Value &v) { return v.as_array().size() == 2; });
  const int64_t kept_before = run_json({"getzunonet"}).at("recent_islocks").as_int();
  const std::string unlocked = servers_->control("send", {address, "0.5"}).as_string();
  const json::Value kept = run_json_until({"getzunonet"}, [&](const json::Value &v) {
    return v.at("recent_islocks").as_int() >= kept_before + 2;
  });
  EXPECT_GE(kept.at("recent_islocks").as_int(), kept_before + 2);
  const json::Value seen = run_json_until({"history"}, [&](const json::Value &v) { return history_entry(v, unlocked); });
  ASSERT_NE(history_entry(seen, unlocked), nullptr);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(locked(unlocked));
  EXPECT_TRUE(history_entry(run_json({"history"}), unlocked)->at("islock").is_null());

  // A peer sending a diff whose list does not match its coinbase, then one whose coinbase
  // is not tied to the header: refused; healed, the next diff is taken.
  servers_->control("peer_fault", {0, "mnlistdiff_wrong_root"});
  servers_->control("peer_fault", {1, "mnlistdiff_wrong_branch"});
  EXPECT_EQ(line(run({"disconnectpeer", peer(0)})), "true");
  EXPECT_EQ(line(run({"disconnectpeer", peer(1)})), "true");
  run_json_until({"getzunopeers"}, [](const json::Value &v) { return v.as_array().size() == 2; });
  servers_->control("mine", {1});
  EXPECT_TRUE(logged_within({"list merkle root differs", "check_cbtx_merkle_root"}, 30)) << logs();
  EXPECT_EQ(run_json({"getmnlist"}).at("protx_height").as_int(), kBlocks + 1);
  servers_->control("peer_fault", {0, "none"});
  servers_->control("peer_fault", {1, "none"});
  EXPECT_EQ(line(run({"disconnectpeer", peer(0)})), "true");
  EXPECT_EQ(line(run({"disconnectpeer", peer(1)})), "true");
  servers_->control("mine", {1});
  EXPECT_EQ(list_at(kBlocks + 3).at("protx_height").as_int(), kBlocks + 3);

  // A restart reads both heights back before anything is asked.
  EXPECT_EQ(run({"stop"}).exit_code, 0);
  for (int i = 0; i < 100 && fs::exists(lockfile()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  start_daemon({"--zuno-peer", peer(0), "--zuno-peer", peer(1)});
  const json::Value reread = run_json({"getmnlist"});
  EXPECT_EQ(reread.at("protx_height").as_int(), kBlocks + 3);
  EXPECT_EQ(reread.at("llmq_height").as_int(), kBlocks + 11);
  EXPECT_EQ(reread.at("masternodes").as_int(), 3);
  EXPECT_EQ(reread.at("valid_masternodes").as_int(), 2);
}

TEST_F(MasternodeListCommands, TheIndexServerGivesTheListWhenThePeerNetworkIsOff) {
  // The server's first answers do not tie to the chain; nothing of them is taken.
  servers_->control("fault", {0, "mn_wrong_list_root"});
  start_logging_daemon({"--no-zuno-net"});
  ASSERT_EQ(connected_info(kBlocks).at("blockchain_height").as_int(), kBlocks);
  load_new_wallet();
  EXPECT_TRUE(logged_within({"list merkle root differs from CbTx merkleRootMNList"}, 30)) << logs();
  json::Value list = run_json({"getmnlist"});
  EXPECT_EQ(list.at("source").as_string(), "index server");
  EXPECT_EQ(list.at("protx_height").as_int(), 0);
  EXPECT_EQ(list.at("masternodes").as_int(), 0);

  servers_->control("clear_faults", {0});
  servers_->control("fault", {0, "mn_wrong_branch"});
  servers_->control("mine", {1});
  EXPECT_TRUE(logged_within({"check_cbtx_merkle_root"}, 30)) << logs();
  EXPECT_EQ(run_json({"getmnlist"}).at("protx_height").as_int(), 0);

  // Healed: the list comes in two chunks up to the tip itself, with every masternode's
  // details (collateral) from protx.info.
  servers_->control("clear_faults", {0});
  servers_->control("mine", {1});
  list = list_at(kBlocks + 2);
  EXPECT_EQ(list.at("masternodes").as_int(), 3);
  EXPECT_EQ(list.at("llmq_height").as_int(), 0);  // quorums come only from peers
  const std::string log = logs();
  EXPECT_NE(log.find("diff (1, 2015) taken"), std::string::npos) << log;
  // The second chunk ends at the tip of its moment.
  EXPECT_NE(log.find("diff (2015, 210"), std::string::npos) << log;
  const json::Value detailed = run_json_until({"listmasternodes"}, [](const json::Value &v) {
    for (const json::Value &mn : v.as_array())
      if (mn.at("collateral").is_null()) return false;
    return true;
  });
  for (const json::Value &mn : detailed.as_array()) EXPECT_FALSE(mn.at("collateral").is_null()) << json::dump(mn);
  EXPECT_EQ(run_json_until({"getmnlist"}, [](const json::Value &v) { return v.at("protx_info") == json::Value("100%"); })
                .at("protx_info"),
            json::Value("100%"));

  // A reorganisation below the list: the answers no longer start at the list's block, and
  // after repeated ones the list is asked for from the start.
  servers_->control("reorg", {5});  // blocks from kBlocks - 2 on replaced, one more on top
  int tip = kBlocks + 3;
  const auto mismatches = [&]() {
    const std::string all = logs();
    size_t n = 0;
    for (size_t at = all.find("is not the list's block"); at != std::string::npos;
         at = all.find("is not the list's block", at + 1))
      ++n;
    return n;
  };
  for (int round = 0; round < 6 && run_json({"getmnlist"}).at("protx_height").as_int() != tip; ++round) {
    // Each block asks again: refused while the base does not fit, then from the start.
    const size_t refused = mismatches();
    servers_->control("mine", {1});
    ++tip;
    run_json_until({"getmnlist"}, [&](const json::Value &v) {
      return v.at("protx_height").as_int() == tip || mismatches() > refused;
    }, 10);
  }
  EXPECT_EQ(run_json({"getmnlist"}).at("protx_height").as_int(), tip);
  const std::string after = logs();
  EXPECT_NE(after.find("is not the list's block"), std::string::npos) << after;
  const size_t first_full = after.find("diff (1, 2015) taken");
  EXPECT_NE(after.find("diff (1, 2015) taken", first_full + 1), std::string::npos) << after;

  // A reset forgets everything and asks again from the start.
  EXPECT_EQ(line(run({"resetmnlist"})), "true");
  EXPECT_EQ(list_at(tip).at("masternodes").as_int(), 3);
}

}  // namespace
}  // namespace halvoren
