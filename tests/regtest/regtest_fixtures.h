// Keys, payments and independent checks for the local network's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/foundations/address.h"
#include "core/foundations/bytes.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/ecc.h"
#include "core/foundations/hash.h"
#include "core/network/chain_fixtures.h"
#include "core/network/header.h"
#include "core/transactions/transaction.h"
#include "regtest/chain.h"

namespace halvoren::regtest::test {

// A key of the test's own, with its regtest address.
struct TestKey {
  Bytes secret;
  std::string pubkey_hex;
  std::string address;
  Bytes script;
  std::string scripthash;

  explicit TestKey(uint8_t seed) : secret(32, seed) {
    pubkey_hex = ECPrivkey(secret).get_public_key_hex(true);
    address = public_key_to_p2pkh(bfh(pubkey_hex), &BitcoinRegtest());
    script = bfh(address_to_script(address, &BitcoinRegtest()));
    scripthash = script_to_scripthash(bh2u(script));
  }
};

// A signed payment spending `coins` (funding transaction, output index) of `key`.
inline Bytes pay(const TestKey &key, const std::vector<std::pair<std::shared_ptr<const Transaction>, uint32_t>> &coins,
                 const std::vector<std::pair<Bytes, int64_t>> &outputs, uint32_t locktime = 0) {
  std::vector<PartialTxInput> ins;
  for (const auto &[tx, index] : coins) {
    PartialTxInput in(TxOutpoint(bfh(*tx->txid()), index));
    in.set_utxo(tx);
    in.script_type = "p2pkh";
    in.pubkeys = {bfh(key.pubkey_hex)};
    in.num_sig = 1;
    ins.push_back(std::move(in));
  }
  std::vector<PartialTxOutput> outs;
  for (const auto &[script, value] : outputs) outs.emplace_back(script, value);
  PartialTransaction tx = PartialTransaction::from_io(std::move(ins), std::move(outs), locktime);
  tx.sign(Keypairs{{key.pubkey_hex, {key.secret, true}}});
  tx.finalize_psbt();
  return tx.serialize_to_network_bytes();
}

inline std::shared_ptr<const Transaction> tx_of(const Chain &chain, const std::string &txid) {
  auto found = chain.find_tx(txid);
  EXPECT_TRUE(found) << txid;
  return found ? found->tx->tx : nullptr;
}

// The output of `tx` paying `script`.
inline uint32_t output_to(const Transaction &tx, const Bytes &script) {
  for (uint32_t i = 0; i < tx.num_outputs(); ++i)
    if (tx.txout(i).scriptpubkey == script) return i;
  ADD_FAILURE() << "no output to the script";
  return 0;
}

// The Merkle root a client computes from a transaction id, its position and the branch:
// written apart from the server's tree code, from the hashing rule alone.
inline std::string fold_branch(const std::string &txid, size_t pos, const std::vector<std::string> &branch) {
  Bytes h = hash_decode(txid);
  for (const std::string &item : branch) {
    Bytes node = (pos & 1) ? hash_decode(item) : h;
    append(node, (pos & 1) ? h : hash_decode(item));
    h = sha256d(node);
    pos >>= 1;
  }
  return hash_encode(h);
}

// The status a client computes: SHA-256 over "txid:height:" of each history item.
inline std::string status_of(const std::vector<std::pair<std::string, int>> &history) {
  std::string text;
  for (const auto &[txid, height] : history) text += txid + ":" + std::to_string(height) + ":";
  return bh2u(sha256(text));
}

inline std::string merkle_root_of_header(const Chain &chain, int height) {
  return deserialize_header(chain.header(height).data(), HEADER_SIZE, height).merkle_root;
}

}  // namespace halvoren::regtest::test
