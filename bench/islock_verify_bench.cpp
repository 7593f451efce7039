// Instant locks: checking the BLS signature of one lock against its quorum's public key,
// as the wallet does for every lock of one of its payments.
#include <benchmark/benchmark.h>

#include <string>

#include "core/p2p/recent_islocks.h"
#include "regtest/chain.h"
#include "regtest/instant_locks.h"

namespace {

using namespace halvoren;

// A payment of two inputs, as the network would lock it.
regtest::ChainTxPtr two_input_payment() {
  const std::string input_a = std::string(64, '1') + "00000000" "00" "ffffffff";
  const std::string input_b = std::string(64, '2') + "01000000" "00" "ffffffff";
  return regtest::make_chain_tx(bfh("01000000" "02" + input_a + input_b + "01" "e803000000000000" "00" "00000000"));
}

void BM_VerifyInstantLock(benchmark::State &state) {
  const regtest::TestQuorum &quorum = regtest::regtest_quorum();
  const ZunoISLockMsg lock = regtest::make_islock(*two_input_payment(), quorum, quorum.secret_key);
  ZunoQFCommitMsg commit;
  commit.llmqType = quorum.llmq_type;
  commit.quorumHash = quorum.quorum_hash;
  commit.quorumPublicKey = quorum.public_key;
  const Bytes request_id = lock.calc_request_id();
  if (!verify_islock(lock, commit, request_id)) state.SkipWithError("the lock does not verify");
  for (auto _ : state) benchmark::DoNotOptimize(verify_islock(lock, commit, request_id));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyInstantLock)->Unit(benchmark::kMillisecond);

}  // namespace
