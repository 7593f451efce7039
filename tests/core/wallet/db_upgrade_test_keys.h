// Keys, addresses, transactions and payment requests for the wallet upgrade tests, all
// derived here from fixed seeds with the program's own key code, and the fill-in of
// "${NAME}" placeholders in fixture texts.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundations/address.h"
#include "core/foundations/bytes.h"
#include "core/foundations/hash.h"
#include "core/foundations/json.h"
#include "core/keys/bip32.h"
#include "core/transactions/transaction.h"

namespace halvoren::upgrade_test {

// Replaces every "${NAME}" by values.at(NAME); an unknown name fails loudly.
inline std::string fill(std::string text, const std::map<std::string, std::string> &values) {
  size_t pos = 0;
  while ((pos = text.find("${", pos)) != std::string::npos) {
    size_t end = text.find('}', pos);
    std::string name = text.substr(pos + 2, end - pos - 2);
    const std::string &value = values.at(name);
    text.replace(pos, end - pos + 1, value);
    pos += value.size();
  }
  return text;
}

inline json::Object doc_of(std::string_view json_text) { return json::parse(json_text).as_object(); }

// A BIP32 master node from a 16-byte seed of one repeated byte.
inline BIP32Node master_node(uint8_t seed_byte) { return BIP32Node::from_rootseed(Bytes(16, seed_byte)); }

inline std::string p2pkh_at(const BIP32Node &account, uint32_t branch, uint32_t n) {
  return public_key_to_p2pkh(account.subkey_at_public_derivation(Bip32Path{branch, n}).pubkey_bytes());
}

// A P2PKH address that no key of these tests has.
inline std::string address_of_byte(uint8_t b) { return hash160_to_p2pkh(Bytes(20, b)); }

// A transaction spending `spends` (no scriptSigs) to `outputs`; (hex, txid).
inline std::pair<std::string, std::string> make_tx(const std::vector<TxOutpoint> &spends,
                                                   const std::vector<std::pair<std::string, int64_t>> &outputs) {
  Transaction tx;
  std::vector<TxInput> inputs;
  for (const TxOutpoint &p : spends) inputs.emplace_back(p, Bytes{});
  std::vector<TxOutput> outs;
  for (const auto &[address, value] : outputs) outs.push_back(TxOutput::from_address_and_value(address, value));
  tx.set_inputs(std::move(inputs));
  tx.set_outputs(std::move(outs));
  std::string hex = tx.serialize();
  return {hex, *tx_from_any(hex)->txid()};
}

// Protocol-buffer pieces for payment requests.
inline void put_varint(Bytes &out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}
inline void put_number(Bytes &out, uint32_t field, uint64_t v) {
  put_varint(out, field << 3);
  put_varint(out, v);
}
inline void put_bytes(Bytes &out, uint32_t field, const Bytes &b) {
  put_varint(out, (field << 3) | 2);
  put_varint(out, b.size());
  append(out, b);
}

struct RequestOutput {
  std::string address;
  uint64_t amount;
};

// A PaymentRequest (unsigned, pki "none") around PaymentDetails with these fields.
inline Bytes payment_request(const std::vector<RequestOutput> &outputs, uint64_t time, uint64_t expires,
                             const std::string &memo) {
  Bytes details;
  put_bytes(details, 1, to_bytes("main"));
  for (const RequestOutput &o : outputs) {
    Bytes output;
    put_number(output, 1, o.amount);
    put_bytes(output, 2, bfh(address_to_script(o.address)));
    put_bytes(details, 2, output);
  }
  put_number(details, 3, time);
  if (expires) put_number(details, 4, expires);
  put_bytes(details, 5, to_bytes(memo));
  Bytes request;
  put_number(request, 1, 1);
  put_bytes(request, 2, to_bytes("none"));
  put_bytes(request, 4, details);
  put_bytes(request, 5, Bytes{});
  return request;
}

}  // namespace halvoren::upgrade_test
