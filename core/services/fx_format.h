// How fiat amounts are shown: each currency's number of decimals, and the fixed-point
// text with thousands separators ("1,234.50").
#pragma once

#include <string>
#include <string_view>

#include "core/foundations/decimal.h"

namespace halvoren {

// Decimals a currency is shown with: 0 for JPY, 3 for KWD, 8 for BTC, 2 for every code
// not in the table (also for unknown ones).
int fx_ccy_precision(std::string_view code);

// `amount` rounded half-even to `precision` decimals and written with exactly that many,
// with "," between groups of three digits when `commas`. NaN and infinities are written
// as their Decimal text ("NaN").
std::string fx_amount_text(const Decimal &amount, int precision, bool commas);

// `text` without the "," that fx_amount_text puts between digit groups.
std::string fx_remove_thousands_separator(std::string_view text);

}  // namespace halvoren
