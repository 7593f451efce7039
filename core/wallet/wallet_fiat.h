// Fiat values of the wallet's history: what each transaction was worth, what the coins
// it spent had cost (their acquisition price) and the capital gain of selling them.
//
// All amounts are exact decimals; NaN stands for "unknown" and spreads through sums.
// In JSON, a fiat amount is a string in the text form of `Fiat`: exactly two decimals
// ("-180.03"), or the translated "No Data" when unknown. Nothing is rounded before it
// is written.
//
// Both classes hold the wallet's `lock` and `transaction_lock` while they live, so one
// view sees one state of the history; the rates object must answer without taking any
// lock of the wallet.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/foundations/decimal.h"
#include "core/foundations/json.h"
#include "core/wallet/fiat_rates.h"

namespace halvoren {

class Abstract_Wallet;

// The fiat amount as it appears in history records and summaries.
json::Value fiat_json(const Decimal &amount, const std::string &currency);

// Acquisition prices for one view of the history: each transaction's average input
// price is computed once, walking funding chains with an explicit stack (cycles in a
// damaged wallet file give NaN instead of looping). Settled prices go to the wallet's
// cache (see Abstract_Wallet::coin_price).
class AcquisitionPrices {
 public:
  AcquisitionPrices(const Abstract_Wallet &wallet, const FiatRates &fx);
  AcquisitionPrices(const AcquisitionPrices &) = delete;
  AcquisitionPrices &operator=(const AcquisitionPrices &) = delete;

  Decimal coin_price(const std::string &txid, int64_t value);
  Decimal average_price(const std::string &txid);
  Decimal unrealized_gains();

 private:
  // A price and whether it can be cached: every transaction it rests on is mined or
  // valued by the user.
  struct Price {
    Decimal value;
    bool settled = false;
  };
  using Inputs = std::vector<std::pair<std::string, int64_t>>;  // (funding txid, value)

  Inputs wallet_inputs(const std::string &txid) const;
  bool has_wallet_inputs(const std::string &txid) const;
  std::string cache_key(const std::string &txid, int64_t value) const;
  const Decimal *cached(const std::string &txid, int64_t value) const;
  // Fills averages_ for txid and every funding transaction it rests on.
  void compute_averages(const std::string &txid);
  Price average_of(const Inputs &inputs);
  // The price of an input whose funding transaction's average is already known.
  Price input_price(const std::string &txid, int64_t value);
  // Price of a coin whose funding transaction spent none of the wallet's coins.
  Price price_without_inputs(const std::string &txid, int64_t value) const;

  const Abstract_Wallet &wallet_;
  const FiatRates &fx_;
  std::lock_guard<std::recursive_mutex> lock_;
  std::lock_guard<std::recursive_mutex> transaction_lock_;
  const std::string currency_;
  std::unordered_map<std::string, Price> averages_;
};

// The fiat side of one view of the history.
//
// Fields of a record (add_fields): "fiat_currency"; "fiat_rate" (price at the block
// time, the current price while unmined); "fiat_value" (the user's value for this
// transaction and currency, else value x rate); "fiat_fee" (fee x rate; null without a
// fee or when it is zero); "fiat_default" (true without a user value); and for an
// outgoing transaction (value < 0), when capital gains are wanted, "acquisition_price"
// (-value x the average price of its wallet inputs) and "capital_gain" (-fiat value -
// acquisition price).
class HistoryFiat {
 public:
  HistoryFiat(const Abstract_Wallet &wallet, const FiatRates &fx);

  // `value` and `fee` in mivs, as in the record.
  void add_fields(json::Object &record, const std::string &txid, int64_t value, std::optional<int64_t> fee);
  // The summary's fiat fields over the records given to add_fields (see
  // Abstract_Wallet::get_detailed_history); balances in mivs, prices of the given times
  // (unknown without one).
  void add_summary(json::Object &summary, int64_t start_balance, int64_t end_balance,
                   std::optional<int64_t> start_time, std::optional<int64_t> end_time);

 private:
  const Abstract_Wallet &wallet_;
  const FiatRates &fx_;
  const std::string currency_;
  const bool capital_gains_;
  AcquisitionPrices prices_;
  Decimal incoming_, outgoing_, gains_;
};

}  // namespace halvoren
