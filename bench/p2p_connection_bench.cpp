// One peer connection over loopback: a node that completes the handshake and then
// announces instant locks as fast as it can, each "inv" read, checked, decoded and
// handed to the owner. The connection's pause between messages (it keeps a busy peer
// from flooding the loop) is set to zero here, so what is measured is the code's own
// cost per message.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/foundations/hash.h"
#include "core/p2p/p2p_frame.h"
#include "core/p2p/zuno_peer.h"
#include "core/foundations/coroutine_frames.h"

namespace {

using namespace halvoren;
namespace asio = boost::asio;

constexpr int kMessages = 20000;

struct CountingOwner : ZunoPeerOwner {
  int invs = 0;
  std::shared_ptr<ZunoPeer> peer;
  void peer_ready(ZunoPeer &) override {}
  void connection_down(ZunoPeer &, const std::string &) override {}
  void add_traffic(uint64_t, uint64_t) override {}
  void found_peers(const std::vector<std::string> &) override {}
  bool note_islock_inv(const Bytes &) override {
    if (++invs == kMessages) peer->close();
    return false;  // seen before: no getdata goes back
  }
  void on_islock(ZunoPeer &, const ZunoISLockMsg &) override {}
  SporkCheckContext spork_context() override { return {}; }
  void on_spork(ZunoPeer &, const ZunoSporkMsg &) override {}
  void on_dsq(ZunoPeer &, const ZunoDsqMsg &) override {}
  void on_mixing_msg(ZunoPeer &, const ZunoCmd &) override {}
};

// Everything the node says, framed in one buffer: its version, verack, then the
// announcements.
Bytes node_stream() {
  Bytes out;
  auto append = [&](std::string_view cmd, const Bytes &payload) {
    const Bytes frame = frame_message(TESTNET_START_STR, cmd, payload);
    out.insert(out.end(), frame.begin(), frame.end());
  };
  ZunoVersionMsg version;
  version.version = ZUNO_PROTO_VERSION;
  version.user_agent = "/bench node/";
  version.start_height = 1000;
  append("version", version.serialize());
  append("verack", {});
  for (int i = 0; i < kMessages; ++i) {
    ZunoInvMsg inv;
    ZunoInventory item;
    item.type = 30;  // MSG_ISLOCK
    item.hash = sha256(std::to_string(i));
    inv.inventory.push_back(item);
    append("inv", inv.serialize());
  }
  return out;
}

asio::awaitable<void> serve(asio::ip::tcp::acceptor &acceptor, const Bytes &stream) {
  asio::ip::tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(stream), asio::use_awaitable);
  // Keep reading what the wallet says until it hangs up.
  char sink[4096];
  try {
    while (true) co_await socket.async_read_some(asio::buffer(sink), asio::use_awaitable);
  } catch (const boost::system::system_error &) {
  }
}

void BM_PeerConnectionMessages(benchmark::State &state) {
  const Bytes stream = node_stream();
  for (auto _ : state) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string peer_text = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    asio::co_spawn(io, serve(acceptor, stream), asio::detached);
    CountingOwner owner;
    ZunoPeerOptions options;
    options.message_pause = std::chrono::milliseconds(0);
    owner.peer = ZunoPeer::create(io.get_executor(), peer_text, owner, options);
    asio::co_spawn(io, owner.peer->run(), asio::detached);
    io.run();
    if (owner.invs != kMessages) state.SkipWithError("not every message arrived");
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_PeerConnectionMessages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
