#include "core/foundations/decimal.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

namespace halvoren {
namespace {

Decimal D(const char *text) { return Decimal::from_string(text); }

// 10^38 - 1: the largest coefficient.
const char *const kMax38 = "99999999999999999999999999999999999999";

TEST(DecimalParse, ReadsAndPrintsBack) {
  struct Case {
    const char *in;
    const char *out;
  };
  const Case cases[] = {
      {"0", "0"},
      {"-0", "-0"},
      {"1", "1"},
      {"+7", "7"},
      {"100", "100"},
      {"1.10", "1.10"},
      {"1.5", "1.5"},
      {".5", "0.5"},
      {"5.", "5"},
      {"007.50", "7.50"},
      {"0.00", "0.00"},
      {"-12.345", "-12.345"},
      {"1e-8", "1E-8"},
      {"0.00000001", "1E-8"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1E-7"},
      {"1E+2", "1E+2"},
      {"1e2", "1E+2"},
      {"12.5e1", "125"},
      {"12.5E3", "1.25E+4"},
      {"-1.23E-10", "-1.23E-10"},
      {"0E+3", "0E+3"},
      {"0E-9", "0E-9"},
      {kMax38, kMax38},
      {"0.000000000099999999999999999999999999999999999999", "9.9999999999999999999999999999999999999E-11"},
      {"NaN", "NaN"},
      {"nan", "NaN"},
      {"Infinity", "Infinity"},
      {"-inf", "-Infinity"},
      {"+INFINITY", "Infinity"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(D(c.in).to_string(), c.out);
    ASSERT_TRUE(Decimal::parse(c.in).has_value());
    EXPECT_EQ(Decimal::parse(c.in)->to_string(), c.out);
  }
}

TEST(DecimalParse, KeepsCoefficientAndExponent) {
  Decimal d = D("1.10");
  EXPECT_EQ(d.coefficient(), 110u);
  EXPECT_EQ(d.exponent(), -2);
  Decimal e = D("-3E+5");
  EXPECT_EQ(e.coefficient(), 3u);
  EXPECT_EQ(e.exponent(), 5);
  EXPECT_TRUE(e.is_negative());
  EXPECT_EQ(Decimal(150000000, -8).to_string(), "1.50000000");
  EXPECT_EQ(Decimal(INT64_MIN).to_string(), "-9223372036854775808");
}

TEST(DecimalParse, RefusesBadText) {
  for (const char *bad : {"", " ", "-", "+", ".", "e5", "1e", "1e+", "1.2.3", " 1", "1 ", "1,5", "0x10", "1_000",
                          "--1", "nanx", "in", "1e5.0", "١"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(D(bad), std::invalid_argument);
    EXPECT_FALSE(Decimal::parse(bad).has_value());
  }
}

TEST(DecimalParse, RefusesTooManyDigitsAndHugeExponents) {
  for (const char *big : {"999999999999999999999999999999999999999", "100000000000000000000000000000000000000",
                          "1.00000000000000000000000000000000000000", "1e9999999999", "1e-99999999999999999999"}) {
    SCOPED_TRACE(big);
    EXPECT_THROW(D(big), std::overflow_error);
    EXPECT_FALSE(Decimal::parse(big).has_value());
  }
  // Leading zeros do not count towards the 38 digits.
  EXPECT_EQ(D("0000000000000000000000000000000000000000001").to_string(), "1");
}

TEST(DecimalFixed, WritesPlacesWithRounding) {
  struct Case {
    const char *in;
    int places;
    Rounding rounding;
    const char *out;
  };
  const Case cases[] = {
      {"1.5", 2, Rounding::HalfEven, "1.50"},
      {"100", 2, Rounding::HalfEven, "100.00"},
      {"1E+2", 1, Rounding::HalfEven, "100.0"},
      {"0.125", 2, Rounding::HalfEven, "0.12"},
      {"0.135", 2, Rounding::HalfEven, "0.14"},
      {"0.125", 2, Rounding::HalfUp, "0.13"},
      {"0.125", 2, Rounding::HalfDown, "0.12"},
      {"0.1251", 2, Rounding::HalfDown, "0.13"},
      {"0.129", 2, Rounding::Down, "0.12"},
      {"-0.125", 2, Rounding::HalfUp, "-0.13"},
      {"2.5", 0, Rounding::HalfEven, "2"},
      {"3.5", 0, Rounding::HalfEven, "4"},
      {"9.995", 2, Rounding::HalfEven, "10.00"},
      {"-0.001", 2, Rounding::HalfEven, "-0.00"},
      {"1E-8", 8, Rounding::HalfEven, "0.00000001"},
      {"1E-8", -1, Rounding::HalfEven, "0.00000001"},
      {"1.50000000", -1, Rounding::HalfEven, "1.50000000"},
      {"1E+3", -1, Rounding::HalfEven, "1000"},
      {"12", 0, Rounding::HalfEven, "12"},
      {"NaN", 2, Rounding::HalfEven, "NaN"},
      {"-Inf", 2, Rounding::HalfEven, "-Infinity"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.in) + " places " + std::to_string(c.places));
    EXPECT_EQ(D(c.in).to_fixed(c.places, c.rounding), c.out);
  }
}

TEST(DecimalQuantize, RoundsTiesByMode) {
  struct Case {
    const char *in;
    int exponent;
    const char *even, *half_up, *half_down, *down;
  };
  const Case cases[] = {
      {"2.5", 0, "2", "3", "2", "2"},
      {"3.5", 0, "4", "4", "3", "3"},
      {"-2.5", 0, "-2", "-3", "-2", "-2"},
      {"2.51", 0, "3", "3", "3", "2"},
      {"2.49", 0, "2", "2", "2", "2"},
      {"1000.5", 0, "1000", "1001", "1000", "1000"},
      {"1001.5", 0, "1002", "1002", "1001", "1001"},
      {"0.000000015", -8, "2E-8", "2E-8", "1E-8", "1E-8"},
      {"1.5", -3, "1.500", "1.500", "1.500", "1.500"},
      {"123", 2, "1E+2", "1E+2", "1E+2", "1E+2"},
      {"150", 2, "2E+2", "2E+2", "1E+2", "1E+2"},
      {"0.4", 0, "0", "0", "0", "0"},
      // Far below the rounding position: nothing survives.
      {"1E-60", 0, "0", "0", "0", "0"},
      {kMax38, 40, "0E+40", "0E+40", "0E+40", "0E+40"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(D(c.in).quantize(c.exponent).to_string(), c.even);
    EXPECT_EQ(D(c.in).quantize(c.exponent, Rounding::HalfUp).to_string(), c.half_up);
    EXPECT_EQ(D(c.in).quantize(c.exponent, Rounding::HalfDown).to_string(), c.half_down);
    EXPECT_EQ(D(c.in).quantize(c.exponent, Rounding::Down).to_string(), c.down);
  }
}

TEST(DecimalQuantize, IntegralScaleNormalize) {
  EXPECT_EQ(D("2.5").to_integral().to_string(), "2");
  EXPECT_EQ(D("1E+2").to_integral().to_string(), "1E+2");
  EXPECT_EQ(D("7.00").to_integral().to_string(), "7");
  EXPECT_EQ(D("150000000").scaleb(-8).to_string(), "1.50000000");
  EXPECT_EQ(D("1.5").scaleb(3).to_string(), "1.5E+3");
  EXPECT_EQ(D("1.500").normalize().to_string(), "1.5");
  EXPECT_EQ(D("100").normalize().to_string(), "1E+2");
  EXPECT_EQ(D("0.000").normalize().to_string(), "0");
  EXPECT_TRUE(D("1.000").is_integral());
  EXPECT_TRUE(D("1E+5").is_integral());
  EXPECT_FALSE(D("1.001").is_integral());
  EXPECT_FALSE(Decimal::nan().is_integral());
  // Growing the coefficient past 38 digits is refused, not wrapped.
  EXPECT_THROW(D(kMax38).quantize(-1), std::overflow_error);
  EXPECT_THROW(D("1").quantize(-38), std::overflow_error);
  EXPECT_EQ(D("1").quantize(-37).coefficient(), Decimal::Coefficient(1) * 1000000000000000000ULL * 10000000000000000000ULL);
}

TEST(DecimalArithmetic, ExactSumsProductsAndExponents) {
  struct Case {
    const char *a;
    char op;
    const char *b;
    const char *out;
  };
  const Case cases[] = {
      {"1.10", '+', "2.2", "3.30"},
      {"1", '+', "1E+2", "101"},
      {"0.1", '+', "0.2", "0.3"},
      {"1.5", '-', "1.5", "0.0"},
      {"-1.5", '+', "1.5", "0.0"},
      {"1", '-', "2.50", "-1.50"},
      {"-3", '-', "-5", "2"},
      {"-0", '+', "-0", "-0"},
      {"0E+100", '+', "1E-100", "1E-100"},
      {"1.5", '*', "2", "3.0"},
      {"-0.1", '*', "0.1", "-0.01"},
      {"1E+2", '*', "1E+3", "1E+5"},
      {"123456789", '*', "1E-8", "1.23456789"},
      {"Infinity", '+', "5", "Infinity"},
      {"Infinity", '-', "Infinity", "NaN"},
      {"-Infinity", '*', "2", "-Infinity"},
      {"Infinity", '*', "0", "NaN"},
      {"NaN", '+', "1", "NaN"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.op + " " + c.b);
    Decimal a = D(c.a), b = D(c.b);
    Decimal r = c.op == '+' ? a + b : c.op == '-' ? a - b : a * b;
    EXPECT_EQ(r.to_string(), c.out);
  }
  EXPECT_EQ((-D("2.5")).to_string(), "-2.5");
  EXPECT_EQ((-D("0")).to_string(), "0");
}

TEST(DecimalArithmetic, OverflowThrows) {
  Decimal max = D(kMax38);
  EXPECT_THROW(max + Decimal(1), std::overflow_error);
  EXPECT_THROW(-max - Decimal(1), std::overflow_error);
  EXPECT_EQ((max - Decimal(1)).to_string(), "99999999999999999999999999999999999998");
  EXPECT_THROW(max * Decimal(2), std::overflow_error);
  EXPECT_THROW(D("1E+20") * D("1E+20") + D("1E-20"), std::overflow_error);
  // Products that pass 2^128 must be caught before they wrap.
  EXPECT_THROW(D("18446744073709551616") * D("18446744073709551616"), std::overflow_error);
  EXPECT_NO_THROW(D("9999999999999999999") * D("9999999999999999999"));
  EXPECT_THROW(D("1E+999999999") * D("1E+10"), std::overflow_error);
}

TEST(DecimalArithmetic, DivideRoundsToPlaces) {
  struct Case {
    const char *a, *b;
    int places;
    Rounding rounding;
    const char *out;
  };
  const Case cases[] = {
      {"1", "3", 4, Rounding::HalfEven, "0.3333"},
      {"2", "3", 4, Rounding::HalfEven, "0.6667"},
      {"2", "3", 4, Rounding::Down, "0.6666"},
      {"1", "8", 2, Rounding::HalfEven, "0.12"},
      {"1", "8", 2, Rounding::HalfUp, "0.13"},
      {"-1", "8", 2, Rounding::HalfUp, "-0.13"},
      {"3", "8", 2, Rounding::HalfEven, "0.38"},
      {"150000000", "100000000", 8, Rounding::HalfEven, "1.50000000"},
      {"10", "0.25", 0, Rounding::HalfEven, "40"},
      {"1E+30", "1E-7", 0, Rounding::HalfEven, "10000000000000000000000000000000000000"},
      {"1", "1E+40", 2, Rounding::HalfEven, "0.00"},
      {"6", "1E+1", 0, Rounding::HalfEven, "1"},
      {kMax38, kMax38, 37, Rounding::HalfEven, "1.0000000000000000000000000000000000000"},
      {"99999999999999999999999999999999999999", "1E+38", 0, Rounding::HalfEven, "1"},
      {"0", "7", 3, Rounding::HalfEven, "0.000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(D(c.a).divide(D(c.b), c.places, c.rounding).to_string(), c.out);
  }
  EXPECT_THROW(D("1").divide(D("0"), 2), std::domain_error);
  EXPECT_THROW(D("1E+30").divide(D("1E-10"), 0), std::overflow_error);
  EXPECT_TRUE(D("NaN").divide(D("2"), 2).is_nan());
}

TEST(DecimalCompare, NumericOrder) {
  EXPECT_EQ(D("1.10"), D("1.1"));
  EXPECT_EQ(D("0"), D("-0.000"));
  EXPECT_EQ(D("1E+2"), D("100.00"));
  EXPECT_NE(D("1.1"), D("1.1000000000000000000000000000000000001"));
  EXPECT_LT(D("1.1"), D("1.1000000000000000000000000000000000001"));
  EXPECT_LT(D("-2"), D("-1.5"));
  EXPECT_LT(D("-1E+5"), D("1E-5"));
  EXPECT_GT(D("1E+5"), D("99999.9999"));
  EXPECT_LT(D("9E-7"), D("0.000001"));
  EXPECT_LT(D("-Infinity"), D("-1E+900000000"));
  EXPECT_GT(D("Infinity"), D(kMax38));
  EXPECT_EQ(D("Infinity"), D("inf"));
  EXPECT_LT(Decimal(5), Decimal(50, -1) + Decimal(1, -3));
  Decimal nan = Decimal::nan();
  EXPECT_FALSE(nan == nan);
  EXPECT_FALSE(nan == D("1"));
  EXPECT_EQ(nan <=> D("1"), std::partial_ordering::unordered);
  EXPECT_FALSE(nan < D("1"));
  EXPECT_FALSE(nan > D("1"));
}

TEST(DecimalConvert, ToInt64Truncates) {
  EXPECT_EQ(D("1.9").to_int64(), 1);
  EXPECT_EQ(D("-1.9").to_int64(), -1);
  EXPECT_EQ(D("1E+3").to_int64(), 1000);
  EXPECT_EQ(D("0E+50").to_int64(), 0);
  EXPECT_EQ(D("1E-50").to_int64(), 0);
  EXPECT_EQ(D("9223372036854775807").to_int64(), INT64_MAX);
  EXPECT_EQ(D("-9223372036854775808").to_int64(), INT64_MIN);
  EXPECT_THROW(D("9223372036854775808").to_int64(), std::overflow_error);
  EXPECT_THROW(D("1E+19").to_int64(), std::overflow_error);
  EXPECT_THROW(D("1E+40").to_int64(), std::overflow_error);
  EXPECT_THROW(Decimal::nan().to_int64(), std::domain_error);
  EXPECT_THROW(Decimal::infinity().to_int64(), std::domain_error);
}

// Text written by to_string() reads back to the same coefficient and exponent, and sums
// undo exactly, for values spread over the whole coefficient and exponent range.
TEST(DecimalRoundTrip, RandomValues) {
  std::mt19937_64 rng(20261216);
  for (int i = 0; i < 5000; ++i) {
    int digits = static_cast<int>(rng() % 38) + 1;
    Decimal::Coefficient c = 0;
    for (int d = 0; d < digits; ++d) c = c * 10 + rng() % 10;
    int32_t e = static_cast<int32_t>(rng() % 81) - 60;
    Decimal x = Decimal::from_parts(rng() % 2 == 0, c, e);
    std::string text = x.to_string();
    SCOPED_TRACE(text);
    Decimal back = D(text.c_str());
    ASSERT_EQ(back.coefficient(), x.coefficient());
    ASSERT_EQ(back.exponent(), x.exponent());
    ASSERT_EQ(back.is_negative(), x.is_negative());
    Decimal y = Decimal(static_cast<int64_t>(rng() % 1000000) - 500000, e);
    ASSERT_EQ(x + y - y, x);
    ASSERT_EQ((x + y).exponent(), x.exponent());
    // Fixed-point text with all digits parses to the same value.
    if (e <= 0) {
      ASSERT_EQ(D(x.to_fixed(-1).c_str()), x);
    }
  }
}

}  // namespace
}  // namespace halvoren
