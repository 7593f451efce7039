// An offline command on a large wallet: start, open and decode a wallet that holds
// 10,000 transactions, answer getbalance, exit. The wallet is built once, in-process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/foundations/address.h"
#include "core/foundations/bytes.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/ecc.h"
#include "core/foundations/hash.h"
#include "core/transactions/transaction.h"
#include "core/wallet/wallet.h"

extern char **environ;

namespace {

using namespace halvoren;

class NoConfig final : public WalletConfigView {
 public:
  std::optional<json::Value> get(std::string_view) const override { return std::nullopt; }
};

// A signed payment of `value` to `address` from a coin of a key outside the wallet.
std::shared_ptr<const Transaction> payment(const std::string &address, int64_t value, int n) {
  static const Bytes secret = sha256(std::string("wallet bench payer"));
  static const Bytes pub = ECPrivkey(secret).get_public_key_bytes(true);
  PartialTxInput in(TxOutpoint(sha256("bench coin " + std::to_string(n)), 0));
  in.script_type = "p2pkh";
  in.num_sig = 1;
  in.pubkeys = {pub};
  in.trusted_value = value + 1000;
  in.trusted_address = public_key_to_p2pkh(pub);
  PartialTransaction tx =
      PartialTransaction::from_io({in}, {PartialTxOutput::from_address_and_value(address, value)}, 0);
  tx.sign({{bh2u(pub), {secret, true}}});
  return tx_from_any(tx.serialize());
}

struct BigWallet {
  std::filesystem::path dir;
  std::filesystem::path path;
  BigWallet(int transactions) {
    char templ[] = "/tmp/halvoren-wallet-bench-XXXXXX";
    dir = mkdtemp(templ);
    path = dir / "big_wallet";
    set_mainnet();
    CreatedWallet created = create_new_wallet(path, std::make_shared<NoConfig>());
    Abstract_Wallet &wallet = *created.wallet;
    std::vector<std::string> receiving = wallet.get_receiving_addresses();
    for (int i = 0; i < transactions; ++i)
      wallet.add_transaction(payment(receiving[static_cast<size_t>(i) % receiving.size()], 1000 + i, i));
    wallet.save_db();
    stored = wallet.db().list_transactions().size();
  }
  size_t stored = 0;
  ~BigWallet() { std::filesystem::remove_all(dir); }
};

// Runs the program with its output thrown away and waits for it; its exit status, or
// -1 when it could not be started or did not exit.
int run_quietly(const std::vector<std::string> &args, const std::string &datadir) {
  std::string program = std::string(HALVOREN_BINARY_DIR) + "/halvoren-zuno";
  std::vector<std::string> copy = args;
  std::vector<char *> argv{program.data()};
  for (auto &a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = {"ZUNO_HALVORENDIR=" + datadir};
  for (char **e = environ; *e; ++e)
    if (std::string(*e).rfind("ZUNO_HALVORENDIR=", 0) != 0) env_store.emplace_back(*e);
  std::vector<char *> envp;
  for (auto &e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  pid_t pid = 0;
  int status = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0 ||
      waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    status = -1;
  else
    status = WEXITSTATUS(status);
  posix_spawn_file_actions_destroy(&actions);
  return status;
}

void BM_GetbalanceOnWallet(benchmark::State &state) {
  static BigWallet wallet(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (run_quietly({"-o", "getbalance", "-w", wallet.path.string()}, wallet.dir.string()) != 0) {
      state.SkipWithError("getbalance failed");
      break;
    }
  }
  state.counters["transactions"] = static_cast<double>(wallet.stored);
}
BENCHMARK(BM_GetbalanceOnWallet)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same command sent to a running daemon that holds the wallet already: start, ask
// over JSON-RPC, print, exit.
void BM_GetbalanceThroughDaemon(benchmark::State &state) {
  static BigWallet wallet(static_cast<int>(state.range(0)));
  const std::string w = wallet.path.string(), dir = wallet.dir.string();
  if (run_quietly({"daemon", "-d", "--offline"}, dir) != 0 || run_quietly({"load_wallet", "-w", w}, dir) != 0) {
    state.SkipWithError("the daemon did not start");
    return;
  }
  for (auto _ : state) {
    if (run_quietly({"getbalance", "-w", w}, dir) != 0) {
      state.SkipWithError("getbalance failed");
      break;
    }
  }
  run_quietly({"stop"}, dir);
  state.counters["transactions"] = static_cast<double>(wallet.stored);
}
BENCHMARK(BM_GetbalanceThroughDaemon)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
