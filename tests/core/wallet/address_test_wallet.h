// Test doubles for the address history: a wallet with a fixed address set, a network
// view whose height, headers, recent instant locks, transactions and unspent lists the
// test sets, an event recorder, and builders of real transactions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/transactions/transaction.h"
#include "core/wallet/address_synchronizer.h"
#include "core/wallet/wallet_db.h"

namespace halvoren::testing {

// A P2PKH address derived from `i`; distinct for distinct i.
std::string test_address(int i);

// Outpoint of a coin: (txid, output index).
struct Coin {
  std::string txid;
  uint32_t n = 0;
};
using Payments = std::vector<std::pair<std::string, int64_t>>;  // (address, value)

// A complete transaction spending `inputs` and paying `outputs`.
std::shared_ptr<const Transaction> make_tx(const std::vector<Coin> &inputs, const Payments &outputs);
// A transaction funded by a coin no wallet knows (distinct per tag).
std::shared_ptr<const Transaction> make_funding_tx(const Payments &outputs, int tag);
// A coinbase transaction (distinct per tag).
std::shared_ptr<const Transaction> make_coinbase_tx(const Payments &outputs, int tag);
std::string txid_of(const std::shared_ptr<const Transaction> &tx);

class TestWallet : public AddressSynchronizer {
 public:
  TestWallet(std::shared_ptr<WalletDB> db, std::vector<std::string> addresses);
  bool is_mine(const std::string &address) const override { return mine_.contains(address); }
  std::vector<std::string> get_addresses() const override { return {mine_.begin(), mine_.end()}; }
  int saves = 0;

 protected:
  void save_db() override { ++saves; }

 private:
  std::set<std::string> mine_;
};

class FakeNetwork : public WalletNetworkView {
 public:
  std::optional<int> height;
  std::map<int, std::string> headers;
  std::set<std::string> recent_islocks;
  std::vector<std::string> removed_proofs;
  std::vector<std::string> subscribed;
  // What the server holds: raw transactions by txid, unspent lists by script hash.
  std::map<std::string, std::string> transactions;
  std::map<std::string, std::vector<ServerUnspent>> unspent;
  std::vector<std::string> listunspent_asked;  // script hashes, in the order asked

  void start_wallet_jobs(AddressSynchronizer &) override {}
  void stop_wallet_jobs() override {}
  std::optional<std::string> header_hash_at(int h) const override;
  std::optional<int> get_local_height() const override { return height; }
  std::pair<int64_t, int64_t> history_sync_state() const override { return {0, 0}; }
  void subscribe_address(const std::string &address) override { subscribed.push_back(address); }
  void remove_spv_proof_for_tx(const std::string &txid) override { removed_proofs.push_back(txid); }
  bool verify_on_recent_islocks(const std::string &txid) override { return recent_islocks.contains(txid); }
  std::optional<int64_t> fee_to_depth(double) const override { return std::nullopt; }
  // An unknown txid gets an empty answer.
  std::string get_transaction(const std::string &txid, std::chrono::milliseconds) override;
  std::vector<ServerUnspent> listunspent_for_scripthash(const std::string &scripthash,
                                                        std::chrono::milliseconds) override;
};

class RecordingSink : public WalletEventSink {
 public:
  std::vector<std::string> new_transactions, verified, verified_islocks;
  void on_new_transaction(AddressSynchronizer &, const std::shared_ptr<const Transaction> &tx) override {
    new_transactions.push_back(*tx->txid());
  }
  void on_verified(AddressSynchronizer &, const std::string &txid, const TxMinedInfo &) override {
    verified.push_back(txid);
  }
  void on_verified_islock(AddressSynchronizer &, const std::string &txid) override {
    verified_islocks.push_back(txid);
  }
};

// Mined info at a height with a header hash derived from the height.
TxMinedInfo mined_at(int height, int64_t txpos = 0);
std::string header_hash_for(int height);

// A fresh document, a wallet over addresses 0..n-1, a network at `height`, an event recorder.
struct WalletSetup {
  explicit WalletSetup(int num_addresses = 8, int height = 1000);
  std::shared_ptr<WalletDB> db;
  std::vector<std::string> addresses;
  std::shared_ptr<FakeNetwork> network;
  std::shared_ptr<RecordingSink> sink;
  std::unique_ptr<TestWallet> wallet;

  // Adds a tx the way the synchronizer does: at `height` (TX_HEIGHT_LOCAL: not reported).
  bool add(const std::shared_ptr<const Transaction> &tx, int height);
  // Adds a tx mined at `height` whose proof the verifier accepted.
  bool add_verified(const std::shared_ptr<const Transaction> &tx, int height, int64_t txpos = 0);
};

// Configuration values from a map.
class MapConfig : public WalletConfigView {
 public:
  std::map<std::string, json::Value, std::less<>> values;
  std::optional<json::Value> get(std::string_view key) const override;
};

// Installs a mixing manager factory for the wallets built while in scope.
class MixingFactoryScope {
 public:
  explicit MixingFactoryScope(std::function<std::unique_ptr<MixingManagerHooks>(AddressSynchronizer &)> make) {
    WalletLayerHooks hooks = wallet_layer_hooks();
    saved_ = hooks;
    hooks.make_mixing_manager = std::move(make);
    set_wallet_layer_hooks(std::move(hooks));
  }
  ~MixingFactoryScope() { set_wallet_layer_hooks(saved_); }

 private:
  WalletLayerHooks saved_;
};

}  // namespace halvoren::testing
