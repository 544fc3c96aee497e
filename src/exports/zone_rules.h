// The offsets from UTC of a named time zone, read from its TZif file in the
// system's time-zone database: the transitions the file lists, and after the
// last of them the rule of the file's footer (a POSIX TZ string), so that the
// years past the listed ones keep their daylight-saving time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::exports {

// A POSIX TZ rule: a standard offset and, maybe, a daylight-saving offset
// with the yearly dates and local times at which it starts and ends.
class PosixZoneRule {
 public:
  // "CET-1CEST,M3.5.0,M10.5.0/3", "<+0330>-3:30", "EST5EDT" (the US dates);
  // with the extensions of TZif footers (hours of a time from -167 to 167).
  static std::optional<PosixZoneRule> parse(std::string_view text);
  // Seconds east of UTC at `seconds` since the epoch. Safe from any number
  // of threads at once.
  int64_t offset_at(int64_t seconds) const;

 private:
  struct Date {
    enum class Kind { julian_no_leap, zero_based, month_week_day } kind;
    int day = 0, week = 0, month = 0;  // Jn or n in day; Mm.w.d in month, week, day
    int64_t time = 7200;               // seconds after local midnight
  };
  // Days since the epoch of the date's day in `year`.
  static int64_t day_of(const Date& date, int64_t year);
  // The changes that decide the offsets within one year, in order.
  struct YearChanges;
  YearChanges changes_around(int64_t year) const;

  int64_t standard_ = 0;  // seconds east of UTC
  std::optional<int64_t> daylight_;
  Date start_{}, end_{};
  // The changes of the years last asked for, a fixed number of them, shared
  // by copies of the rule; only a rule with daylight-saving time has one.
  class YearCache;
  std::shared_ptr<YearCache> years_;
};

class ZoneRules {
 public:
  // The rules of the zone `name` of the database (its file name below the
  // database's directory), read once and kept for the process's life; null
  // when it has no readable TZif file.
  static const ZoneRules* find(const std::string& name);
  // A TZif file's bytes (version 1 to 4), or nothing when they are not one.
  static std::optional<ZoneRules> parse(std::string_view tzif);

  // Seconds east of UTC at `seconds` since the epoch.
  int64_t offset_at(int64_t seconds) const;

 private:
  std::vector<int64_t> transitions_;   // ascending
  std::vector<int32_t> offset_after_;  // offset_after_[i] from transitions_[i] on
  int32_t offset_before_ = 0;          // before the first transition: that of local time type 0
  std::optional<PosixZoneRule> footer_;
};

}  // namespace korvane::exports
