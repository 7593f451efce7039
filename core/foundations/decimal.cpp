#include "core/foundations/decimal.h"

#include <algorithm>
#include <array>
#include <limits>
#include <ostream>
#include <stdexcept>

#include <boost/multiprecision/cpp_int.hpp>

namespace halvoren {

namespace {

using U128 = Decimal::Coefficient;

constexpr int kMaxDigits = 38;
// Exponents stay far from the int32 limits so that sums of two never wrap.
constexpr int64_t kMaxExponent = 999'999'999;

constexpr std::array<U128, kMaxDigits + 1> make_powers() {
  std::array<U128, kMaxDigits + 1> p{};
  p[0] = 1;
  for (int i = 1; i <= kMaxDigits; ++i) p[i] = p[i - 1] * 10;
  return p;
}
constexpr std::array<U128, kMaxDigits + 1> kPow10 = make_powers();
constexpr U128 kMaxCoefficient = kPow10[kMaxDigits] - 1;

int digit_count(U128 c) {
  int n = 1;
  while (n <= kMaxDigits && c >= kPow10[n]) ++n;
  return n;
}

std::string digits_of(U128 c) {
  if (c == 0) return "0";
  char buf[48];
  int pos = sizeof buf;
  while (c != 0) {
    buf[--pos] = static_cast<char>('0' + static_cast<int>(c % 10));
    c /= 10;
  }
  return std::string(buf + pos, sizeof buf - pos);
}

int32_t checked_exponent(int64_t e) {
  if (e > kMaxExponent || e < -kMaxExponent) throw std::overflow_error("decimal exponent out of range");
  return static_cast<int32_t>(e);
}

// c * 10^n, or throws when the result passes 38 digits.
U128 scale_up(U128 c, int64_t n) {
  if (c == 0) return 0;
  if (n > kMaxDigits || c > kMaxCoefficient / kPow10[n]) throw std::overflow_error("decimal coefficient too large");
  return c * kPow10[n];
}

// Whether a truncated quotient q with remainder r of divisor d moves one up.
bool rounds_up(U128 q, U128 r, U128 d, Rounding rounding) {
  if (r == 0) return false;
  // d <= 10^38 < 2^127, so 2r cannot wrap.
  U128 twice = r * 2;
  switch (rounding) {
    case Rounding::Down: return false;
    case Rounding::HalfUp: return twice >= d;
    case Rounding::HalfDown: return twice > d;
    case Rounding::HalfEven: return twice > d || (twice == d && (q & 1) != 0);
  }
  return false;
}

// c / 10^n rounded; n may pass 38 (then the quotient is 0 and c is below half).
U128 scale_down(U128 c, int64_t n, Rounding rounding) {
  if (n <= 0) return c;
  if (n > kMaxDigits) return 0;
  U128 d = kPow10[n];
  U128 q = c / d;
  if (rounds_up(q, c % d, d, rounding)) ++q;
  return q;
}

bool equal_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

enum class ParseError { None, Syntax, Overflow };

}  // namespace

Decimal::Decimal(int64_t coefficient, int32_t exponent) : exponent_(checked_exponent(exponent)) {
  negative_ = coefficient < 0;
  // Magnitude without negating INT64_MIN.
  coefficient_ = negative_ ? static_cast<U128>(-(coefficient + 1)) + 1 : static_cast<U128>(coefficient);
}

Decimal Decimal::from_parts(bool negative, Coefficient coefficient, int32_t exponent) {
  if (coefficient > kMaxCoefficient) throw std::overflow_error("decimal coefficient too large");
  Decimal d;
  d.negative_ = negative;
  d.coefficient_ = coefficient;
  d.exponent_ = checked_exponent(exponent);
  return d;
}

Decimal Decimal::nan() {
  Decimal d;
  d.kind_ = Kind::NaN;
  return d;
}

Decimal Decimal::infinity(bool negative) {
  Decimal d;
  d.kind_ = Kind::Infinite;
  d.negative_ = negative;
  return d;
}

namespace {

ParseError parse_into(std::string_view s, bool &negative, bool &is_nan, bool &is_inf, U128 &coef, int64_t &exp) {
  negative = false;
  is_nan = is_inf = false;
  coef = 0;
  exp = 0;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string_view rest = s.substr(i);
  if (equal_ci(rest, "nan")) {
    is_nan = true;
    return ParseError::None;
  }
  if (equal_ci(rest, "inf") || equal_ci(rest, "infinity")) {
    is_inf = true;
    return ParseError::None;
  }
  int significant = 0;  // digits after leading zeros
  bool any_digit = false;
  bool seen_point = false;
  int64_t fraction_digits = 0;
  for (; i < s.size(); ++i) {
    char ch = s[i];
    if (ch >= '0' && ch <= '9') {
      any_digit = true;
      if (seen_point) ++fraction_digits;
      if (significant == 0 && ch == '0') continue;
      if (++significant > kMaxDigits) return ParseError::Overflow;
      coef = coef * 10 + static_cast<unsigned>(ch - '0');
    } else if (ch == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (!any_digit) return ParseError::Syntax;
  int64_t written_exp = 0;
  if (i < s.size()) {
    if (s[i] != 'e' && s[i] != 'E') return ParseError::Syntax;
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    if (i == s.size()) return ParseError::Syntax;
    bool too_big = false;
    for (; i < s.size(); ++i) {
      char ch = s[i];
      if (ch < '0' || ch > '9') return ParseError::Syntax;
      if (written_exp > kMaxExponent * 10) {
        too_big = true;  // keep checking the syntax
        continue;
      }
      written_exp = written_exp * 10 + (ch - '0');
    }
    if (too_big) return ParseError::Overflow;
    if (exp_negative) written_exp = -written_exp;
  }
  exp = written_exp - fraction_digits;
  if (exp > kMaxExponent || exp < -kMaxExponent) return ParseError::Overflow;
  return ParseError::None;
}

}  // namespace

namespace {

std::optional<Decimal> build(std::string_view text, ParseError &error) {
  bool negative, is_nan, is_inf;
  U128 coef;
  int64_t exp;
  error = parse_into(text, negative, is_nan, is_inf, coef, exp);
  if (error != ParseError::None) return std::nullopt;
  if (is_nan) return Decimal::nan();
  if (is_inf) return Decimal::infinity(negative);
  return Decimal::from_parts(negative, coef, static_cast<int32_t>(exp));
}

}  // namespace

std::optional<Decimal> Decimal::parse(std::string_view text) {
  ParseError error;
  return build(text, error);
}

Decimal Decimal::from_string(std::string_view text) {
  ParseError error;
  std::optional<Decimal> d = build(text, error);
  if (error == ParseError::Overflow) throw std::overflow_error("decimal out of range: " + std::string(text.substr(0, 80)));
  if (!d) throw std::invalid_argument("invalid decimal: " + std::string(text.substr(0, 80)));
  return *d;
}

bool Decimal::is_integral() const {
  if (!is_finite()) return false;
  if (exponent_ >= 0 || coefficient_ == 0) return true;
  if (-static_cast<int64_t>(exponent_) > kMaxDigits) return false;
  return coefficient_ % kPow10[-exponent_] == 0;
}

std::string Decimal::to_string() const {
  std::string sign = negative_ ? "-" : "";
  if (is_nan()) return sign + "NaN";
  if (is_infinite()) return sign + "Infinity";
  std::string c = digits_of(coefficient_);
  int64_t len = static_cast<int64_t>(c.size());
  int64_t adjusted = exponent_ + (len - 1);
  if (exponent_ <= 0 && adjusted >= -6) {
    if (exponent_ == 0) return sign + c;
    int64_t point = len + exponent_;  // digits before the point
    if (point > 0) return sign + c.substr(0, point) + "." + c.substr(point);
    return sign + "0." + std::string(-point, '0') + c;
  }
  std::string out = sign + c.substr(0, 1);
  if (len > 1) out += "." + c.substr(1);
  out += "E";
  out += adjusted >= 0 ? "+" : "-";
  out += std::to_string(adjusted < 0 ? -adjusted : adjusted);
  return out;
}

std::string Decimal::to_fixed(int places, Rounding rounding) const {
  std::string sign = negative_ ? "-" : "";
  if (is_nan()) return sign + "NaN";
  if (is_infinite()) return sign + "Infinity";
  Decimal v = *this;
  if (places >= 0 && exponent_ < -places) v = quantize(-places, rounding);
  std::string c = digits_of(v.coefficient_);
  std::string out;
  if (v.exponent_ >= 0) {
    out = c + std::string(v.exponent_, '0');
  } else {
    int64_t len = static_cast<int64_t>(c.size());
    int64_t point = len + v.exponent_;
    out = point > 0 ? c.substr(0, point) + "." + c.substr(point) : "0." + std::string(-point, '0') + c;
  }
  if (places > 0) {
    int64_t have = v.exponent_ < 0 ? -static_cast<int64_t>(v.exponent_) : 0;
    if (have == 0) out += ".";
    out.append(places - have, '0');
  }
  return sign + out;
}

Decimal Decimal::quantize(int32_t exponent, Rounding rounding) const {
  if (!is_finite()) return *this;
  Decimal r = *this;
  r.exponent_ = checked_exponent(exponent);
  if (exponent <= exponent_) {
    r.coefficient_ = scale_up(coefficient_, static_cast<int64_t>(exponent_) - exponent);
  } else {
    r.coefficient_ = scale_down(coefficient_, static_cast<int64_t>(exponent) - exponent_, rounding);
    if (r.coefficient_ > kMaxCoefficient) throw std::overflow_error("decimal coefficient too large");
  }
  return r;
}

Decimal Decimal::to_integral(Rounding rounding) const {
  if (!is_finite() || exponent_ >= 0) return *this;
  return quantize(0, rounding);
}

Decimal Decimal::scaleb(int32_t n) const {
  if (!is_finite()) return *this;
  Decimal r = *this;
  r.exponent_ = checked_exponent(static_cast<int64_t>(exponent_) + n);
  return r;
}

Decimal Decimal::normalize() const {
  if (!is_finite()) return *this;
  Decimal r = *this;
  if (r.coefficient_ == 0) {
    r.exponent_ = 0;
    return r;
  }
  while (r.coefficient_ % 10 == 0 && r.exponent_ < kMaxExponent) {
    r.coefficient_ /= 10;
    ++r.exponent_;
  }
  return r;
}

int64_t Decimal::to_int64() const {
  if (!is_finite()) throw std::domain_error("cannot convert " + to_string() + " to an integer");
  U128 whole;
  if (exponent_ >= 0) {
    if (coefficient_ == 0) return 0;
    if (exponent_ > 19) throw std::overflow_error("decimal too large for an integer");
    whole = scale_up(coefficient_, exponent_);
  } else {
    whole = scale_down(coefficient_, -static_cast<int64_t>(exponent_), Rounding::Down);
  }
  constexpr U128 kMaxMagnitude = static_cast<U128>(std::numeric_limits<int64_t>::max());
  if (negative_) {
    if (whole > kMaxMagnitude + 1) throw std::overflow_error("decimal too large for an integer");
    return whole == kMaxMagnitude + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(whole);
  }
  if (whole > kMaxMagnitude) throw std::overflow_error("decimal too large for an integer");
  return static_cast<int64_t>(whole);
}

Decimal Decimal::operator-() const {
  Decimal r = *this;
  if (is_zero()) {
    r.negative_ = false;
  } else {
    r.negative_ = !negative_;
  }
  return r;
}

Decimal Decimal::operator+(const Decimal &other) const {
  if (is_nan() || other.is_nan()) return nan();
  if (is_infinite() || other.is_infinite()) {
    if (is_infinite() && other.is_infinite() && negative_ != other.negative_) return nan();
    return is_infinite() ? *this : other;
  }
  int32_t e = std::min(exponent_, other.exponent_);
  U128 a = scale_up(coefficient_, static_cast<int64_t>(exponent_) - e);
  U128 b = scale_up(other.coefficient_, static_cast<int64_t>(other.exponent_) - e);
  Decimal r;
  r.exponent_ = e;
  if (negative_ == other.negative_) {
    if (a > kMaxCoefficient - b) throw std::overflow_error("decimal coefficient too large");
    r.coefficient_ = a + b;
    r.negative_ = negative_;
  } else if (a >= b) {
    r.coefficient_ = a - b;
    r.negative_ = negative_ && a != b;
  } else {
    r.coefficient_ = b - a;
    r.negative_ = other.negative_;
  }
  return r;
}

Decimal Decimal::operator-(const Decimal &other) const {
  if (other.is_nan()) return nan();
  Decimal neg = other;
  neg.negative_ = !other.negative_;
  return *this + neg;
}

Decimal Decimal::operator*(const Decimal &other) const {
  if (is_nan() || other.is_nan()) return nan();
  bool negative = negative_ != other.negative_;
  if (is_infinite() || other.is_infinite()) {
    if (is_zero() || other.is_zero()) return nan();
    return infinity(negative);
  }
  Decimal r;
  r.negative_ = negative;
  r.exponent_ = checked_exponent(static_cast<int64_t>(exponent_) + other.exponent_);
  if (coefficient_ != 0 && other.coefficient_ > kMaxCoefficient / coefficient_)
    throw std::overflow_error("decimal coefficient too large");
  r.coefficient_ = coefficient_ * other.coefficient_;
  return r;
}

Decimal Decimal::divide(const Decimal &divisor, int places, Rounding rounding) const {
  if (is_nan() || divisor.is_nan()) return nan();
  bool negative = negative_ != divisor.negative_;
  if (is_infinite()) return divisor.is_infinite() ? nan() : infinity(negative);
  if (divisor.is_infinite()) {
    Decimal zero;
    zero.negative_ = negative;
    return zero.quantize(-places);
  }
  if (divisor.coefficient_ == 0) throw std::domain_error("division by zero");
  Decimal r;
  r.negative_ = negative;
  r.exponent_ = checked_exponent(-static_cast<int64_t>(places));
  if (coefficient_ == 0) return r;
  // quotient = a * 10^shift / b (or a / (b * 10^-shift)); 256 bits hold every case
  // that can give a result of 38 digits.
  using boost::multiprecision::uint256_t;
  int64_t shift = static_cast<int64_t>(exponent_) - divisor.exponent_ + places;
  int64_t da = digit_count(coefficient_), db = digit_count(divisor.coefficient_);
  if (da + shift - db > kMaxDigits) throw std::overflow_error("decimal coefficient too large");
  if (db - shift > da + 1) return r;  // quotient below 0.1: rounds to 0
  uint256_t num = coefficient_;
  uint256_t den = divisor.coefficient_;
  uint256_t ten = 10;
  if (shift > 0) num *= boost::multiprecision::pow(ten, static_cast<unsigned>(shift));
  if (shift < 0) den *= boost::multiprecision::pow(ten, static_cast<unsigned>(-shift));
  uint256_t q = num / den;
  uint256_t rem = num % den;
  uint256_t twice = rem * 2;
  bool up = false;
  if (rem != 0) {
    switch (rounding) {
      case Rounding::Down: break;
      case Rounding::HalfUp: up = twice >= den; break;
      case Rounding::HalfDown: up = twice > den; break;
      case Rounding::HalfEven: up = twice > den || (twice == den && (q & 1) != 0); break;
    }
  }
  if (up) ++q;
  if (q > uint256_t(kMaxCoefficient)) throw std::overflow_error("decimal coefficient too large");
  r.coefficient_ = static_cast<U128>(q);
  return r;
}

bool Decimal::operator==(const Decimal &other) const {
  return (*this <=> other) == std::partial_ordering::equivalent;
}

std::partial_ordering Decimal::operator<=>(const Decimal &other) const {
  if (is_nan() || other.is_nan()) return std::partial_ordering::unordered;
  auto sign_of = [](const Decimal &d) { return d.is_zero() ? 0 : (d.negative_ ? -1 : 1); };
  int sa = sign_of(*this), sb = sign_of(other);
  if (sa != sb) return sa <=> sb;
  if (sa == 0) return std::partial_ordering::equivalent;
  // Same sign, both non-zero: compare magnitudes, then flip for negatives.
  std::partial_ordering mag = std::partial_ordering::equivalent;
  if (is_infinite() || other.is_infinite()) {
    mag = static_cast<int>(is_infinite()) <=> static_cast<int>(other.is_infinite());
  } else {
    int64_t adj_a = exponent_ + static_cast<int64_t>(digit_count(coefficient_));
    int64_t adj_b = other.exponent_ + static_cast<int64_t>(digit_count(other.coefficient_));
    if (adj_a != adj_b) {
      mag = adj_a <=> adj_b;
    } else {
      // Same magnitude order: lifting the larger exponent stays within 38 digits.
      U128 a = coefficient_, b = other.coefficient_;
      if (exponent_ > other.exponent_) a = scale_up(a, static_cast<int64_t>(exponent_) - other.exponent_);
      if (other.exponent_ > exponent_) b = scale_up(b, static_cast<int64_t>(other.exponent_) - exponent_);
      mag = a <=> b;
    }
  }
  if (sa < 0) {
    if (mag == std::partial_ordering::less) return std::partial_ordering::greater;
    if (mag == std::partial_ordering::greater) return std::partial_ordering::less;
  }
  return mag;
}

std::ostream &operator<<(std::ostream &out, const Decimal &d) { return out << d.to_string(); }

}  // namespace halvoren
