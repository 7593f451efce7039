#include "bench/regtest_chains.h"

#include <unistd.h>

#include "core/foundations/address.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/ecc.h"
#include "core/foundations/pow_hash.h"
#include "core/transactions/transaction.h"
#include "regtest/chain.h"

namespace halvoren::bench {

namespace fs = std::filesystem;

Key::Key(const Bytes &s) : secret(s) {
  pubkey_hex = ECPrivkey(secret).get_public_key_hex(true);
  script = bfh(address_to_script(public_key_to_p2pkh(bfh(pubkey_hex), &BitcoinRegtest()), &BitcoinRegtest()));
}

Bytes key_bytes(uint32_t n) {
  Bytes b(32, 0x5a);
  for (int i = 0; i < 4; ++i) b[static_cast<size_t>(28 + i)] = static_cast<uint8_t>(n >> (8 * i));
  return b;
}

Bytes pay(const Key &payer, const std::shared_ptr<const Transaction> &funding, uint32_t index, const Bytes &to,
          int64_t amount) {
  PartialTxInput in(TxOutpoint(bfh(*funding->txid()), index));
  in.set_utxo(funding);
  in.script_type = "p2pkh";
  in.pubkeys = {bfh(payer.pubkey_hex)};
  in.num_sig = 1;
  const int64_t change = funding->txout(index).value - amount - 1000;
  PartialTransaction tx = PartialTransaction::from_io({in}, {PartialTxOutput(to, amount), PartialTxOutput(payer.script, change)},
                                                      0, std::nullopt, 0, {}, false);
  tx.sign(Keypairs{{payer.pubkey_hex, {payer.secret, true}}});
  tx.finalize_psbt();
  return tx.serialize_to_network_bytes();
}

void load_x11() {
  if (!load_pow_hash_from(std::string(HALVOREN_BINARY_DIR) + "/libx11hash.so")) load_pow_hash();
}

fs::path bench_dir(const std::string &name) {
  const fs::path dir = fs::temp_directory_path() / ("halvoren-bench-" + name + "-" + std::to_string(getpid()));
  fs::create_directories(dir);
  return dir;
}

const fs::path &long_chain_dir() {
  static const fs::path dir = [] {
    load_x11();
    const fs::path d = bench_dir("long");
    regtest::Chain chain;
    chain.mine(kLongChain - 1, Bytes{0x6a, 0x01, 0x01});  // coinbases pay to OP_RETURN: headers are what count
    chain.save(d / "chain.dat");
    return d;
  }();
  return dir;
}

}  // namespace halvoren::bench
