/*
 * Converts between "YYYY-MM-DD" text, day numbers counted from 1970-01-01, and Unix milliseconds,
 * within years 1970 to 9999. Parsing checks the text's shape and the month's length before the
 * arithmetic conversion; formatting checks the day range before converting back and printing.
 */
#include "core/services/fx_dates.h"

#include <cstdio>

namespace halvoren {

namespace {

constexpr int64_t kMsPerDay = 86'400'000;
// Day number of 10000-01-01: the first day past the range.
constexpr int64_t kDayLimit = 2'932'897;

// Howard Hinnant's days_from_civil / civil_from_days, for years >= 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that February, with its leap day, falls last. For 1970-01-01,
  // y becomes 1969, doy is 306, and the result is 0.
  y -= m <= 2;
  // Eras are 400 years of 146097 days; truncating division makes this correct only for y >= 0.
  const int64_t era = y / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t &y, unsigned &m, unsigned &d) {
  z += 719468;
  const int64_t era = z / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned month_length(int64_t y, unsigned m) {
  static constexpr unsigned kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kLengths[m - 1];
}

bool digits(std::string_view text, size_t from, size_t count, unsigned &out) {
  out = 0;
  for (size_t i = from; i < from + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

}  // namespace

std::optional<int64_t> fx_day_number(std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  unsigned y = 0, m = 0, d = 0;
  if (!digits(date, 0, 4, y) || !digits(date, 5, 2, m) || !digits(date, 8, 2, d)) return std::nullopt;
  // Four digits already cap the year at 9999, so only the lower bound needs a test; a 29th of
  // February in a non-leap year fails the month-length test.
  if (y < 1970 || m < 1 || m > 12 || d < 1 || d > month_length(y, m)) return std::nullopt;
  return days_from_civil(y, m, d);
}

std::optional<std::string> fx_date_of_day(int64_t day) {
  if (day < 0 || day >= kDayLimit) return std::nullopt;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(day, y, m, d);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(y), m, d);
  return std::string(text);
}

std::optional<std::string> fx_utc_date_of_ms(int64_t ms) {
  // Negative times are refused because integer division truncates toward zero: -1 ms would give
  // day 0, 1970-01-01. 86400000 ms gives day 1, 1970-01-02.
  if (ms < 0) return std::nullopt;
  return fx_date_of_day(ms / kMsPerDay);
}

}  // namespace halvoren
