// Exact decimal numbers for amounts, fee rates and fiat values: never a binary
// floating-point value where money is concerned.
//
// A finite value is sign * coefficient * 10^exponent, the coefficient kept exactly
// (up to 38 digits). Like the General Decimal Arithmetic model, the exponent is
// kept: "1.10" stays 1.10 (coefficient 110, exponent -2) and prints as "1.10".
// Special values NaN and +/-Infinity exist so that texts such as "NaN" read back.
#pragma once

#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace halvoren {

enum class Rounding {
  HalfEven,  // banker's rounding, the default
  HalfDown,  // ties towards zero
  HalfUp,    // ties away from zero
  Down,      // truncate towards zero
};

class Decimal {
 public:
  using Coefficient = unsigned __int128;

  Decimal() = default;  // 0
  // coefficient * 10^exponent; exact.
  Decimal(int64_t coefficient, int32_t exponent = 0);  // NOLINT: implicit from integers on purpose

  // Parses "[+-]digits[.digits][(e|E)[+-]digits]", also ".5" and "5.", and "NaN",
  // "Infinity", "Inf" (any case, with a sign). Leading and trailing blanks are refused.
  // Throws std::invalid_argument on anything else, std::overflow_error past 38 digits.
  static Decimal from_string(std::string_view text);
  // The same, with no exception.
  static std::optional<Decimal> parse(std::string_view text);

  // (-1)^negative * coefficient * 10^exponent; throws std::overflow_error past 38 digits.
  static Decimal from_parts(bool negative, Coefficient coefficient, int32_t exponent);

  static Decimal nan();
  static Decimal infinity(bool negative = false);

  bool is_nan() const { return kind_ == Kind::NaN; }
  bool is_infinite() const { return kind_ == Kind::Infinite; }
  bool is_finite() const { return kind_ == Kind::Finite; }
  bool is_zero() const { return is_finite() && coefficient_ == 0; }
  bool is_negative() const { return negative_; }
  bool is_integral() const;  // finite with no fractional part
  int32_t exponent() const { return exponent_; }
  Coefficient coefficient() const { return coefficient_; }

  // The to-scientific-string form of the General Decimal Arithmetic specification:
  // 1.5 -> "1.5", 1 -> "1", 0 -> "0", 1E-8 -> "1E-8", 1.10 -> "1.10", NaN -> "NaN".
  std::string to_string() const;
  // Fixed-point text with exactly `places` decimals (rounding as given); places < 0
  // writes all the digits the value carries, with no exponent.
  std::string to_fixed(int places, Rounding rounding = Rounding::HalfEven) const;

  // The value rounded to a multiple of 10^exponent (quantize(-8) keeps 8 decimals).
  Decimal quantize(int32_t exponent, Rounding rounding = Rounding::HalfEven) const;
  // The value rounded to a whole number (exponent 0).
  Decimal to_integral(Rounding rounding = Rounding::HalfEven) const;
  // The value times 10^n, exact (only the exponent moves).
  Decimal scaleb(int32_t n) const;
  // Trailing zeros of the coefficient removed (1.500 -> 1.5, 100 -> 1E+2).
  Decimal normalize() const;

  // Whole part, truncated towards zero. Throws std::overflow_error when it does not
  // fit, std::domain_error for NaN and infinities.
  int64_t to_int64() const;

  // Exact arithmetic; throws std::overflow_error when a coefficient would pass 38 digits.
  Decimal operator+(const Decimal &other) const;
  Decimal operator-(const Decimal &other) const;
  Decimal operator*(const Decimal &other) const;
  Decimal operator-() const;
  // Division rounded to `places` decimals.
  Decimal divide(const Decimal &divisor, int places, Rounding rounding = Rounding::HalfEven) const;

  // Numeric comparison (1.10 == 1.1). NaN compares unequal to everything, itself too.
  bool operator==(const Decimal &other) const;
  std::partial_ordering operator<=>(const Decimal &other) const;

 private:
  enum class Kind : uint8_t { Finite, NaN, Infinite };
  Kind kind_ = Kind::Finite;
  bool negative_ = false;
  int32_t exponent_ = 0;
  Coefficient coefficient_ = 0;
};

// Writes to_string(), so test failures and logs show the value.
std::ostream &operator<<(std::ostream &out, const Decimal &d);

}  // namespace halvoren
