// Building payments: spendable coins, fee policy, change, spend-everything, lock time,
// and the wallet's information on inputs and outputs.
#include <chrono>
#include <random>

#include "core/foundations/address.h"
#include "core/transactions/coinchooser.h"
#include "core/wallet/wallet.h"

namespace halvoren {

namespace {

constexpr std::chrono::seconds kInputTxTimeout{10};

int64_t sum_values(const std::vector<PartialTxInput> &coins) {
  int64_t total = 0;
  for (const auto &c : coins) total += c.value().value_or(0);
  return total;
}

}  // namespace

// Returns the local chain height as the lock time, or 0 without a network view or a positive
// height. One call in ten, at random, moves it back by 0 to 99 blocks, floored at 0: at height
// 1000 the result is 1000 nine times in ten, and otherwise anything from 901 to 1000.
uint32_t get_locktime_for_new_transaction(const WalletNetworkView *network) {
  if (!network) return 0;
  auto height = network->get_local_height();
  if (!height || *height <= 0) return 0;
  int64_t locktime = *height;
  std::mt19937_64 rng(std::random_device{}());
  if (std::uniform_int_distribution<int>(0, 9)(rng) == 0)
    locktime = std::max<int64_t>(0, locktime - std::uniform_int_distribution<int>(0, 99)(rng));
  return static_cast<uint32_t>(locktime);
}

// Throws NoDynamicFeeEstimates when the config has no fee rate, so callers with no fee of their
// own fail here rather than build a zero-fee transaction.
int64_t Abstract_Wallet::estimate_fee_for_size(int64_t size) const {
  auto rate = config_->fee_per_kb();
  if (!rate) throw NoDynamicFeeEstimates();
  return fee_for_size(*rate, size);
}

// Filters the wallet's UTXOs in two passes: the query drops frozen addresses and immature coins,
// and unconfirmed coins when the config asks for that; the loop then drops frozen outpoints and,
// with main_ks, coins on the mixing keystore.
std::vector<PartialTxInput> Abstract_Wallet::get_spendable_coins(const std::optional<std::vector<std::string>> &domain,
                                                                 bool nonlocal_only, bool include_fuzo,
                                                                 std::optional<int> min_rounds, bool no_fuzo_data,
                                                                 bool main_ks) const {
  UtxoQuery query;
  query.domain = domain;
  for (const auto &a : frozen_addresses()) query.excluded_addresses.insert(a);
  query.mature_only = true;
  query.confirmed_only = config_->confirmed_only();
  query.nonlocal_only = nonlocal_only;
  query.include_fuzo = include_fuzo;
  // With no_fuzo_data the round count is not trusted to the query; the rounds are worked out again
  // in the loop below instead.
  if (!no_fuzo_data) query.min_rounds = min_rounds;
  const std::set<std::string> frozen = frozen_coins();
  std::vector<PartialTxInput> coins;
  for (auto &c : get_utxos(query)) {
    if (frozen.contains(c.prevout.to_str())) continue;
    if (main_ks && c.is_fuzo_ks) continue;
    coins.push_back(std::move(c));
  }
  if (no_fuzo_data) {
    std::vector<PartialTxInput> kept;
    for (auto &c : coins) {
      // Coins that look like mixing denominations count as having 0 rounds. With min_rounds set,
      // only those zero-round coins are kept; without it, a coin with any round count survives
      // only if include_fuzo is true.
      if (mixing_manager().is_probable_denom(c)) c.fuzo_rounds = 0;
      const bool keep = min_rounds ? (c.fuzo_rounds && *c.fuzo_rounds == 0) : (include_fuzo || !c.fuzo_rounds);
      if (keep) kept.push_back(std::move(c));
    }
    coins = std::move(kept);
  }
  // When mixing is on but coins from others are not allowed, coins whose round count is -3 are
  // left out even though include_fuzo asked for mixing coins.
  if (mixing_manager().enabled() && include_fuzo && !mixing_manager().allow_others())
    std::erase_if(coins, [](const PartialTxInput &c) { return c.fuzo_rounds && *c.fuzo_rounds == -3; });
  return coins;
}

// Builds an unsigned transaction in one of three ways: the configured coin chooser with change,
// the mixing chooser when min_rounds is set, or the single spend-max output taking whatever the
// coins leave. is_sweep is ignored.
PartialTransaction Abstract_Wallet::make_unsigned_transaction(const std::vector<PartialTxInput> &coins_in,
                                                              const PaymentOutputs &outputs_in, const FeePolicy &fee,
                                                              const std::optional<std::vector<std::string>> &change_addr,
                                                              bool /*is_sweep*/, std::optional<int> min_rounds,
                                                              bool no_fuzo_data, uint16_t tx_type,
                                                              const ExtraPayload &extra_payload) const {
  // Rejects coins that already carry partial signatures or a non-empty scriptSig, because changing
  // the outputs or the fee would invalidate them.
  for (const auto &c : coins_in)
    if (!c.part_sigs.empty() || (c.script_sig && !c.script_sig->empty()))
      throw HalvorenError("Some inputs already contain signatures!");
  PaymentOutputs outputs = outputs_in;
  std::optional<size_t> i_max;
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (!outputs[i].spend_max) continue;
    // At most one output may be spend-max, since the remainder can only go to one place.
    if (i_max) throw MultipleSpendMaxTxOutputs();
    i_max = i;
  }
  // An output worth nothing, or less than nodes relay, would only be refused by the
  // network after signing: refuse it here, whichever road the amount came by (data
  // outputs carry no value and are left alone).
  const int64_t dust = dust_threshold();
  for (const auto &o : outputs) {
    if (o.spend_max || (!o.scriptpubkey.empty() && o.scriptpubkey[0] == 0x6a)) continue;
    if (o.value <= 0) throw HalvorenError("Payment amount must be more than 0 mivs");
    if (o.value < dust)
      throw HalvorenError("Payment amount of " + std::to_string(o.value) + " mivs is below the dust threshold of " +
                          std::to_string(dust) + " mivs");
  }
  // Checked before any work, so a missing fee rate fails at once rather than inside the coin
  // chooser.
  if (std::holds_alternative<std::monostate>(fee) && !config_->fee_per_kb()) throw NoDynamicFeeEstimates();

  // Keys and script types are enough for choosing; the previous transactions are
  // added (and checked) for the chosen coins only, by add_info_from_wallet below.
  std::vector<PartialTxInput> coins = coins_in;
  // only_der_suffix is true and the previous transaction is not fetched, so choosing among many
  // coins needs no network round trips.
  for (auto &c : coins) add_input_info(c, true, false);

  FeeEstimator estimator;
  // FeePolicy is a variant: empty means the config's rate per kB, an int64_t is a fixed fee
  // whatever the size, and a function maps size to fee.
  if (std::holds_alternative<std::monostate>(fee)) {
    estimator = [this](int64_t size) { return estimate_fee_for_size(size); };
  } else if (auto *fixed = std::get_if<int64_t>(&fee)) {
    const int64_t amount = *fixed;
    estimator = [amount](int64_t) { return amount; };
  } else {
    estimator = std::get<std::function<int64_t(int64_t)>>(fee);
    if (!estimator) throw HalvorenError("Invalid argument fee: empty function");
  }

  PartialTransaction tx;
  if (!i_max) {
    if (!min_rounds) {
      auto change_addrs = get_change_addresses_for_new_transaction(change_addr);
      tx = get_coin_chooser(config_->coin_chooser_output_rounding())
               .make_tx(coins, {}, outputs, change_addrs, estimator, dust_threshold(), tx_type, extra_payload);
    } else {
      // With no_fuzo_data the mixing chooser is given 0 rounds, matching the zero-round coins
      // get_spendable_coins kept in that case.
      tx = CoinChooserFuzo().make_tx(coins, outputs, estimator, no_fuzo_data ? 0 : *min_rounds, tx_type,
                                     extra_payload);
    }
  } else {
    // The spend-max output is first given value 0 so the draft has the right shape and size for
    // the fee estimate.
    outputs[*i_max].spend_max = false;
    outputs[*i_max].value = 0;
    PartialTransaction draft = PartialTransaction::from_io(coins, outputs, std::nullopt, std::nullopt, tx_type,
                                                           extra_payload);
    const int64_t fee_amount = estimator(draft.estimated_size());
    int64_t others = 0;
    for (const auto &o : outputs) others += o.value;
    // Example: coins of 50000 and 30000, another output of 20000 and an estimated fee of 226 give
    // 59774 to the spend-max output. Coins with unknown value count as 0 in sum_values, and every
    // given coin is spent.
    const int64_t amount = sum_values(coins) - others - fee_amount;
    if (amount < 0) throw NotEnoughFunds();
    outputs[*i_max].value = amount;
    tx = PartialTransaction::from_io(coins, outputs, std::nullopt, std::nullopt, tx_type, extra_payload);
  }
  // The lock time is set after the chooser runs, so it replaces any the chooser set;
  // create_transaction may replace it again.
  tx.set_locktime(get_locktime_for_new_transaction(network()));
  // For special transaction types, the payload is refreshed from the finished inputs and outputs
  // before wallet info is added.
  if (tx_type) tx.update_payload_with_tx_data();
  tx.add_info_from_wallet(*this);
  if (auto hooks = wallet_layer_hooks().plugin_hooks) hooks->make_unsigned_transaction(*this, tx);
  return tx;
}

// Picks coins from the given domain, builds the transaction and optionally signs it. A tx_version
// is applied after building, so it replaces the version the builder chose.
PartialTransaction Abstract_Wallet::mktx(const PaymentOutputs &outputs, const Password &password, const FeePolicy &fee,
                                         const std::optional<std::vector<std::string>> &change_addr,
                                         const std::optional<std::vector<std::string>> &domain, bool nonlocal_only,
                                         std::optional<uint32_t> tx_version, bool sign) {
  auto coins = get_spendable_coins(domain, nonlocal_only);
  PartialTransaction tx = make_unsigned_transaction(coins, outputs, fee, change_addr);
  if (tx_version) tx.set_version(*tx_version);
  if (sign) sign_transaction(tx, password);
  return tx;
}

PartialTransaction Abstract_Wallet::create_transaction(const PaymentOutputs &outputs, std::optional<int64_t> fee,
                                                       std::optional<int64_t> feerate,
                                                       const std::optional<std::vector<std::string>> &change_addr,
                                                       const std::optional<std::vector<std::string>> &domain_addr,
                                                       const std::optional<std::vector<std::string>> &domain_coins,
                                                       bool unsigned_, const Password &password,
                                                       std::optional<uint32_t> locktime) {
  // The fee is an absolute amount and the feerate is per kB through fee_for_size; with neither,
  // the policy stays empty and the config's rate applies.
  if (fee && feerate) throw HalvorenError("Cannot specify both 'fee' and 'feerate' at the same time!");
  auto coins = get_spendable_coins(domain_addr);
  // domain_coins narrows the coins to the listed outpoint strings; a listed coin that is not
  // spendable is simply absent.
  if (domain_coins) {
    std::set<std::string> wanted(domain_coins->begin(), domain_coins->end());
    std::erase_if(coins, [&](const PartialTxInput &c) { return !wanted.contains(c.prevout.to_str()); });
  }
  FeePolicy policy;
  if (fee) policy = *fee;
  else if (feerate) {
    const int64_t rate = *feerate;
    policy = std::function<int64_t(int64_t)>([rate](int64_t size) { return fee_for_size(rate, size); });
  }
  PartialTransaction tx = make_unsigned_transaction(coins, outputs, policy, change_addr);
  if (locktime) tx.set_locktime(*locktime);
  if (!unsigned_) sign_transaction(tx, password);
  return tx;
}

// ---------------------------------------------------------------- input and output information

std::shared_ptr<const Transaction> Abstract_Wallet::get_input_tx(const std::string &txid,
                                                                 bool ignore_network_issues) const {
  // Looks in the wallet database first and asks the network only when the transaction is not
  // stored there. The fetched transaction is not written back.
  if (auto tx = db().get_transaction(txid)) return tx;
  WalletNetworkView *net = network();
  if (!net) return nullptr;
  std::string raw;
  try {
    raw = net->get_transaction(txid, kInputTxTimeout);
  } catch (const HalvorenError &e) {
    // With ignore_network_issues, a network error only logs and yields nullptr, just as having no
    // network view does.
    if (!ignore_network_issues) throw;
    wallet_log_info(std::string("got network error getting input txn. err: ") + e.what() + " txid: " + txid +
                    ". if you are intentionally offline, consider using the --offline flag");
    return nullptr;
  }
  auto tx = std::make_shared<Transaction>(raw);
  tx->deserialize();
  // A server could hand us any transaction: only the one with this id tells the truth
  // about the coin being spent.
  if (tx->txid() != txid) throw HalvorenError("received transaction does not match the requested txid " + txid);
  return tx;
}

// Same as the three-argument form, with the previous transaction fetched and checked.
void Abstract_Wallet::add_input_info(PartialTxInput &txin, bool only_der_suffix) const {
  add_input_info(txin, only_der_suffix, true);
}

// Fills signing info only for inputs whose address the wallet owns or can learn from the input's
// bip32 paths. Coinbase inputs and foreign inputs are left untouched.
void Abstract_Wallet::add_input_info(PartialTxInput &txin, bool only_der_suffix, bool with_prev_tx) const {
  if (txin.is_coinbase_input()) return;
  auto is_ours = [&](const std::optional<std::string> &a) {
    return a && (is_mine(*a) || learn_address_from_keys(txin.bip32_paths, *a));
  };
  std::optional<std::string> address = txin.address();
  // An input that does not state its address gets one derived by the wallet from its other fields.
  if (!address) address = get_txin_address(txin);
  if (!is_ours(address)) return;
  if (with_prev_tx) {
    if (!txin.utxo()) {
      // If the fetch fails and network issues are ignored, no utxo is set, and the input keeps its
      // claimed address without a trusted value.
      if (auto prev = get_input_tx(bh2u(txin.prevout.txid))) txin.set_utxo(prev);
    }
    if (const auto &prev = txin.utxo()) {
      // Value and address of the coin come from the funding transaction itself.
      if (txin.prevout.out_idx >= prev->num_outputs())
        throw HalvorenError("input spends an output its previous transaction does not have");
      const TxOutput &out = prev->txout(txin.prevout.out_idx);
      txin.trusted_value = out.value;
      txin.trusted_address = out.address();
      address = txin.trusted_address;
      // Ownership is checked again against the address the funding output really pays, since the
      // claimed address may differ.
      if (!is_ours(address)) return;
    }
  }
  // Addresses on the mixing keystore are always treated as p2pkh; others take the type the wallet
  // reports.
  txin.script_type = is_fuzo_ks_address(*address) ? "p2pkh" : get_txin_type(*address);
  add_own_sig_info(txin, *address, only_der_suffix);
}

void Abstract_Wallet::add_own_sig_info(PartialTxInput &txin, const std::string &address, bool only_der_suffix) const {
  // Mixing addresses live on the mixing manager's keystore, which knows their keys.
  if (is_fuzo_ks_address(address))
    mixing_manager().add_input_sig_info(txin, address, only_der_suffix);
  else
    add_input_sig_info(txin, address, only_der_suffix);
}

void Abstract_Wallet::add_output_sig_info(PartialTxOutput &txout, const std::string &address,
                                          bool only_der_suffix) const {
  // Fills a throwaway input with the address's keys and copies the four script-related fields to
  // the output, so outputs and inputs share one source of key info.
  PartialTxInput probe;
  add_own_sig_info(probe, address, only_der_suffix);
  txout.pubkeys = probe.pubkeys;
  txout.bip32_paths = probe.bip32_paths;
  txout.num_sig = probe.num_sig;
  txout.redeem_script = probe.redeem_script;
}

void Abstract_Wallet::add_output_info(PartialTxOutput &txout, bool only_der_suffix) const {
  auto address = txout.address();
  if (!address) return;
  // Foreign outputs are left as they are; only outputs the wallet owns, or can learn from their
  // bip32 paths, get the flags and key info below.
  if (!is_mine(*address) && !learn_address_from_keys(txout.bip32_paths, *address)) return;
  txout.is_mine = true;
  txout.is_change = is_change(*address);
  txout.is_fuzo_ks = is_fuzo_ks_address(*address);
  txout.script_type = txout.is_fuzo_ks ? "p2pkh" : get_txin_type(*address);
  add_output_sig_info(txout, *address, only_der_suffix);
}

}  // namespace halvoren
