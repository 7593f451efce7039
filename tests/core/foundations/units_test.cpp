#include "core/foundations/units.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <type_traits>

#include "core/foundations/chain_params.h"

namespace halvoren {
namespace {

Decimal D(const char *text) { return Decimal::from_string(text); }

TEST(UnitsTable, LooksUpBothWays) {
  EXPECT_EQ(base_units_list(), (std::vector<std::string>{"ZUNO", "mZUNO", "uZUNO", "mivs"}));
  ASSERT_EQ(base_units().size(), 4u);
  for (const auto &[name, dp] : base_units()) {
    EXPECT_EQ(base_unit_name_to_decimal_point(name), dp);
    EXPECT_EQ(decimal_point_to_base_unit_name(dp), name);
  }
  EXPECT_EQ(base_unit_name_to_decimal_point("mZUNO"), 5);
  EXPECT_EQ(decimal_point_to_base_unit_name(2), "uZUNO");
  EXPECT_EQ(DECIMAL_POINT_DEFAULT, 8);
}

TEST(UnitsTable, UnknownUnitsCarryTheValue) {
  try {
    decimal_point_to_base_unit_name(7);
    FAIL() << "no exception";
  } catch (const UnknownBaseUnit &e) {
    EXPECT_EQ(e.value(), "7");
  }
  try {
    base_unit_name_to_decimal_point("zuno");  // names are case-sensitive
    FAIL() << "no exception";
  } catch (const UnknownBaseUnit &e) {
    EXPECT_EQ(e.value(), "zuno");
  }
  EXPECT_THROW(base_unit_name_to_decimal_point("BTC"), HalvorenError);
}

TEST(UnitsFormat, AmountTexts) {
  struct Case {
    AmountArg x;
    int num_zeros, decimal_point;
    std::optional<int> precision;
    bool is_diff, whitespaces;
    const char *out;
  };
  const Case cases[] = {
      {std::nullopt, 0, 8, {}, false, false, "unknown"},
      {SPEND_MAX, 0, 8, {}, false, false, "max"},
      {"!", 8, 8, {}, true, true, "max"},
      {0, 0, 8, {}, false, false, "0."},
      {0, 0, 8, {}, true, false, "+0."},
      {1, 0, 8, {}, false, false, "0.00000001"},
      {123456789, 0, 8, {}, false, false, "1.23456789"},
      {123456789, 0, 8, {}, true, false, "+1.23456789"},
      {-123456789, 0, 8, {}, true, false, "-1.23456789"},
      {-123456789, 0, 8, {}, false, false, "-1.23456789"},
      {150000000, 0, 8, {}, false, false, "1.5"},
      {1000000000, 0, 8, {}, false, false, "10."},
      {1000000000, 8, 8, {}, false, false, "10.00000000"},
      {150000000, 2, 8, {}, false, false, "1.50"},
      {12345, 0, 5, {}, false, false, "0.12345"},
      {1, 0, 5, {}, false, false, "0.00001"},
      {123456789, 0, 2, {}, false, false, "1234567.89"},
      {5, 8, 0, {}, false, false, "5.00000000"},
      {5, 0, 0, {}, false, false, "5."},
      {INT64_MAX, 0, 8, {}, false, false, "92233720368.54775807"},
      {INT64_MIN, 0, 8, {}, false, false, "-92233720368.54775808"},
      // A precision below the unit's digits rounds, ties to even.
      {123456789, 0, 8, 2, false, false, "1.23"},
      {125000000, 0, 8, 1, false, false, "1.2"},
      {135000000, 0, 8, 1, false, false, "1.4"},
      {199999999, 0, 8, 2, false, false, "2."},
      // Precision 0 writes every decimal the value carries.
      {D("1000.5"), 0, 0, 0, false, false, "1000.5"},
      {D("0.000000005"), 0, 0, 0, false, false, "0.000000005"},
      // Decimal amounts are not cut to 8 places first, only by the precision.
      {D("150000000.5"), 0, 8, {}, false, false, "1.5"},
      {D("150000001.5"), 0, 8, {}, false, false, "1.50000002"},
      {D("1E+8"), 0, 8, {}, false, false, "1."},
      {150000000, 2, 8, {}, false, true, "     1.50      "},
      {1, 0, 8, {}, false, true, "     0.00000001"},
      {1000000000, 0, 8, {}, false, true, "    10.        "},
      {-150000000, 0, 8, {}, true, true, "    -1.5       "},
      {12345678, 0, 2, {}, false, true, "      123456.78"},
      {5, 0, 0, {}, false, true, "             5."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(format_satoshis(c.x, c.num_zeros, c.decimal_point, c.precision, c.is_diff, c.whitespaces), c.out);
  }
  EXPECT_EQ(format_satoshis(std::optional<int64_t>{}), "unknown");
  EXPECT_EQ(format_satoshis(std::optional<int64_t>{250000000}), "2.5");
  EXPECT_THROW(format_satoshis("1.5"), std::invalid_argument);
  EXPECT_EQ(decimal_separator(), ".");
}

TEST(UnitsFormat, WhitespacesAlignColumns) {
  // Every text is 15 wide with the separator in the same column.
  for (int64_t v : {1LL, 150000000LL, 1234567890123LL, -5LL, 0LL}) {
    std::string s = format_satoshis(v, 0, 8, std::nullopt, false, true);
    SCOPED_TRACE(s);
    EXPECT_EQ(s.size(), 15u);
    EXPECT_EQ(s.find('.'), 6u);
  }
}

TEST(UnitsFormat, PlainTexts) {
  struct Case {
    AmountArg x;
    int decimal_point;
    const char *out;
  };
  const Case cases[] = {
      {"!", 8, "max"},
      {SPEND_MAX, 0, "max"},
      {0, 8, "0"},
      {1, 8, "0.00000001"},
      {100000000, 8, "1"},
      {150000000, 8, "1.5"},
      {10000000000, 8, "100"},
      {-150000000, 8, "-1.5"},
      {12345, 5, "0.12345"},
      {5, 0, "5"},
      {1000, 0, "1000"},
      {INT64_MAX, 8, "92233720368.54775807"},
      // Exactly 8 decimals, ties to even.
      {D("0.5"), 8, "0"},
      {D("1.5"), 8, "0.00000002"},
      {D("2.5"), 8, "0.00000002"},
      {D("1E+2"), 0, "100"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(format_satoshis_plain(c.x, c.decimal_point), c.out);
  }
  EXPECT_THROW(format_satoshis_plain(std::nullopt), std::invalid_argument);
}

TEST(UnitsFormat, FeeRates) {
  EXPECT_EQ(format_fee_satoshis(1000), "1000.");
  EXPECT_EQ(format_fee_satoshis(D("1000.5")), "1000.5");
  EXPECT_EQ(format_fee_satoshis(D("1000.50")), "1000.5");
  EXPECT_EQ(format_fee_satoshis(0), "0.");
  // num_zeros never pads a fee rate.
  EXPECT_EQ(format_fee_satoshis(1000, 5), "1000.");
  EXPECT_EQ(format_fee_satoshis(D("1000.25"), 0, 1), "1000.2");
  EXPECT_EQ(format_fee_satoshis(std::nullopt), "unknown");

  EXPECT_EQ(quantize_feerate(std::nullopt), std::nullopt);
  struct Case {
    const char *in, *out;
  };
  for (const Case &c : {Case{"1000.5", "1000"}, Case{"1001.5", "1001"}, Case{"1000.51", "1001"},
                        Case{"1000.49", "1000"}, Case{"1000", "1000"}, Case{"0.5", "0"}, Case{"1E+3", "1000"}}) {
    SCOPED_TRACE(c.in);
    std::optional<Decimal> q = quantize_feerate(D(c.in));
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->to_string(), c.out);
  }
  EXPECT_EQ(quantize_feerate(Decimal(1200))->to_string(), "1200");
}

TEST(UnitsWrappers, Satoshis) {
  Satoshis a(150000000), b(50000000);
  EXPECT_EQ(a.to_string(), "1.5");
  EXPECT_EQ(Satoshis(0).to_string(), "0.");
  EXPECT_EQ(a + b, Satoshis(200000000));
  EXPECT_EQ((a + b).to_string(), "2.");
  EXPECT_NE(a, b);
  Satoshis copy = a;
  copy.value += 1;
  EXPECT_EQ(a.value, 150000000);
}

TEST(UnitsWrappers, FiatTextAndEquality) {
  static_assert(!std::is_constructible_v<Fiat, double, std::string>, "binary floating point is refused");
  static_assert(!std::is_constructible_v<Fiat, float, std::string>, "binary floating point is refused");
  static_assert(std::is_constructible_v<Fiat, Decimal, std::string>);

  EXPECT_EQ(Fiat(std::nullopt, "EUR").to_string(), "No Data");
  EXPECT_EQ(Fiat(Decimal::nan(), "EUR").to_string(), "No Data");
  EXPECT_EQ(Fiat(D("1.5"), "EUR").to_string(), "1.50");
  EXPECT_EQ(Fiat(D("1234.5678"), "USD").to_string(), "1234.57");
  EXPECT_EQ(Fiat(D("0.125"), "USD").to_string(), "0.12");
  EXPECT_EQ(Fiat(D("-3"), "USD").to_string(), "-3.00");
  EXPECT_EQ(Fiat(D("1.5"), "EUR").to_ui_string(), "1.50 EUR");
  EXPECT_EQ(Fiat(std::nullopt, "EUR").to_ui_string(), "No Data EUR");

  EXPECT_EQ(Fiat(D("1.5"), "EUR"), Fiat(D("1.50"), "EUR"));
  EXPECT_NE(Fiat(D("1.5"), "EUR"), Fiat(D("1.5"), "USD"));
  EXPECT_NE(Fiat(D("1.5"), "EUR"), Fiat(D("1.51"), "EUR"));
  EXPECT_EQ(Fiat(Decimal::nan(), "EUR"), Fiat(Decimal::nan(), "EUR"));
  EXPECT_NE(Fiat(Decimal::nan(), "EUR"), Fiat(Decimal::nan(), "USD"));
  EXPECT_NE(Fiat(Decimal::nan(), "EUR"), Fiat(D("1"), "EUR"));
  EXPECT_EQ(Fiat(std::nullopt, "EUR"), Fiat(std::nullopt, "EUR"));
  EXPECT_NE(Fiat(std::nullopt, "EUR"), Fiat(D("0"), "EUR"));
}

TEST(UnitsWrappers, FiatAddition) {
  Fiat sum = Fiat(D("1.10"), "EUR") + Fiat(D("2.205"), "EUR");
  EXPECT_EQ(sum.ccy, "EUR");
  ASSERT_TRUE(sum.value.has_value());
  EXPECT_EQ(sum.value->to_string(), "3.305");
  EXPECT_EQ(sum.to_string(), "3.30");
  EXPECT_FALSE((Fiat(std::nullopt, "EUR") + Fiat(D("1"), "EUR")).value.has_value());
  EXPECT_THROW(Fiat(D("1"), "EUR") + Fiat(D("1"), "USD"), std::invalid_argument);
}

// Runs each test in a fixed time zone and puts the process's zone back afterwards.
class UnitsTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *tz = std::getenv("TZ");
    if (tz != nullptr) saved_ = tz;
    use_zone("UTC0");
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void use_zone(const char *zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

constexpr int64_t kJan2 = 1767323045;  // 2026-01-02 03:04:05 UTC

TEST_F(UnitsTime, FormatTimeAndDateTime) {
  EXPECT_EQ(format_time(kJan2), "2026-01-02 03:04");
  EXPECT_EQ(format_time(0), "1970-01-01 00:00");
  EXPECT_EQ(format_time(std::nullopt), "Unknown");
  EXPECT_EQ(timestamp_to_datetime(std::nullopt), std::nullopt);
  std::optional<LocalDateTime> dt = timestamp_to_datetime(kJan2);
  ASSERT_TRUE(dt.has_value());
  EXPECT_EQ(dt->year, 2026);
  EXPECT_EQ(dt->month, 1);
  EXPECT_EQ(dt->day, 2);
  EXPECT_EQ(dt->second, 5);
  EXPECT_EQ(dt->utc_offset, 0);

  use_zone("EST5");
  EXPECT_EQ(format_time(kJan2), "2026-01-01 22:04");
  EXPECT_EQ(timestamp_to_datetime(kJan2)->utc_offset, -5 * 3600);
}

TEST_F(UnitsTime, AgeWording) {
  struct Case {
    int64_t seconds;
    const char *text;
  };
  const Case cases[] = {
      {0, "less than a minute"},
      {29, "less than a minute"},
      {30, "less than a minute"},  // half a minute rounds to even: 0
      {89, "1 minutes"},
      {90, "2 minutes"},
      {150, "2 minutes"},  // 2.5 rounds to even
      {44 * 60, "44 minutes"},
      {44 * 60 + 29, "44 minutes"},
      {44 * 60 + 31, "about 1 hour"},
      {89 * 60, "about 1 hour"},
      {90 * 60, "about 2 hours"},
      {150 * 60, "about 2 hours"},
      {210 * 60, "about 4 hours"},
      {1439 * 60, "about 24 hours"},
      {1440 * 60, "1 day"},
      {2879 * 60, "1 day"},
      {2880 * 60, "2 days"},
      {43200 * 60, "30 days"},
      {43219 * 60, "30 days"},
      {43220 * 60, "about 1 month"},
      {86399 * 60, "about 1 month"},
      {86400 * 60, "2 months"},
      {525599 * 60, "12 months"},
      {525600 * 60, "about 1 year"},
      {1051199 * 60, "about 1 year"},
      {1051200 * 60, "over 2 years"},
      {10 * 525600 * 60LL, "over 10 years"},
  };
  const int64_t now = kJan2 + 20LL * 365 * 86400;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(time_difference(c.seconds), c.text);
    EXPECT_EQ(time_difference(-c.seconds), c.text);
    if (c.seconds > 0) {
      EXPECT_EQ(age(now - c.seconds, now), std::string(c.text) + " ago");
      EXPECT_EQ(age(now + c.seconds, now), std::string("in ") + c.text);
    }
  }
  EXPECT_EQ(age(now, now), "in less than a minute");
  EXPECT_EQ(age(now - 20, now, true), "20 seconds ago");
  EXPECT_EQ(age(now - 30, now, true), "30 seconds ago");
  EXPECT_EQ(age(now - 31, now, true), "1 minutes ago");
  EXPECT_EQ(age(std::nullopt, now), "Unknown");
  // Without an explicit "since" the clock decides.
  EXPECT_EQ(age(static_cast<int64_t>(std::time(nullptr)) - 3 * 86400), "3 days ago");
}

TEST_F(UnitsTime, AgeMeasuresLocalWallClock) {
  // Central European time springs forward at 2026-03-29 01:00 UTC: one real hour covers
  // two hours of local clock time.
  use_zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const int64_t before = 1774744200;  // 00:30 UTC, 01:30 local
  const int64_t after = before + 3600;  // 01:30 UTC, 03:30 local
  EXPECT_EQ(age(before, after), "about 2 hours ago");
  EXPECT_EQ(format_time(after), "2026-03-29 03:30");
}

TEST(UnitsExplorer, LinksPerNetwork) {
  const NetworkParams *main = &BitcoinMainnet();
  const NetworkParams *test = &BitcoinTestnet();
  ASSERT_GE(block_explorer_info(main).size(), 3u);
  ASSERT_GE(block_explorer_info(test).size(), 2u);
  EXPECT_EQ(block_explorer_info(main).back().name, "system default");
  EXPECT_EQ(&block_explorer_info(&BitcoinRegtest()), &block_explorer_info(test));

  const std::string first = block_explorer_info(main).front().name;
  const std::string base = block_explorer_info(main).front().base;
  EXPECT_EQ(block_explorer("", main), first);
  EXPECT_EQ(block_explorer("no such explorer", main), first);
  EXPECT_EQ(block_explorer("system default", main), "system default");
  // A main-network explorer is not valid on the test network.
  EXPECT_EQ(block_explorer(first, test), block_explorer_info(test).front().name);

  EXPECT_EQ(block_explorer_URL("system default", "tx", "ab12", main), "blockchain:/tx/ab12");
  EXPECT_EQ(block_explorer_URL("system default", "addr", "XyZ", test), "blockchain:/address/XyZ");
  EXPECT_EQ(block_explorer_URL("", "tx", "ab12", main), base + "tx/ab12");
  EXPECT_EQ(block_explorer_URL("", "block", "ab12", main), std::nullopt);
  for (const BlockExplorer &be : block_explorer_info(main)) {
    SCOPED_TRACE(be.name);
    EXPECT_TRUE(be.base.starts_with("https://") || be.base == "blockchain:/");
    EXPECT_EQ(block_explorer_URL(be.name, "addr", "a", main), be.base + "address/a");
  }
}

}  // namespace
}  // namespace halvoren
