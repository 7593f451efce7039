// Chains of the local network for the benchmarks, made once per run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/foundations/bytes.h"

namespace halvoren {
class Transaction;
}

namespace halvoren::bench {

inline constexpr int kLongChain = 100000;  // blocks, genesis included

// A key outside any wallet that pays from mined coins: its secret, public key (hex)
// and P2PKH script on the local network.
struct Key {
  Bytes secret;
  std::string pubkey_hex;
  Bytes script;
  explicit Key(const Bytes &secret);
};
// 32 bytes of a key numbered `n`.
Bytes key_bytes(uint32_t n);
// `payer` spends output `index` of `funding`: `amount` to `to`, the rest less a fee of
// 1000 mivs back to the payer. The signed transaction's bytes.
Bytes pay(const Key &payer, const std::shared_ptr<const Transaction> &funding, uint32_t index, const Bytes &to,
          int64_t amount);

// Loads the X11 library beside the benchmark program.
void load_x11();
// A fresh folder under the temporary folder, named for this run.
std::filesystem::path bench_dir(const std::string &name);
// A data folder holding "chain.dat": kLongChain blocks of the local network.
const std::filesystem::path &long_chain_dir();

}  // namespace halvoren::bench
