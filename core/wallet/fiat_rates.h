// What the wallet asks of the exchange-rate service to put fiat values on its history.
//
// The service implements FiatRates; the wallet layer sees nothing else of it. Every
// rate is the price of one ZUNO in the service's currency, an exact decimal, NaN when
// unknown. Implementations are read from the calling thread while the wallet holds its
// locks: they must answer from memory, never wait for the network.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/foundations/decimal.h"

namespace halvoren {

class FiatRates {
 public:
  virtual ~FiatRates() = default;

  // The currency code ("EUR").
  virtual std::string get_currency() const = 0;
  // Decimals the currency is shown and compared with (2 for most, 0 for JPY, 8 for BTC).
  virtual int ccy_precision() const = 0;
  // Price on a local calendar date "YYYY-MM-DD" (local_date()); NaN when unknown.
  virtual Decimal history_rate(const std::string &date) const = 0;
  // Current price; NaN when unknown.
  virtual Decimal exchange_rate() const = 0;
  // Whether acquisition prices and capital gains are wanted in the history.
  virtual bool get_history_capital_gains_config() const = 0;
  // The user's text without the thousands separators of the display locale
  // ("1,234.5" -> "1234.5"); nothing else changes.
  virtual std::string remove_thousands_separator(std::string_view text) const = 0;

  // history_rate() of the local date of a Unix time.
  Decimal timestamp_rate(int64_t time) const;
};

// The local calendar date of a Unix time, "YYYY-MM-DD". Throws std::invalid_argument
// for a time the calendar cannot hold (timestamp_rate() gives NaN for it).
std::string local_date(int64_t time);

// mivs / COIN * rate, exact; NaN when the rate is NaN or the product passes 38 digits.
Decimal fiat_value(int64_t mivs, const Decimal &rate);

}  // namespace halvoren
