/*
 * Sweeps keys the wallet does not hold into one signed transaction. Each key becomes two lookups:
 * its P2PKH script, plus either the other compression or a P2PK script, each reduced to a
 * scripthash. CoinCollector goes through the lookups in order, lists each scripthash's unspent
 * coins, skips repeated outpoints, fetches each funding transaction once and checks it, and adds a
 * signing-ready input and its keypair. sweep sums the verified values, prices the fee from a
 * full-value draft when none is given, applies the dust check, then builds and signs the final
 * transaction.
 */
#include "core/wallet/wallet_sweep.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include "core/foundations/address.h"
#include "core/foundations/bytes.h"
#include "core/foundations/ecc.h"
#include "core/foundations/hash.h"
#include "core/foundations/i18n.h"
#include "core/foundations/script.h"
#include "core/foundations/wif.h"
#include "core/wallet/wallet.h"

namespace halvoren {

namespace {

constexpr std::chrono::seconds kServerTimeout{30};

// One place where the coins of a key may sit.
struct Lookup {
  std::string script_type;  // "p2pkh" or "p2pk"
  std::string pubkey_hex;
  std::string scripthash;
  // Points into the keys vector of sweep_preparations, which outlives the collector.
  const DeserializedPrivkey *key = nullptr;
  bool compressed = false;
};

// The public key comes from the secret with the chosen compression. P2PK embeds the key in the
// script, P2PKH embeds its hash_160, and the server indexes coins by the resulting scripthash.
Lookup make_lookup(const DeserializedPrivkey &key, std::string script_type, bool compressed) {
  Lookup l;
  l.pubkey_hex = ECPrivkey(key.secret).get_public_key_hex(compressed);
  const std::string script = script_type == "p2pk" ? public_key_to_p2pk_script(l.pubkey_hex)
                                                   : pubkeyhash_to_p2pkh_script(bh2u(hash_160(bfh(l.pubkey_hex))));
  l.scripthash = script_to_scripthash(script);
  l.script_type = std::move(script_type);
  l.key = &key;
  l.compressed = compressed;
  return l;
}

// Collects coins lookup by lookup, checking each against its funding transaction.
class CoinCollector {
 public:
  // A negative imax becomes 0, so full() holds at once and no coin is taken.
  CoinCollector(WalletNetworkView &network, int imax) : network_(network), imax_(imax < 0 ? 0 : size_t(imax)) {}

  bool full() const { return found_.inputs.size() >= imax_; }
  void collect(const Lookup &lookup);
  SweepInputs take() { return std::move(found_); }

 private:
  std::shared_ptr<const Transaction> funding_tx(const std::string &txid);

  WalletNetworkView &network_;
  size_t imax_;
  // Caches funding transactions by txid, so several coins from one transaction cost one request.
  std::map<std::string, std::shared_ptr<const Transaction>> fetched_;
  // Shared across all lookups, so a coin listed under two lookups is taken once.
  std::set<TxOutpoint> taken_;
  SweepInputs found_;
};

// The record's txid (lowercase) when its fields are in range; the server's word is not
// repeated in the error.
std::string checked_txid(const ServerUnspent &u) {
  // tx_pos must fit the uint32 outpoint index. The bfh/bh2u round trip lowercases the hash, so it
  // matches the cache keys and the txid comparison.
  if (!is_hash256_str(u.tx_hash) || u.tx_pos < 0 || u.tx_pos > std::numeric_limits<uint32_t>::max() || u.height < 0)
    throw HalvorenError("the server sent an invalid unspent coin");
  return bh2u(bfh(u.tx_hash));
}

void CoinCollector::collect(const Lookup &lookup) {
  for (const ServerUnspent &u : network_.listunspent_for_scripthash(lookup.scripthash, kServerTimeout)) {
    // Checked before each coin, so collection stops in the middle of a list exactly at imax.
    if (full()) break;
    const std::string txid = checked_txid(u);
    TxOutpoint prevout(bfh(txid), static_cast<uint32_t>(u.tx_pos));
    // A duplicate is skipped before its transaction is fetched.
    if (!taken_.insert(prevout).second) continue;
    auto tx = funding_tx(txid);
    // The coin must be what the server says it is: an output of that transaction paying
    // the script we asked about.
    if (prevout.out_idx >= tx->num_outputs() ||
        script_to_scripthash(bh2u(tx->txout(prevout.out_idx).scriptpubkey)) != lookup.scripthash)
      throw HalvorenError("scripthash mismatch when sweeping");
    PartialTxInput in(std::move(prevout));
    // The input's value comes from this verified transaction; sweep sums it through in.value().
    in.set_utxo(tx);
    in.block_height = static_cast<int>(std::min<int64_t>(u.height, std::numeric_limits<int>::max()));
    in.script_type = lookup.script_type;
    in.pubkeys = {bfh(lookup.pubkey_hex)};
    in.num_sig = 1;
    found_.inputs.push_back(std::move(in));
    // Keyed by public key; emplace keeps the first entry, so many coins of one key add one
    // keypair.
    found_.keypairs.emplace(lookup.pubkey_hex, std::make_pair(lookup.key->secret, lookup.compressed));
  }
}

// Only a transaction that deserializes and hashes to the requested txid is cached and returned; a
// parse failure is rethrown naming the txid.
std::shared_ptr<const Transaction> CoinCollector::funding_tx(const std::string &txid) {
  if (auto it = fetched_.find(txid); it != fetched_.end()) return it->second;
  const std::string raw = network_.get_transaction(txid, kServerTimeout);
  std::shared_ptr<Transaction> tx;
  try {
    tx = std::make_shared<Transaction>(raw);
    tx->deserialize();
  } catch (const std::exception &) {
    throw HalvorenError("cannot deserialize received transaction (txid " + txid + ")");
  }
  const std::optional<std::string> got = tx->txid();
  if (got != txid)
    throw HalvorenError("received tx does not match expected txid " + txid + " (" + got.value_or("") + ")");
  fetched_.emplace(txid, tx);
  return tx;
}

[[noreturn]] void not_enough_funds(int64_t total, int64_t fee, std::optional<int64_t> dust) {
  std::string text = tr("Not enough funds on address.") + "\nTotal: " + std::to_string(total) + " mivs\nFee: " +
                     std::to_string(fee);
  if (dust) text += "\nDust Threshold: " + std::to_string(*dust);
  throw UserFacingException(text);
}

}  // namespace

SweepInputs::~SweepInputs() {
  for (auto &[pubkey, secret] : keypairs) wipe(secret.first);
}

SweepInputs sweep_preparations(const std::vector<std::string> &privkeys, WalletNetworkView &network, int imax) {
  // Every key is read before the server hears of any.
  std::vector<DeserializedPrivkey> keys;
  std::vector<Lookup> lookups;
  keys.reserve(privkeys.size());
  for (const auto &text : privkeys) {
    keys.push_back(deserialize_privkey(text));
    if (keys.back().txin_type != "p2pkh")
      throw HalvorenError("unexpected txin_type to sweep: " + keys.back().txin_type);
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    const DeserializedPrivkey &key = keys[i];
    lookups.push_back(make_lookup(key, "p2pkh", key.compressed));
    // A mini key says nothing of compression; WIF does not tell P2PKH from P2PK coins.
    if (is_minikey(privkeys[i])) lookups.push_back(make_lookup(key, "p2pkh", !key.compressed));
    else lookups.push_back(make_lookup(key, "p2pk", key.compressed));
  }
  CoinCollector collector(network, imax);
  for (const Lookup &lookup : lookups) {
    if (collector.full()) break;
    collector.collect(lookup);
  }
  SweepInputs found = collector.take();
  if (found.inputs.empty()) throw UserFacingException(tr("No inputs found."));
  return found;
}

PartialTransaction sweep(const std::vector<std::string> &privkeys, WalletNetworkView &network,
                         const WalletConfigView &config, const std::string &to_address, std::optional<int64_t> fee,
                         int imax, std::optional<uint32_t> locktime, std::optional<uint32_t> tx_version) {
  // Parsing the address first makes a bad destination fail before any request.
  const Bytes destination = bfh(address_to_script(to_address));
  if (fee && *fee < 0) throw HalvorenError("Invalid argument fee: " + std::to_string(*fee));
  // A rate is needed only when no fee is given.
  const std::optional<int64_t> rate = fee ? std::nullopt : config.fee_per_kb();
  if (!fee && !rate) throw NoDynamicFeeEstimates();
  const SweepInputs found = sweep_preparations(privkeys, network, imax);

  int64_t total = 0;
  for (const auto &in : found.inputs) {
    // A coin without a known value counts as zero.
    total += in.value().value_or(0);
    // Each output is within the coin supply; all of them together must be too.
    if (total > max_output_value()) throw HalvorenError("the coins to sweep are worth more than the coin supply");
  }
  if (!fee) {
    // The draft pays the full total to the one output; it is used only for its estimated size.
    const auto draft = PartialTransaction::from_io(found.inputs, {PartialTxOutput(destination, total)});
    fee = fee_for_size(*rate, draft.estimated_size());
  }
  if (total - *fee < 0) not_enough_funds(total, *fee, std::nullopt);
  const int64_t dust = dust_threshold();
  // For example, a total of 10000 with a fee of 9800 leaves 200, which passes the check above but
  // fails here whenever the dust threshold is above 200.
  if (total - *fee < dust) not_enough_funds(total, *fee, dust);

  PartialTransaction tx = PartialTransaction::from_io(
      found.inputs, {PartialTxOutput(destination, total - *fee)},
      locktime ? *locktime : get_locktime_for_new_transaction(&network), tx_version);
  tx.sign(found.keypairs);
  return tx;
}

}  // namespace halvoren
