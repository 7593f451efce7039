/*
 * Builds repeatable test transactions and small wallet documents. Each payment spends a made-up
 * outpoint derived from the seed, pays from the key-1 address to the key-2 and key-3 addresses,
 * and is signed with key 1's secret. The documents embed one signed transaction and are turned
 * into text in the sorted, four-space-indented form that WalletDB is then opened from.
 */
#include "wallet_db_fixtures.h"

#include "core/foundations/address.h"
#include "core/foundations/ecc.h"
#include "core/foundations/hash.h"

namespace halvoren::testing {

namespace {

Bytes secret(uint8_t key) { return Bytes(32, key); }
// Uses the compressed form of the public key (the `true` flag); key_address turns this into its
// P2PKH address.
Bytes pubkey(uint8_t key) { return ECPrivkey(secret(key)).get_public_key_bytes(true); }

PartialTransaction unsigned_payment(int seed) {
  const std::string seed_text = std::to_string(seed);
  // The previous txid is the SHA-256 of the seed's decimal text and the output index is seed % 3,
  // so each seed spends a different outpoint; for example, seed 7 spends index 1.
  const Bytes prev = sha256(Bytes(seed_text.begin(), seed_text.end()));
  PartialTxInput in(TxOutpoint(prev, static_cast<uint32_t>(seed % 3)));
  in.script_type = "p2pkh";
  in.num_sig = 1;
  in.pubkeys = {pubkey(1)};
  // The input is 1000000 + seed and the outputs total 500000 + 400000 + seed, so the fee is 100000
  // for every seed.
  in.trusted_value = 1000000 + seed;
  in.trusted_address = key_address(1);
  return PartialTransaction::from_io(
      {in}, {PartialTxOutput::from_address_and_value(key_address(2), 500000),
             PartialTxOutput::from_address_and_value(key_address(3), 400000 + seed)});
}

PartialTransaction signed_partial(PartialTransaction tx) {
  tx.sign({{bh2u(pubkey(1)), {secret(1), true}}});
  return tx;
}

std::shared_ptr<const Transaction> signed_copy(const PartialTransaction &tx) {
  // Passes the signed partial through its serialized text, so the returned object is built by
  // tx_from_any from that text alone.
  return std::shared_ptr<const Transaction>(tx_from_any(signed_partial(tx).serialize()));
}

}  // namespace

std::string key_address(uint8_t key) { return public_key_to_p2pkh(pubkey(key)); }

std::shared_ptr<const Transaction> complete_tx(int seed) { return signed_copy(unsigned_payment(seed)); }

PartialAndSigned partial_and_signed() {
  PartialTransaction tx = unsigned_payment(7);
  PartialAndSigned out;
  out.partial = std::make_shared<const PartialTransaction>(tx);
  out.signed_partial = std::make_shared<const PartialTransaction>(signed_partial(tx));
  out.signed_tx = signed_copy(tx);
  // The txid comes from the signed copy, because the unsigned partial has none.
  out.txid = *out.signed_tx->txid();
  return out;
}

json::Object document_with_tx(const Transaction &tx) {
  const std::string txid = *tx.txid();
  // The txo entry records output 0 (500000 to the key-2 address), which is the payment's first
  // output.
  return json::parse(R"({"seed_version": 33, "transactions": {")" + txid + R"(": ")" + tx.serialize() +
                     R"("}, "txo": {")" + txid + R"(": {")" + key_address(2) + R"(": {"0": [500000, false]}}}})")
      .as_object();
}

std::string text_of(const json::Object &doc) { return json::dump(json::Value(doc), {.indent = 4, .sort_keys = true}); }

std::unique_ptr<WalletDB> open_db(const json::Object &doc, bool manual_upgrades) {
  return std::make_unique<WalletDB>(text_of(doc), manual_upgrades);
}

}  // namespace halvoren::testing
