/*
 * The local network's own single-key P2PKH wallet. The key comes either from a random generator or
 * from a WIF file. From it the constructor derives the compressed public key, the regtest address
 * and its output script, whose script hash is how the chain is asked for the faucet's coins. send
 * takes spendable coins largest first until they cover the amount plus an estimated fee, adds
 * change when it is not dust, signs and hands the transaction to Chain::accept. The secret and any
 * WIF text are wiped after use and on destruction.
 */
#include "regtest/faucet.h"

#include <algorithm>
#include <system_error>

#include "core/foundations/address.h"
#include "core/foundations/atomic_file.h"
#include "core/foundations/chain_params.h"
#include "core/foundations/ecc.h"
#include "core/foundations/hash.h"
#include "core/foundations/wif.h"
#include "core/transactions/transaction.h"
#include "regtest/tx_check.h"

namespace halvoren::regtest {

namespace {

// A P2PKH input and a change output, as the fee estimate counts them.
constexpr int64_t kInputSize = 148;
// Rough serialized sizes in bytes; only the fee estimate in send uses them.
constexpr int64_t kOutputSize = 34;
constexpr int64_t kBaseSize = 10;

// A coin the faucet may spend, with its funding transaction so that the input can carry the full
// UTXO for signing.
struct Spendable {
  TxOutpoint outpoint;
  int64_t value;
  std::shared_ptr<const Transaction> funding;
};

// Keeps only coins that lookup still reports as unspent, which drops those a mempool transaction
// already spends.
std::vector<Spendable> spendable_coins(const Chain &chain, const std::string &scripthash) {
  std::vector<Spendable> out;
  for (const UnspentItem &u : chain.unspent(scripthash)) {
    TxOutpoint op(bfh(u.txid), u.pos);
    CoinLookup l = chain.lookup(op);
    if (l.state != CoinState::unspent) continue;
    // The next block's height minus the coin's height must reach COINBASE_MATURITY. For example,
    // at chain height 10 a coinbase from height 5 counts 10 + 1 - 5 = 6.
    if (l.coin->coinbase && chain.height() + 1 - l.coin->height < COINBASE_MATURITY) continue;
    out.push_back(Spendable{std::move(op), u.value, chain.find_tx(u.txid)->tx->tx});
  }
  // Largest first: few inputs, small payments.
  std::sort(out.begin(), out.end(), [](const Spendable &a, const Spendable &b) { return a.value > b.value; });
  return out;
}

}  // namespace

Faucet::Faucet() : Faucet(ECPrivkey::generate_random_key().get_secret_bytes()) {}

Faucet::Faucet(Bytes secret) : secret_(std::move(secret)) {
  ECPrivkey key(secret_);
  pubkey_hex_ = key.get_public_key_hex(true);
  address_ = public_key_to_p2pkh(bfh(pubkey_hex_), &BitcoinRegtest());
  script_ = bfh(address_to_script(address_, &BitcoinRegtest()));
}

Faucet Faucet::open(const std::filesystem::path &file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    Faucet made;
    // Stored as compressed P2PKH WIF for regtest. The text copy is wiped once written.
    std::string wif = serialize_privkey(made.secret_, true, "p2pkh", true, &BitcoinRegtest());
    write_file_atomically(file, wif + "\n", 0600);
    wipe(wif);
    return made;
  }
  std::string text = read_file(file, 1024);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  try {
    DeserializedPrivkey key = deserialize_privkey(text, &BitcoinRegtest());
    wipe(text);
    return Faucet(key.secret);
  } catch (const std::exception &) {
    wipe(text);
    throw HalvorenError(file.string() + " does not hold the faucet's key");
  }
}

Faucet::~Faucet() { wipe(secret_); }

std::string Faucet::scripthash() const { return script_to_scripthash(bh2u(script_)); }

int64_t Faucet::spendable(const Chain &chain) const {
  int64_t sum = 0;
  for (const Spendable &s : spendable_coins(chain, scripthash())) sum += s.value;
  return sum;
}

std::string Faucet::send(Chain &chain, const Bytes &script, int64_t amount, ChainChanges *changes) const {
  if (amount <= 0) throw HalvorenError("the amount must be positive");
  // Twice the relay fee, in mivs per 1000 bytes.
  const int64_t rate = 2 * MIN_RELAY_FEE;
  std::vector<PartialTxInput> inputs;
  int64_t total = 0, fee = 0;
  for (const Spendable &s : spendable_coins(chain, scripthash())) {
    PartialTxInput in(s.outpoint);
    in.set_utxo(s.funding);
    in.script_type = "p2pkh";
    in.pubkeys = {bfh(pubkey_hex_)};
    in.num_sig = 1;
    inputs.push_back(std::move(in));
    total += s.value;
    // The estimate always counts two outputs and is recomputed after each input. Two inputs give
    // 10 + 2·148 + 2·34 = 374 bytes, and (374·2000 + 999)/1000 = 748 mivs, rounded up.
    const int64_t size = kBaseSize + kInputSize * static_cast<int64_t>(inputs.size()) + 2 * kOutputSize;
    fee = (size * rate + 999) / 1000;
    if (total >= amount + fee) break;
  }
  // With no coins at all, both total and fee stay 0, so the message reports zero available.
  if (total < amount + fee)
    throw HalvorenError("the faucet has " + std::to_string(total) + " mivs it can spend; " +
                        std::to_string(amount + fee) + " needed (mine more blocks)");
  std::vector<PartialTxOutput> outputs{PartialTxOutput(script, amount)};
  const int64_t change = total - amount - fee;
  // Change below the dust threshold is not output and so adds to the fee, although the estimate
  // still counted a change output.
  if (change >= dust_threshold(MIN_RELAY_FEE)) outputs.emplace_back(script_, change);
  PartialTransaction tx = PartialTransaction::from_io(std::move(inputs), std::move(outputs), 0);
  Keypairs keys{{pubkey_hex_, {secret_, true}}};
  tx.sign(keys);
  tx.finalize_psbt();
  // Returns the txid that accept reports; TxRejected from accept passes through unchanged.
  return chain.accept(tx.serialize_to_network_bytes(), changes);
}

}  // namespace halvoren::regtest
