#include "core/wallet/fiat_rates.h"

#include <cstdio>
#include <stdexcept>

#include "core/foundations/chain_params.h"
#include "core/foundations/units.h"

namespace halvoren {

std::string local_date(int64_t time) {
  const LocalDateTime dt = *timestamp_to_datetime(time);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", dt.year, dt.month, dt.day);
  return text;
}

Decimal FiatRates::timestamp_rate(int64_t time) const {
  std::string date;
  try {
    date = local_date(time);
  } catch (const std::invalid_argument &) {
    return Decimal::nan();  // a time no calendar holds has no rate
  }
  return history_rate(date);
}

static_assert(COIN == 100'000'000, "a miv is the 8th decimal of a coin");

Decimal fiat_value(int64_t mivs, const Decimal &rate) {
  try {
    return Decimal(mivs, -8) * rate;
  } catch (const std::overflow_error &) {
    return Decimal::nan();
  }
}

}  // namespace halvoren
