// Calendar dates as the price histories key them: "YYYY-MM-DD" in the proleptic
// Gregorian calendar, years 1970 to 9999.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvoren {

// Days since 1970-01-01 of a date written exactly "YYYY-MM-DD"; none for any other text
// or a day the month does not have.
std::optional<int64_t> fx_day_number(std::string_view date);

// The date of a day number (see fx_day_number); none outside years 1970..9999.
std::optional<std::string> fx_date_of_day(int64_t day);

// The UTC date of a Unix time in milliseconds, as the services stamp their histories;
// none before 1970 or after 9999.
std::optional<std::string> fx_utc_date_of_ms(int64_t ms);

}  // namespace halvoren
