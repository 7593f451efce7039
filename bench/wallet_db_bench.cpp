// Opening and saving a wallet file with many transactions, plain and encrypted: what a
// user waits for when a large wallet starts and at every save. Each transaction pays two
// addresses of the wallet (one receiving, one change) and brings the bookkeeping a synced
// wallet keeps for it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/foundations/address.h"
#include "core/foundations/hash.h"
#include "core/transactions/transaction.h"
#include "core/wallet/wallet_db.h"
#include "core/wallet/wallet_storage.h"

namespace {

using namespace halvoren;
namespace fs = std::filesystem;

constexpr const char *kPassword = "bench password";

std::string address(const char *chain, int i) { return hash160_to_p2pkh(hash_160(chain + std::to_string(i))); }

// The text of a synced wallet with `n` transactions, each spending the previous one.
std::string wallet_text(int n) {
  json::Array receiving, change;
  json::Object txs, txi, txo, spent, prevouts, history, verified, fees;
  Bytes prev(32, 0x11);
  std::string prev_txid;
  for (int i = 0; i < n; ++i) {
    const std::string to = address("r", i), back = address("c", i);
    receiving.push_back(to);
    change.push_back(back);
    Transaction tx;
    tx.set_inputs({TxInput(TxOutpoint(prev, 1), Bytes(107, 0x51))});
    tx.set_outputs({TxOutput::from_address_and_value(to, 100000 + i), TxOutput::from_address_and_value(back, 900000)});
    const std::string txid = *tx.txid();
    txs.set(txid, tx.serialize());
    txo.set(txid, json::Object{{to, json::Object{{"0", json::Array{100000 + i, false}}}},
                               {back, json::Object{{"1", json::Array{900000, false}}}}});
    if (!prev_txid.empty()) {
      txi.set(txid, json::Object{{address("c", i - 1), json::Object{{prev_txid + ":1", 900000}}}});
      spent.set(prev_txid, json::Object{{"1", txid}});
    }
    prevouts.set(address_to_scripthash(to), json::Array{json::Array{txid + ":0", 100000 + i}});
    prevouts.set(address_to_scripthash(back), json::Array{json::Array{txid + ":1", 900000}});
    history.set(to, json::Array{json::Array{txid, 100000 + i}});
    history.set(back, json::Array{json::Array{txid, 100000 + i}, json::Array{txid, 100001 + i}});
    verified.set(txid, json::Array{100000 + i, 1600000000 + i, 1, bh2u(sha256d(txid))});
    fees.set(txid, json::Array{226, true, 1});
    prev = bfh(txid);
    prev_txid = txid;
  }
  json::Object doc{{"seed_version", 33},
                   {"wallet_type", "standard"},
                   {"keystore", json::Object{{"type", "bip32"}, {"xpub", "xpub-of-the-bench"}}},
                   {"addresses", json::Object{{"receiving", std::move(receiving)}, {"change", std::move(change)}}},
                   {"transactions", std::move(txs)},
                   {"txi", std::move(txi)},
                   {"txo", std::move(txo)},
                   {"spent_outpoints", std::move(spent)},
                   {"prevouts_by_scripthash", std::move(prevouts)},
                   {"addr_history", std::move(history)},
                   {"verified_tx3", std::move(verified)},
                   {"tx_fees", std::move(fees)}};
  return json::dump(json::Value(std::move(doc)));
}

// A folder holding the wallet file, removed at the end.
class WalletFile {
 public:
  WalletFile(int n, bool encrypted) : encrypted_(encrypted) {
    char templ[] = "/tmp/halvoren-bench-XXXXXX";
    dir_ = mkdtemp(templ);
    static std::map<int, std::string> texts;  // generating is slower than what is measured
    auto it = texts.find(n);
    if (it == texts.end()) it = texts.emplace(n, wallet_text(n)).first;
    WalletStorage storage(path());
    if (encrypted) storage.set_password(kPassword, StorageEncryptionVersion::USER_PASSWORD);
    WalletDB db(it->second, false);
    db.set_modified(true);
    db.write(storage);
  }
  ~WalletFile() { fs::remove_all(dir_); }

  fs::path path() const { return dir_ / "wallet"; }
  std::unique_ptr<WalletStorage> open() const {
    auto storage = std::make_unique<WalletStorage>(path());
    if (encrypted_) storage->decrypt(kPassword);
    return storage;
  }

 private:
  fs::path dir_;
  bool encrypted_;
};

// Reading, decrypting, parsing and checking the document, and indexing its addresses.
void BM_WalletDBLoad(benchmark::State &state) {
  const WalletFile file(static_cast<int>(state.range(0)), state.range(1) != 0);
  const int64_t bytes = static_cast<int64_t>(fs::file_size(file.path()));
  for (auto _ : state) {
    auto storage = file.open();
    WalletDB db(storage->read(), false);
    db.load_addresses("standard");
    benchmark::DoNotOptimize(db.num_receiving_addresses());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

// Writing the whole document: text, encryption, and the atomic replacement of the file.
void BM_WalletDBSave(benchmark::State &state) {
  const WalletFile file(static_cast<int>(state.range(0)), state.range(1) != 0);
  auto storage = file.open();
  WalletDB db(storage->read(), false);
  db.load_addresses("standard");
  for (auto _ : state) {
    db.set_modified(true);
    db.write(*storage);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(file.path())));
}

void sizes(benchmark::internal::Benchmark *b) {
  b->ArgNames({"txs", "encrypted"})->Unit(benchmark::kMillisecond);
  for (int encrypted : {0, 1}) {
    for (int n : {1000, 10000, 50000}) b->Args({n, encrypted});
  }
}
BENCHMARK(BM_WalletDBLoad)->Apply(sizes);
BENCHMARK(BM_WalletDBSave)->Apply(sizes);

}  // namespace
