// Fiat values of the history: rates of transactions, the user's values, acquisition
// prices of coins through their funding transactions, capital and unrealized gains.
#include "core/wallet/wallet_fiat.h"

#include <stdexcept>
#include <unordered_set>

#include "core/foundations/bytes.h"
#include "core/foundations/units.h"
#include "core/wallet/wallet.h"

namespace halvoren {

namespace {

// Decimals kept by prices that come out of a division: beyond every currency's
// precision, and small enough that a price times a coin value stays within 38 digits.
constexpr int kPricePlaces = 10;

// Arithmetic past 38 digits has no meaningful answer here: it is unknown.
template <class F>
Decimal or_nan(F &&f) {
  try {
    // Only std::overflow_error becomes NaN; any other exception passes through.
    return f();
  } catch (const std::overflow_error &) {
    return Decimal::nan();
  }
}

// The price of a transaction's time: its block time, or now while it is not mined.
// Returns whether the price is final (mined) as well.
std::pair<Decimal, bool> price_at(const Abstract_Wallet &wallet, const FiatRates &fx, const std::string &txid) {
  // A timestamp means the transaction is mined, so its price is final.
  if (std::optional<int64_t> time = wallet.get_tx_height(txid).timestamp) return {fx.timestamp_rate(*time), true};
  return {fx.exchange_rate(), false};
}

// The user's value of a transaction in a currency, when it is a finite number.
std::optional<Decimal> user_fiat_value(const Abstract_Wallet &wallet, const std::string &txid,
                                       const std::string &currency) {
  std::optional<std::string> text = wallet.get_fiat_value(txid, currency);
  if (!text) return std::nullopt;
  std::optional<Decimal> value = Decimal::parse(*text);
  // Stored text that does not parse, or parses to NaN or infinity, counts as no user value, so the
  // caller falls back to the rate.
  if (!value || !value->is_finite()) return std::nullopt;
  return value;
}

// The transaction's effect on the wallet's funds, from its bookkeeping.
int64_t wallet_value(const Abstract_Wallet &wallet, const std::string &txid) {
  // The set counts an address once even when it appears on both the input and output side.
  std::unordered_set<std::string> addresses;
  for (const std::string &a : wallet.db().get_txi_addresses(txid)) addresses.insert(a);
  for (const std::string &a : wallet.db().get_txo_addresses(txid)) addresses.insert(a);
  int64_t value = 0;
  for (const std::string &a : addresses) value += wallet.get_tx_delta(txid, a);
  return value;
}

}  // namespace

json::Value fiat_json(const Decimal &amount, const std::string &currency) {
  return Fiat(amount, currency).to_string();
}

// ---------------------------------------------------------------- acquisition prices

AcquisitionPrices::AcquisitionPrices(const Abstract_Wallet &wallet, const FiatRates &fx)
    : wallet_(wallet),
      fx_(fx),
      lock_(wallet.lock),
      transaction_lock_(wallet.transaction_lock),
      currency_(fx.get_currency()) {}

AcquisitionPrices::Inputs AcquisitionPrices::wallet_inputs(const std::string &txid) const {
  Inputs inputs;
  for (const std::string &address : wallet_.db().get_txi_addresses(txid))
    for (const auto &[outpoint, value] : wallet_.db().get_txi_addr(txid, address))
      inputs.emplace_back(outpoint.substr(0, outpoint.find(':')), value);
  return inputs;
}

bool AcquisitionPrices::has_wallet_inputs(const std::string &txid) const {
  // A transaction without wallet input addresses is priced from its own rate or user value, not
  // from a funding chain.
  return !wallet_.db().get_txi_addresses(txid).empty();
}

std::string AcquisitionPrices::cache_key(const std::string &txid, int64_t value) const {
  // The currency and value are in the key, so prices in two currencies or for two coin values of
  // one transaction stay apart, e.g. "abc:EUR:5000".
  return txid + ":" + currency_ + ":" + std::to_string(value);
}

const Decimal *AcquisitionPrices::cached(const std::string &txid, int64_t value) const {
  auto it = wallet_.coin_price_cache_.find(cache_key(txid, value));
  return it == wallet_.coin_price_cache_.end() ? nullptr : &it->second;
}

Decimal AcquisitionPrices::coin_price(const std::string &txid, int64_t value) {
  // Checked in order: the wallet's cache, then direct pricing without wallet inputs, then the
  // averages of the funding chain. input_price may then add the result to the cache.
  if (const Decimal *price = cached(txid, value)) return *price;
  if (!has_wallet_inputs(txid)) return price_without_inputs(txid, value).value;
  compute_averages(txid);
  return input_price(txid, value).value;
}

Decimal AcquisitionPrices::average_price(const std::string &txid) {
  compute_averages(txid);
  // compute_averages always assigns the root when it is missing, so `at` finds it.
  return averages_.at(txid).value;
}

void AcquisitionPrices::compute_averages(const std::string &root) {
  // Depth first over funding transactions: a transaction is expanded once (its inputs
  // pushed), and computed when it comes back to the top with every input known. An
  // input whose transaction is still open is a cycle: it stays unknown.
  std::vector<std::string> stack{root};
  std::unordered_set<std::string> open;
  while (!stack.empty()) {
    // A copy, not a reference: push_back below may reallocate the stack.
    const std::string txid = stack.back();
    if (averages_.contains(txid)) {
      stack.pop_back();
      continue;
    }
    // Inputs are read on both visits: the first decides what to push, the second averages them.
    const Inputs inputs = wallet_inputs(txid);
    // On the first visit, push only funding transactions that need an average of their own. Those
    // already done, open (a cycle), cached or without wallet inputs are priced directly. If
    // nothing was pushed, the average is computed at once.
    if (open.insert(txid).second) {
      const size_t before = stack.size();
      for (const auto &[funding, value] : inputs)
        if (!averages_.contains(funding) && !open.contains(funding) && !cached(funding, value) &&
            has_wallet_inputs(funding))
          stack.push_back(funding);
      if (stack.size() != before) continue;
    }
    // A funding transaction still open here is part of a cycle and gets NaN from input_price.
    averages_[txid] = average_of(inputs);
    open.erase(txid);
    stack.pop_back();
  }
}

// The average price per whole coin: the inputs' total fiat times 10^8, divided by their total
// value in mivs. E.g. a total of 40 over 100,000,000 mivs gives 40.
AcquisitionPrices::Price AcquisitionPrices::average_of(const Inputs &inputs) {
  if (inputs.empty()) return {Decimal::nan(), false};
  Decimal total;
  int64_t input_value = 0;
  bool settled = true;
  for (const auto &[funding, value] : inputs) {
    const Price price = input_price(funding, value);
    total = or_nan([&] { return total + price.value; });
    settled = settled && price.settled;
    // A negative value or a sum past int64 makes the whole average unknown and unsettled. So does
    // a total of zero.
    if (value < 0 || __builtin_add_overflow(input_value, value, &input_value)) return {Decimal::nan(), false};
  }
  if (input_value == 0) return {Decimal::nan(), false};
  return {or_nan([&] { return total.scaleb(8).divide(Decimal(input_value), kPricePlaces); }), settled};
}

AcquisitionPrices::Price AcquisitionPrices::input_price(const std::string &txid, int64_t value) {
  // A cached price is settled by construction.
  if (const Decimal *price = cached(txid, value)) return {*price, true};
  if (!has_wallet_inputs(txid)) return price_without_inputs(txid, value);
  auto average = averages_.find(txid);
  // A missing average means this funding transaction was open when its spender was averaged.
  if (average == averages_.end()) return {Decimal::nan(), false};  // a cycle
  // Rounded to kPricePlaces decimals. Only settled, finite prices enter the wallet's cache.
  Price price{or_nan([&] { return fiat_value(value, average->second.value).quantize(-kPricePlaces); }),
              average->second.settled};
  if (price.settled && price.value.is_finite()) wallet_.coin_price_cache_[cache_key(txid, value)] = price.value;
  return price;
}

AcquisitionPrices::Price AcquisitionPrices::price_without_inputs(const std::string &txid, int64_t value) const {
  if (std::optional<Decimal> user = user_fiat_value(wallet_, txid, currency_)) {
    // The user valued the whole transaction: each coin takes its share.
    const int64_t received = wallet_value(wallet_, txid);
    // The user's value covers the whole transaction, so each coin gets its share. E.g. 300 over
    // 3,000,000 received gives a 1,000,000 coin 100. When nothing was received, or the coin is the
    // whole amount, it gets the full value. A user value counts as settled even when the
    // transaction is unmined.
    if (received <= 0 || received == value) return {*user, true};
    return {or_nan([&] { return (*user * Decimal(value)).divide(Decimal(received), kPricePlaces); }), true};
  }
  const auto [rate, mined] = price_at(wallet_, fx_, txid);
  // A rate-based price is settled only once the transaction is mined.
  return {fiat_value(value, rate), mined};
}

Decimal AcquisitionPrices::unrealized_gains() {
  UtxoQuery query;
  query.include_fuzo = true;
  const Decimal rate = fx_.exchange_rate();
  Decimal gains;
  for (const PartialTxInput &coin : wallet_.get_utxos(query)) {
    // One coin without a trusted value makes the whole figure unknown. Each coin adds its value at
    // the current rate minus its acquisition price.
    if (!coin.trusted_value) return Decimal::nan();
    const int64_t value = *coin.trusted_value;
    const Decimal price = coin_price(bh2u(coin.prevout.txid), value);
    gains = or_nan([&] { return gains + fiat_value(value, rate) - price; });
  }
  return gains;
}

// ---------------------------------------------------------------- records and summary

HistoryFiat::HistoryFiat(const Abstract_Wallet &wallet, const FiatRates &fx)
    : wallet_(wallet),
      fx_(fx),
      currency_(fx.get_currency()),
      capital_gains_(fx.get_history_capital_gains_config()),
      prices_(wallet, fx) {}

void HistoryFiat::add_fields(json::Object &record, const std::string &txid, int64_t value,
                             std::optional<int64_t> fee) {
  // The rate is taken even when the user's value replaces value × rate, since "fiat_rate" is
  // always written.
  const Decimal rate = price_at(wallet_, fx_, txid).first;
  const std::optional<Decimal> user = user_fiat_value(wallet_, txid, currency_);
  const Decimal fiat = user ? *user : fiat_value(value, rate);
  const Decimal fiat_fee = fee ? fiat_value(*fee, rate) : Decimal();
  record.set("fiat_currency", currency_);
  record.set("fiat_rate", fiat_json(rate, currency_));
  record.set("fiat_value", fiat_json(fiat, currency_));
  // A zero fiat fee, including the default when there is no fee, is written as null.
  record.set("fiat_fee", fiat_fee.is_zero() ? json::Value() : fiat_json(fiat_fee, currency_));
  record.set("fiat_default", !user);
  if (value >= 0) {
    // A zero value counts as incoming.
    incoming_ = or_nan([&] { return incoming_ + fiat; });
    return;
  }
  // An outgoing record's fiat value at the default rate is negative, so subtracting it adds to the
  // outgoing total.
  outgoing_ = or_nan([&] { return outgoing_ - fiat; });
  if (!capital_gains_) return;
  const Decimal acquisition = fiat_value(-value, prices_.average_price(txid));
  // The gain is the sale's worth minus what its coins cost. E.g. fiat -200 with acquisition 150
  // gives 50.
  const Decimal gain = or_nan([&] { return -fiat - acquisition; });
  record.set("acquisition_price", fiat_json(acquisition, currency_));
  record.set("capital_gain", fiat_json(gain, currency_));
  gains_ = or_nan([&] { return gains_ + gain; });
}

void HistoryFiat::add_summary(json::Object &summary, int64_t start_balance, int64_t end_balance,
                              std::optional<int64_t> start_time, std::optional<int64_t> end_time) {
  // Without a time the rate is NaN, so that balance is written as unknown as well.
  const Decimal start_rate = start_time ? fx_.timestamp_rate(*start_time) : Decimal::nan();
  const Decimal end_rate = end_time ? fx_.timestamp_rate(*end_time) : Decimal::nan();
  summary.set("fiat_currency", currency_);
  if (capital_gains_) summary.set("fiat_capital_gains", fiat_json(gains_, currency_));
  summary.set("fiat_incoming", fiat_json(incoming_, currency_));
  summary.set("fiat_outgoing", fiat_json(outgoing_, currency_));
  // Only with capital gains enabled, since this walks every unspent coin.
  if (capital_gains_) summary.set("fiat_unrealized_gains", fiat_json(prices_.unrealized_gains(), currency_));
  summary.set("fiat_start_balance", fiat_json(fiat_value(start_balance, start_rate), currency_));
  summary.set("fiat_end_balance", fiat_json(fiat_value(end_balance, end_rate), currency_));
  summary.set("fiat_start_value", fiat_json(start_rate, currency_));
  summary.set("fiat_end_value", fiat_json(end_rate, currency_));
}

// ---------------------------------------------------------------- the wallet's side

Decimal Abstract_Wallet::default_fiat_value(const std::string &txid, const FiatRates &fx) const {
  std::lock_guard guard(lock);
  std::lock_guard tx_guard(transaction_lock);
  // Takes both locks itself. The calls below get them from the AcquisitionPrices constructor; the
  // locks are recursive, so callers already holding them do not deadlock.
  return fiat_value(wallet_value(*this, txid), price_at(*this, fx, txid).first);
}

Decimal Abstract_Wallet::coin_price(const std::string &txid, int64_t value, const FiatRates &fx) const {
  // Each call builds a fresh AcquisitionPrices, so averages are not reused between calls; only the
  // wallet's cache persists.
  return AcquisitionPrices(*this, fx).coin_price(txid, value);
}

Decimal Abstract_Wallet::average_price(const std::string &txid, const FiatRates &fx) const {
  return AcquisitionPrices(*this, fx).average_price(txid);
}

Decimal Abstract_Wallet::unrealized_gains(const FiatRates &fx) const {
  return AcquisitionPrices(*this, fx).unrealized_gains();
}

void Abstract_Wallet::clear_coin_price_cache() const {
  std::lock_guard guard(lock);
  // Clears cached prices of every currency at once.
  coin_price_cache_.clear();
}

}  // namespace halvoren
