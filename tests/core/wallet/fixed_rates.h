// A rate table for tests: fixed prices per local date and a current price, in one
// currency, with "," as the thousands separator.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <string_view>

#include "core/wallet/fiat_rates.h"

namespace halvoren::testing {

class FixedRates : public FiatRates {
 public:
  explicit FixedRates(std::string currency = "EUR", int precision = 2)
      : currency_(std::move(currency)), precision_(precision) {}

  // The price on the local date of `time`.
  void set_rate_at(int64_t time, const char *rate) { daily_[local_date(time)] = Decimal::from_string(rate); }
  void set_current(const char *rate) { current_ = Decimal::from_string(rate); }
  bool capital_gains = true;

  std::string get_currency() const override { return currency_; }
  int ccy_precision() const override { return precision_; }
  Decimal history_rate(const std::string &date) const override {
    auto it = daily_.find(date);
    return it == daily_.end() ? Decimal::nan() : it->second;
  }
  Decimal exchange_rate() const override { return current_; }
  bool get_history_capital_gains_config() const override { return capital_gains; }
  std::string remove_thousands_separator(std::string_view text) const override {
    std::string out(text);
    out.erase(std::remove(out.begin(), out.end(), ','), out.end());
    return out;
  }

 private:
  std::string currency_;
  int precision_;
  std::map<std::string, Decimal> daily_;
  Decimal current_ = Decimal::nan();
};

}  // namespace halvoren::testing
