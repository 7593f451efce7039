// Peer message codec: frames cut out of a byte stream and decoded, for the traffic a
// wallet's peer sees (instant locks, inventory, pings) and for the large first
// masternode-list diff.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/mn_bench_data.h"
#include "core/foundations/hash.h"
#include "core/p2p/p2p_cmd.h"
#include "core/p2p/p2p_frame.h"

namespace {

using namespace halvoren;

using bench::h32;

Transaction coinbase() {
  std::string hex = "03000500" "01" + std::string(64, '0') + "ffffffff" "0302e803" "ffffffff"
                    "01" "00e1f50500000000" "1976a914" + std::string(40, '3') + "88ac" "00000000"
                    "46" "0200" "e8030000" + std::string(128, '4');
  return Transaction(bfh(hex));
}

ZunoMNListDiffMsg make_diff(int entries, int quorums) {
  ZunoMNListDiffMsg d;
  d.baseBlockHash = h32("base");
  d.blockHash = h32("tip");
  d.totalTransactions = 12;
  for (int i = 0; i < 4; ++i) d.merkleHashes.push_back(h32("merkle " + std::to_string(i)));
  d.merkleFlags = {0x1d};
  d.cbTx = coinbase();
  for (int i = 0; i < 20; ++i) d.deletedMNs.push_back(h32("gone " + std::to_string(i)));
  for (int i = 0; i < entries; ++i) {
    d.mnList.push_back(bench::bench_sml_entry(i, false));
  }
  for (int i = 0; i < quorums; ++i) {
    d.newQuorums.push_back(bench::bench_quorum(i));
  }
  return d;
}

Bytes make_islock(int i) {
  ZunoISLockMsg l;
  for (int k = 0; k < 2; ++k) l.inputs.push_back(TxOutPoint{h32("spent " + std::to_string(i * 2 + k)), k});
  l.txid = h32("locked " + std::to_string(i));
  return l.serialize();
}

Bytes make_inv(int i) {
  ZunoInvMsg inv;
  for (int k = 0; k < 8; ++k)
    inv.inventory.push_back({static_cast<uint32_t>(k % 2 ? ZunoType::MSG_ISLOCK : ZunoType::MSG_TX),
                             h32("inv " + std::to_string(i * 8 + k))});
  return inv.serialize();
}

// One stream: a diff of `entries` masternodes, then 200 islocks, 200 invs and 20 pings.
Bytes traffic(int entries, size_t &frames) {
  Bytes stream;
  auto add = [&](const char *cmd, const Bytes &payload) {
    append(stream, frame_message(MAINNET_START_STR, cmd, payload));
    ++frames;
  };
  add("mnlistdiff", make_diff(entries, 24).serialize());
  for (int i = 0; i < 200; ++i) {
    add("islock", make_islock(i));
    add("inv", make_inv(i));
    if (i % 10 == 0) add("ping", ZunoPingMsg{static_cast<uint64_t>(i)}.serialize());
  }
  return stream;
}

// Frames per second over a realistic mix: read in 64 KiB pieces, checksummed, decoded.
void BM_P2PFrameMix(benchmark::State &state) {
  size_t frames = 0;
  Bytes stream = traffic(static_cast<int>(state.range(0)), frames);
  for (auto _ : state) {
    ZunoFrameReader reader(MAINNET_START_STR);
    size_t decoded = 0;
    for (size_t at = 0; at < stream.size(); at += 65536) {
      reader.feed(stream.data() + at, std::min<size_t>(65536, stream.size() - at));
      while (auto f = reader.next()) {
        if (!f->checksum_ok) state.SkipWithError("checksum");
        ZunoCmd cmd(f->cmd, f->payload);
        benchmark::DoNotOptimize(cmd);
        ++decoded;
      }
    }
    if (decoded != frames) state.SkipWithError("lost frames");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_P2PFrameMix)->Arg(50)->Arg(3000)->Unit(benchmark::kMillisecond);

// Small frames only: the steady traffic of a connected peer.
void BM_P2PSmallFrames(benchmark::State &state) {
  Bytes stream;
  size_t frames = 0;
  for (int i = 0; i < 1000; ++i) {
    append(stream, frame_message(MAINNET_START_STR, "islock", make_islock(i)));
    append(stream, frame_message(MAINNET_START_STR, "inv", make_inv(i)));
    append(stream, frame_message(MAINNET_START_STR, "ping", ZunoPingMsg{static_cast<uint64_t>(i)}.serialize()));
    frames += 3;
  }
  for (auto _ : state) {
    ZunoFrameReader reader(MAINNET_START_STR);
    reader.feed(stream);
    while (auto f = reader.next()) benchmark::DoNotOptimize(ZunoCmd(f->cmd, f->payload));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
}
BENCHMARK(BM_P2PSmallFrames)->Unit(benchmark::kMillisecond);

}  // namespace
