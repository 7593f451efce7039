// Masternode list: taking the first diff of a whole list (5,000 entries and 40 quorums
// from an empty list, checked against the coinbase and the header), as a wallet does
// at its first start, and writing and reading the list file it then keeps.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/mn_bench_data.h"
#include "core/foundations/hash.h"
#include "core/p2p/mn_list_diff.h"
#include "core/p2p/mn_list_files.h"
#include "core/p2p/mn_list_state.h"

namespace {

using namespace halvoren;

using bench::h32;

struct WholeList {
  MNListDiff diff;
  DiffContext context;
};

WholeList make_whole_list(int entries, int quorums) {
  constexpr int height = 1100000;
  MNListState target;
  ZunoMNListDiffMsg m;
  for (int i = 0; i < entries; ++i) {
    const ZunoSMLEntry e = bench::bench_sml_entry(i, true);
    target.protx_mns.insert_or_assign(e.proRegTxHash, MNListEntry{e, e.hash()});
    m.mnList.push_back(e);
  }
  for (int i = 0; i < quorums; ++i) {
    const ZunoQFCommitMsg q = bench::bench_quorum(i);
    target.quorums.insert_or_assign(QuorumKey{q.llmqType, q.quorumHash}, MNListQuorum{q, q.hash()});
    m.newQuorums.push_back(q);
  }
  const std::string payload =
      "0200" + int_to_hex(height, 4) + bh2u(target.list_merkle_root()) + bh2u(target.quorums_merkle_root());
  const std::string cbtx_hex = "03000500" "01" + std::string(64, '0') + "ffffffff" "0504" + int_to_hex(height, 4) +
                               "ffffffff" "01" "00e1f50500000000" "1976a914" + std::string(40, '3') +
                               "88ac" "00000000" "46" + payload;
  m.cbTx = Transaction(bfh(cbtx_hex));
  std::vector<Bytes> txids{hash_decode(*m.cbTx.txid())};
  for (int i = 0; i < 300; ++i) txids.push_back(h32("tx " + std::to_string(i)));
  std::vector<bool> match(txids.size(), false);
  match[0] = true;
  const PartialMerkleTree tree = PartialMerkleTree::build(txids, match);
  m.totalTransactions = tree.total();
  m.merkleHashes = tree.hashes();
  m.merkleFlags.assign((tree.bits().size() + 7) / 8, 0);
  for (size_t i = 0; i < tree.bits().size(); ++i)
    if (tree.bits()[i]) m.merkleFlags[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  m.baseBlockHash = h32("genesis");
  m.blockHash = h32("tip");

  WholeList out;
  out.diff = MNListDiff::from_msg(m);
  out.context.base = 0;
  out.context.height = height;
  out.context.local_height = height + 100;
  out.context.activation_height = 1028160;
  BlockHeader header;
  header.merkle_root = hash_encode(calc_merkle_root(txids));
  header.block_height = height;
  out.context.header = header;
  return out;
}

// Whole check and build of the next snapshot: every entry and commitment hashed, both
// roots, the coinbase branch.
void BM_MNListAcceptWholeList(benchmark::State &state) {
  const WholeList w = make_whole_list(static_cast<int>(state.range(0)), 40);
  const MNListState empty;
  for (auto _ : state) {
    DiffOutcome out = accept_mn_list_diff(empty, w.diff, w.context);
    if (out.state->protx_mns.size() != static_cast<size_t>(state.range(0))) state.SkipWithError("entries lost");
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_MNListAcceptWholeList)->Arg(5000)->Unit(benchmark::kMillisecond);

// The list file after such a diff: written (JSON, gzip, atomic rename) and read back
// (every entry re-parsed and re-hashed).
void BM_MNListFileRoundTrip(benchmark::State &state) {
  const WholeList w = make_whole_list(static_cast<int>(state.range(0)), 40);
  const MNListState list = *accept_mn_list_diff(MNListState{}, w.diff, w.context).state;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("mn_list_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path path = dir / RECENT_PROTX_LIST_FILE;
  for (auto _ : state) {
    write_mn_list_file(path, list);
    MNListState back = read_mn_list_file(path);
    if (back.protx_mns.size() != list.protx_mns.size()) state.SkipWithError("entries lost");
    benchmark::DoNotOptimize(back);
  }
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_MNListFileRoundTrip)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
