// What a test's peer connection hands upwards, recorded; and a coroutine's wait for a
// condition. For tests that drive a ZunoPeer on their own loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/network/async_sleep.h"
#include "core/p2p/p2p_locks.h"
#include "core/p2p/p2p_sporks.h"
#include "core/p2p/zuno_peer.h"

namespace halvoren::testing {

// Peer options for tests against the local network's peers: short waits, no pings.
inline ZunoPeerOptions quick_peer_options() {
  using namespace std::chrono_literals;
  ZunoPeerOptions o;
  o.timeout = 5s;
  o.monitor_interval = 50ms;
  o.ping_interval = 300s;
  o.message_pause = 1ms;
  return o;
}

// Whether `peer` became ready (handshake done) within `limit`.
inline boost::asio::awaitable<bool> ready_within(std::shared_ptr<ZunoPeer> peer,
                                                 std::chrono::steady_clock::duration limit) {
  co_return co_await peer->wait_ready(limit);
}

// Sporks are checked against `spork_address` (none: every spork is refused).
struct RecordingPeerOwner : ZunoPeerOwner {
  std::string spork_address;
  std::set<Bytes> islock_invs;  // as the peer network remembers them
  int ready = 0;
  int downs = 0;
  std::string reason;
  std::vector<std::string> found;
  std::vector<ZunoSporkMsg> sporks;
  std::vector<ZunoISLockMsg> islocks;
  uint64_t read_total = 0;
  uint64_t write_total = 0;

  void peer_ready(ZunoPeer &) override { ++ready; }
  void connection_down(ZunoPeer &, const std::string &r) override {
    ++downs;
    reason = r;
  }
  void add_traffic(uint64_t r, uint64_t w) override {
    read_total += r;
    write_total += w;
  }
  void found_peers(const std::vector<std::string> &peers) override {
    found.insert(found.end(), peers.begin(), peers.end());
  }
  bool note_islock_inv(const Bytes &hash) override { return islock_invs.insert(hash).second; }
  void on_islock(ZunoPeer &, const ZunoISLockMsg &islock) override { islocks.push_back(islock); }
  SporkCheckContext spork_context() override { return {spork_address, false}; }
  void on_spork(ZunoPeer &, const ZunoSporkMsg &spork) override { sporks.push_back(spork); }
  void on_dsq(ZunoPeer &, const ZunoDsqMsg &) override {}
  void on_mixing_msg(ZunoPeer &, const ZunoCmd &) override {}
};

// Polls `cond` every 20 ms on the coroutine's loop for at most `limit`.
template <class Cond>
boost::asio::awaitable<bool> eventually_on_loop(Cond cond, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await sleep_for(std::chrono::milliseconds(20));
  }
  co_return true;
}

}  // namespace halvoren::testing
