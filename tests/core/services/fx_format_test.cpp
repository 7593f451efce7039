// Fiat amounts as shown: each currency's decimals, rounding and thousands separators.
#include <gtest/gtest.h>

#include <string>

#include "core/foundations/decimal.h"
#include "core/services/fx_format.h"

namespace halvoren {
namespace {

// Checks the shown-decimals table, exact-match only, so lowercase, longer, empty and unlisted
// codes all get the default 2. Then checks fx_amount_text, which rounds half to even to a given
// number of places and can group thousands with commas, and fx_remove_thousands_separator, which
// undoes that grouping.
TEST(FxFormat, PrecisionOfEveryListedCurrencyAndTheDefault) {
  const struct {
    const char *code;
    int precision;
  } cases[] = {
      {"BHD", 3},
      {"BIF", 0},
      {"BYR", 0},
      {"CLF", 4},
      {"CLP", 0},
      {"CVE", 0},
      {"DJF", 0},
      {"GNF", 0},
      {"IQD", 3},
      {"ISK", 0},
      {"JOD", 3},
      {"JPY", 0},
      {"KMF", 0},
      {"KRW", 0},
      {"KWD", 3},
      {"LYD", 3},
      {"MGA", 1},
      {"MRO", 1},
      {"OMR", 3},
      {"PYG", 0},
      {"RWF", 0},
      {"TND", 3},
      {"UGX", 0},
      {"UYI", 0},
      {"VND", 0},
      {"VUV", 0},
      {"XAF", 0},
      {"XAU", 4},
      {"XOF", 0},
      {"XPF", 0},
      {"BTC", 8},
      {"ETH", 8},
      // Not in the table.
      {"USD", 2},
      {"EUR", 2},
      {"ZZZ", 2},
      {"", 2},
      {"jpy", 2},
      {"BTCX", 2},
  };
  for (const auto &c : cases) EXPECT_EQ(fx_ccy_precision(c.code), c.precision) << c.code;
}

// Ties go to the even digit: 2.5 gives 2 but 3.5 gives 4, and 0.125 gives 0.12 but 0.135 gives
// 0.14. Rounding can carry into a new group: 999.995 becomes 1,000.00. The minus sign stays
// outside the grouping, and zero is padded to the precision.
TEST(FxFormat, RoundsHalfEvenAndGroupsThousands) {
  const struct {
    const char *amount;
    int precision;
    bool commas;
    const char *text;
  } cases[] = {
      {"1234567.891", 2, true, "1,234,567.89"},
      {"1234567.891", 2, false, "1234567.89"},
      {"1234567.5", 0, true, "1,234,568"},
      {"2.5", 0, true, "2"},  // half-even
      {"3.5", 0, true, "4"},
      {"0.125", 2, true, "0.12"},
      {"0.135", 2, true, "0.14"},
      {"999.995", 2, true, "1,000.00"},
      {"100", 2, true, "100.00"},
      {"1000", 0, true, "1,000"},
      {"100000", 0, true, "100,000"},
      {"-1234.5", 2, true, "-1,234.50"},
      {"-123", 0, true, "-123"},
      {"0.000000015", 8, true, "0.00000002"},
      {"12345678901234567890.1", 2, true, "12,345,678,901,234,567,890.10"},
      {"0", 4, true, "0.0000"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(fx_amount_text(Decimal::from_string(c.amount), c.precision, c.commas), c.text) << c.amount;
  // A NaN amount is given back as the text "NaN", not formatted.
  EXPECT_EQ(fx_amount_text(Decimal::nan(), 2, true), "NaN");
}

TEST(FxFormat, ThousandsSeparatorsComeOutAgain) {
  EXPECT_EQ(fx_remove_thousands_separator("1,234,567.89"), "1234567.89");
  EXPECT_EQ(fx_remove_thousands_separator("12.5"), "12.5");
  // Formatting with commas and then removing them gives back the plain decimal text.
  EXPECT_EQ(fx_remove_thousands_separator(fx_amount_text(Decimal::from_string("-9876543.21"), 2, true)), "-9876543.21");
}

}  // namespace
}  // namespace halvoren
