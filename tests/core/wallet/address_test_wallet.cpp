/*
 * Builds deterministic fixtures for the address synchronizer tests: addresses and transactions
 * derived from hashes of fixed text, a wallet whose ownership is a fixed address set, a fake
 * network that answers from maps the test fills, and a setup that wires them together. WalletSetup
 * creates the document, network and sink first, then the wallet, attaches the sink and only then
 * starts the network. add and add_verified feed a transaction in the synchronizer's order: the
 * reported height is registered first, then the transaction itself, then the mined info.
 */
#include "address_test_wallet.h"

#include "core/foundations/address.h"
#include "core/foundations/bytes.h"
#include "core/foundations/hash.h"

namespace halvoren::testing {

// Hashes the text "address i" with sha256 and then ripemd160, so the same i gives the same address
// on every run.
std::string test_address(int i) { return hash160_to_p2pkh(ripemd160(sha256("address " + std::to_string(i)))); }

namespace {

// Outputs keep the order of `outputs`; inputs are moved in whole.
std::shared_ptr<const Transaction> build(std::vector<TxInput> inputs, const Payments &outputs) {
  auto tx = std::make_shared<Transaction>();
  std::vector<TxOutput> outs;
  for (const auto &[address, value] : outputs) outs.push_back(TxOutput::from_address_and_value(address, value));
  tx->set_inputs(std::move(inputs));
  tx->set_outputs(std::move(outs));
  return tx;
}

}  // namespace

std::shared_ptr<const Transaction> make_tx(const std::vector<Coin> &inputs, const Payments &outputs) {
  std::vector<TxInput> ins;
  // Each coin becomes an outpoint of its hex txid decoded to bytes and its index, with an empty
  // script, so no input is signed.
  for (const auto &coin : inputs) ins.emplace_back(TxOutpoint(bfh(coin.txid), coin.n), Bytes{});
  return build(std::move(ins), outputs);
}

std::shared_ptr<const Transaction> make_funding_tx(const Payments &outputs, int tag) {
  // The single input spends output 0 of a txid hashed from "foreign coin <tag>", so different tags
  // give different inputs and different txids.
  return make_tx({{bh2u(sha256("foreign coin " + std::to_string(tag))), 0}}, outputs);
}

// The script is the byte 0x04 followed by the tag's four bytes, low byte first; tag 1 gives 04 01
// 00 00 00.
std::shared_ptr<const Transaction> make_coinbase_tx(const Payments &outputs, int tag) {
  // The coinbase script carries the tag, so every one has its own txid.
  TxInput in(TxOutpoint(Bytes(32, 0), 0xFFFFFFFF), Bytes{0x04, static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8),
                                                          static_cast<uint8_t>(tag >> 16), static_cast<uint8_t>(tag >> 24)});
  return build({in}, outputs);
}

std::string txid_of(const std::shared_ptr<const Transaction> &tx) { return *tx->txid(); }

TestWallet::TestWallet(std::shared_ptr<WalletDB> db, std::vector<std::string> addresses)
    : AddressSynchronizer(std::move(db)), mine_(addresses.begin(), addresses.end()) {
  load_and_cleanup();
}

std::string header_hash_for(int height) { return bh2u(sha256("header " + std::to_string(height))); }

TxMinedInfo mined_at(int height, int64_t txpos) {
  TxMinedInfo info;
  info.height = height;
  // Time grows with height, so height 1000 gives 1,600,001,000, and the header hash matches what a
  // test stores in the network's headers for the same height.
  info.timestamp = 1'600'000'000 + height;
  info.txpos = txpos;
  info.header_hash = header_hash_for(height);
  return info;
}

std::optional<std::string> FakeNetwork::header_hash_at(int h) const {
  auto it = headers.find(h);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::string FakeNetwork::get_transaction(const std::string &txid, std::chrono::milliseconds) {
  auto it = transactions.find(txid);
  return it == transactions.end() ? std::string() : it->second;
}

std::vector<ServerUnspent> FakeNetwork::listunspent_for_scripthash(const std::string &scripthash,
                                                                   std::chrono::milliseconds) {
  // Every query is recorded, even for unknown script hashes, so tests can check the order and the
  // count of requests.
  listunspent_asked.push_back(scripthash);
  auto it = unspent.find(scripthash);
  return it == unspent.end() ? std::vector<ServerUnspent>() : it->second;
}

WalletSetup::WalletSetup(int num_addresses, int height)
    : db(std::make_shared<WalletDB>("", false)),
      network(std::make_shared<FakeNetwork>()),
      sink(std::make_shared<RecordingSink>()) {
  for (int i = 0; i < num_addresses; ++i) addresses.push_back(test_address(i));
  network->height = height;
  wallet = std::make_unique<TestWallet>(db, addresses);
  // The sink is attached before start_network, so events raised from then on are recorded.
  wallet->set_event_sink(sink);
  wallet->start_network(network);
}

bool WalletSetup::add(const std::shared_ptr<const Transaction> &tx, int height) {
  // TX_HEIGHT_LOCAL skips the unverified entry, as for a transaction the server never reported;
  // any other height is registered before the transaction is added.
  if (height != TX_HEIGHT_LOCAL) wallet->add_unverified_tx(txid_of(tx), height);
  return wallet->add_transaction(tx);
}

bool WalletSetup::add_verified(const std::shared_ptr<const Transaction> &tx, int height, int64_t txpos) {
  // A refused transaction is never marked verified.
  if (!add(tx, height)) return false;
  wallet->add_verified_tx(txid_of(tx), mined_at(height, txpos));
  return true;
}

std::optional<json::Value> MapConfig::get(std::string_view key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

}  // namespace halvoren::testing
