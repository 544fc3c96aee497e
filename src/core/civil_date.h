#pragma once
// Dates of the proleptic Gregorian calendar and their day numbers, counted
// from 1970-01-01 as day 0. The arithmetic counts 400-year eras from
// 0000-03-01, so that the leap day is the last day of its year and each era
// is the same 146097 days.

#include <cstdint>
#include <limits>
#include <optional>

namespace korvane::civil {

struct Date {
  int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
};

inline constexpr int64_t kDaysPer400Years = 146097;
// The day number of 1970-01-01 counted from 0001-01-01 as day 1 (an
// ordinal): a day number plus this is the date's ordinal.
inline constexpr int64_t kOrdinalOfEpoch = 719163;

constexpr bool is_leap_year(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

constexpr unsigned days_in_month(int64_t year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// The date of day `days`, for every day up to INT64_MAX - 719468 (so every
// day an int64 count of seconds or finer units falls on).
constexpr Date civil_from_days(int64_t days) {
  const int64_t z = days + 719468;  // days since 0000-03-01
  const int64_t era = (z >= 0 ? z : z - (kDaysPer400Years - 1)) / kDaysPer400Years;
  const auto doe = static_cast<uint32_t>(z - era * kDaysPer400Years);          // [0, 146096]
  const uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365], from March
  const uint32_t mp = (5 * doy + 2) / 153;                                     // [0, 11], March is 0
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (month <= 2), month, doy - (153 * mp + 2) / 5 + 1};
}

// The day number of a valid date, for years of magnitude up to 2^50.
constexpr int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  const int64_t y = year - (month <= 2);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<uint32_t>(y - era * 400);                               // [0, 399]
  const uint32_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // [0, 365]
  const uint32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                          // [0, 146096]
  return era * kDaysPer400Years + static_cast<int64_t>(doe) - 719468;
}

// The date of day `days` where the date type of the records holds it: its
// ordinal fits a signed 32-bit number and its year lies in -262143 to
// 262142. Nothing otherwise.
constexpr std::optional<Date> record_date_from_days(int64_t days) {
  const int64_t ordinal = days + kOrdinalOfEpoch;
  if (ordinal < std::numeric_limits<int32_t>::min() || ordinal > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  const Date date = civil_from_days(days);
  if (date.year < -262143 || date.year > 262142) return std::nullopt;
  return date;
}

}  // namespace korvane::civil
