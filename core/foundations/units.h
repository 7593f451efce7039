// Display units and the exact text forms of amounts, fee rates, fiat values, times and
// ages used by every user-visible output. Amounts travel as whole mivs (int64); decimal
// text exists only at the user and command boundary.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/foundations/decimal.h"
#include "core/foundations/errors.h"

namespace halvoren {

struct NetworkParams;

// Digits after the separator in ZUNO: one miv is the last digit.
inline constexpr int DECIMAL_POINT_DEFAULT = 8;

// (unit name, decimal point), in menu order.
const std::vector<std::pair<std::string, int>> &base_units();
// The unit names in menu order.
const std::vector<std::string> &base_units_list();

// Raised for a unit name or decimal point outside the table; carries the value as text.
class UnknownBaseUnit : public HalvorenError {
 public:
  explicit UnknownBaseUnit(std::string value) : HalvorenError("unknown base unit: " + value), value_(std::move(value)) {}
  const std::string &value() const { return value_; }

 private:
  std::string value_;
};

std::string decimal_point_to_base_unit_name(int decimal_point);
int base_unit_name_to_decimal_point(std::string_view unit_name);

// The spend-all marker ("!" in outputs and commands).
struct SpendMax {
  bool operator==(const SpendMax &) const = default;
};
inline constexpr SpendMax SPEND_MAX{};

// An amount as it reaches the formatters: absent, the spend-all marker, whole mivs or an
// exact decimal number of mivs (fee rates carry fractions).
class AmountArg {
 public:
  AmountArg(std::nullopt_t) {}                                          // NOLINT
  AmountArg(SpendMax) : value_(SpendMax{}) {}                           // NOLINT
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  AmountArg(T mivs) : value_(static_cast<int64_t>(mivs)) {}             // NOLINT
  AmountArg(const Decimal &mivs) : value_(mivs) {}                      // NOLINT
  AmountArg(std::optional<int64_t> mivs) {                              // NOLINT
    if (mivs) value_ = *mivs;
  }
  AmountArg(std::optional<Decimal> mivs) {                              // NOLINT
    if (mivs) value_ = *mivs;
  }
  // Only "!" is accepted; any other text throws std::invalid_argument.
  AmountArg(std::string_view marker);                                   // NOLINT
  AmountArg(const char *marker) : AmountArg(std::string_view(marker)) {}  // NOLINT
  AmountArg(double) = delete;  // never binary floating point for money

  bool is_absent() const { return std::holds_alternative<std::monostate>(value_); }
  bool is_max() const { return std::holds_alternative<SpendMax>(value_); }
  const int64_t *mivs() const { return std::get_if<int64_t>(&value_); }
  const Decimal *decimal() const { return std::get_if<Decimal>(&value_); }

 private:
  std::variant<std::monostate, SpendMax, int64_t, Decimal> value_;
};

// The decimal separator of the process's numeric locale, read once; "." by default.
const std::string &decimal_separator();

// Text of an amount in the unit with `decimal_point` decimals: "unknown" when absent,
// "max" for the spend-all marker. `precision` defaults to `decimal_point`; 0 writes
// every decimal the value carries. With `is_diff` a sign is always written. Trailing
// zeros are removed, then the fraction is padded to `num_zeros` digits; a whole amount
// keeps its separator ("10."). With `whitespaces` the text is aligned for columns.
std::string format_satoshis(const AmountArg &x, int num_zeros = 0, int decimal_point = DECIMAL_POINT_DEFAULT,
                            std::optional<int> precision = std::nullopt, bool is_diff = false,
                            bool whitespaces = false);

// Plain text for machine use: "." always, no trailing zeros or separator ("1.5", "1",
// "0"); "max" for the spend-all marker. Throws std::invalid_argument when absent.
std::string format_satoshis_plain(const AmountArg &x, int decimal_point = DECIMAL_POINT_DEFAULT);

// A fee rate in mivs/kB: "1000." for 1000, "1000.5" for 1000.5.
std::string format_fee_satoshis(const AmountArg &fee, int num_zeros = 0, int precision = 0);

// A fee rate rounded to whole mivs/kB, halves rounded down; absent stays absent.
std::optional<Decimal> quantize_feerate(const std::optional<Decimal> &fee);

// Broken-down local date and time of a Unix time.
struct LocalDateTime {
  int64_t timestamp = 0;   // Unix seconds
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t utc_offset = 0;  // seconds east of UTC in force at that time

  // Seconds of the local wall-clock time counted as if it were UTC; differences of
  // these are differences of local date-times.
  int64_t local_seconds() const { return timestamp + utc_offset; }
  bool operator==(const LocalDateTime &) const = default;
};

// Local date-time of a Unix time; absent stays absent.
std::optional<LocalDateTime> timestamp_to_datetime(std::optional<int64_t> timestamp);

// "YYYY-MM-DD HH:MM" in local time, or the translated "Unknown" when absent.
std::string format_time(std::optional<int64_t> timestamp);

// Relative wording of a distance in whole seconds ("44 minutes", "about 1 hour", ...).
std::string time_difference(int64_t distance_seconds, bool include_seconds = false);

// "{distance} ago" for a past time, "in {distance}" for a future one, measured between
// local date-times; "Unknown" when absent. `since` defaults to now.
std::string age(std::optional<int64_t> from_timestamp, std::optional<int64_t> since_timestamp = std::nullopt,
                bool include_seconds = false);

// An amount in mivs that prints itself in ZUNO with default settings.
struct Satoshis {
  int64_t value = 0;

  Satoshis() = default;
  explicit Satoshis(int64_t mivs) : value(mivs) {}
  std::string to_string() const { return format_satoshis(value); }
  bool operator==(const Satoshis &other) const = default;
  Satoshis operator+(const Satoshis &other) const { return Satoshis(value + other.value); }
};

// A fiat value: an exact decimal (or absent) in a currency.
class Fiat {
 public:
  Fiat(std::optional<Decimal> value, std::string ccy) : value(std::move(value)), ccy(std::move(ccy)) {}
  // Binary floating point cannot hold money exactly.
  Fiat(double, std::string) = delete;
  Fiat(float, std::string) = delete;

  // Exactly 2 decimals, or the translated "No Data" when absent or not a number.
  std::string to_string() const;
  // to_string() followed by a blank and the currency code.
  std::string to_ui_string() const;

  // Same currency and equal values; two NaN values count as equal.
  bool operator==(const Fiat &other) const;
  // Sum of two values in the same currency (absent when either is absent); throws
  // std::invalid_argument when the currencies differ.
  Fiat operator+(const Fiat &other) const;

  std::optional<Decimal> value;
  std::string ccy;
};

std::ostream &operator<<(std::ostream &out, const Satoshis &s);
std::ostream &operator<<(std::ostream &out, const Fiat &f);

// One block explorer: base address and the path of each kind of link ("tx", "addr").
struct BlockExplorer {
  std::string name;
  std::string base;
  std::vector<std::pair<std::string, std::string>> paths;
};

// The explorers of a network (the selected one by default), in menu order; the first
// is the default, "system default" hands links to the operating system.
const std::vector<BlockExplorer> &block_explorer_info(const NetworkParams *network = nullptr);
// The configured explorer's name: the setting when it names a table entry, else the
// network's first service.
std::string block_explorer(std::string_view setting, const NetworkParams *network = nullptr);
// Link to a transaction ("tx") or address ("addr") on the configured explorer; no link
// for an unknown kind.
std::optional<std::string> block_explorer_URL(std::string_view setting, std::string_view kind, std::string_view item,
                                              const NetworkParams *network = nullptr);

}  // namespace halvoren
