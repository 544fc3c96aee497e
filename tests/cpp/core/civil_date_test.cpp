#include "core/civil_date.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace korvane::civil {
namespace {

constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Python's datetime as the reference: each "d N" line is answered with the
// date of day N, each "c Y M D" line with the day number of that date. The
// date type holds the years 1 to 9999 only; a date outside them is moved by
// whole 400-year eras, each the same 146097 days, into the years 4001 to
// 4400 and back.
constexpr const char* kReference = R"(
import datetime, sys
ERA, EPOCH = 146097, 719163
out = []
for line in open(sys.argv[1]):
    kind, *n = line.split()
    if kind == "d":
        ordinal = int(n[0]) + EPOCH
        k = 0 if 1 <= ordinal <= datetime.date.max.toordinal() else (ordinal - 1) // ERA - 10
        d = datetime.date.fromordinal(ordinal - k * ERA)
        out.append(f"{d.year + 400 * k} {d.month} {d.day}")
    else:
        y, m, d = map(int, n)
        k = 0 if 1 <= y <= 9999 else (y - 1) // 400 - 10
        out.append(str(datetime.date(y - 400 * k, m, d).toordinal() + k * ERA - EPOCH))
open(sys.argv[2], "w").write("\n".join(out) + "\n")
)";

std::vector<std::string> reference_answers(const std::string& questions) {
  const auto dir = std::filesystem::temp_directory_path() / ("korvane-civil-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "reference.py") << kReference;
  std::ofstream(dir / "in") << questions;
  const std::string cmd = std::string(KORVANE_TEST_PYTHON) + " " + (dir / "reference.py").string() + " " +
                          (dir / "in").string() + " " + (dir / "out").string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(dir / "out");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::filesystem::remove_all(dir);
  return lines;
}

std::string text_of(const Date& d) {
  return std::to_string(d.year) + " " + std::to_string(d.month) + " " + std::to_string(d.day);
}

// The days the callers hand over: a date32 and the ordinal of the records'
// date type (int32), the day of an int64 count of milliseconds or seconds,
// the records' year range, and the ends of the routine's own domain.
const std::vector<int64_t> kEdgeDays = {
    0,
    -1,
    -719162,  // 0001-01-01
    -719163,  // 0000-12-31
    -719528,  // 0000-01-01
    -719529,  // -0001-12-31
    -135081,  // 1600-02-29
    -25509,   // 1900-02-28
    -25508,   // 1900-03-01
    11016,    // 2000-02-29
    47540,    // 2100-02-28
    47541,    // 2100-03-01
    2932896,  // 9999-12-31
    2932897,  // 10000-01-01
    kInt32Min,
    kInt32Max,
    kInt32Min - kOrdinalOfEpoch,
    kInt32Max - kOrdinalOfEpoch,
    -96465292,  // -262143-01-01
    -96465293,
    95026236,  // 262142-12-31
    95026237,
    floor_div(kInt64Min, 86400000),
    floor_div(kInt64Max, 86400000),
    floor_div(kInt64Min, 86400),
    floor_div(kInt64Max, 86400),
    kInt64Min,
    kInt64Max - 719468,
};

TEST(CivilDate, DaysAndDatesAgreeWithPythonsCalendar) {
  std::vector<int64_t> days = kEdgeDays;
  // Every day of the 400-year era around 2000, each day of a month and each
  // kind of year in it.
  for (int64_t d = -135140; d <= 47541 + 60; ++d) days.push_back(d);
  std::mt19937_64 random(20240229);
  for (auto [lo, hi] :
       {std::pair{kInt32Min, kInt32Max}, std::pair{floor_div(kInt64Min, 86400), floor_div(kInt64Max, 86400)},
        std::pair{kInt64Min, kInt64Max - 719468}}) {
    std::uniform_int_distribution<int64_t> pick(lo, hi);
    for (int i = 0; i < 20000; ++i) days.push_back(pick(random));
  }
  std::ostringstream questions;
  for (int64_t d : days) questions << "d " << d << "\n";
  // The day numbers of the dates Python gave, asked of it the other way for
  // the edge days: its toordinal against days_from_civil.
  std::vector<Date> edge_dates;
  for (int64_t d : kEdgeDays) edge_dates.push_back(civil_from_days(d));
  for (const Date& date : edge_dates) questions << "c " << text_of(date) << "\n";

  const std::vector<std::string> answers = reference_answers(questions.str());
  ASSERT_EQ(answers.size(), days.size() + edge_dates.size());
  for (std::size_t i = 0; i < days.size(); ++i) {
    const Date date = civil_from_days(days[i]);
    ASSERT_EQ(text_of(date), answers[i]) << "day " << days[i];
    ASSERT_EQ(days_from_civil(date.year, date.month, date.day), days[i]) << "day " << days[i];
    ASSERT_EQ(date.day <= days_in_month(date.year, date.month), true) << "day " << days[i];
  }
  for (std::size_t i = 0; i < edge_dates.size(); ++i) {
    const Date& date = edge_dates[i];
    EXPECT_EQ(std::to_string(days_from_civil(date.year, date.month, date.day)), answers[days.size() + i])
        << text_of(date);
  }
}

TEST(CivilDate, LeapYearsAndMonthLengths) {
  struct Case {
    int64_t year;
    unsigned month;
    unsigned days;
  };
  for (const Case& c : std::vector<Case>{{2000, 2, 29},
                                         {1900, 2, 28},
                                         {2100, 2, 28},
                                         {1600, 2, 29},
                                         {2024, 2, 29},
                                         {2023, 2, 28},
                                         {0, 2, 29},
                                         {-1, 2, 28},
                                         {-4, 2, 29},
                                         {-100, 2, 28},
                                         {-400, 2, 29},
                                         {2023, 1, 31},
                                         {2023, 4, 30},
                                         {2023, 12, 31}}) {
    EXPECT_EQ(days_in_month(c.year, c.month), c.days) << c.year << "-" << c.month;
    if (c.month == 2) EXPECT_EQ(is_leap_year(c.year), c.days == 29) << c.year;
  }
}

// The records' date type: its ordinal must fit int32 and its year lie in
// -262143 to 262142; the days just past either end have no date.
TEST(CivilDate, RecordDatesEndWhereTheDateTypeEnds) {
  struct Case {
    int64_t days;
    bool held;
  };
  for (const Case& c : std::vector<Case>{{0, true},
                                         {-96465292, true},
                                         {-96465293, false},
                                         {95026236, true},
                                         {95026237, false},
                                         {kInt32Max - kOrdinalOfEpoch, false},
                                         {kInt32Max - kOrdinalOfEpoch + 1, false},
                                         {kInt32Min - kOrdinalOfEpoch - 1, false},
                                         {floor_div(kInt64Max, 86400), false},
                                         {floor_div(kInt64Min, 86400), false}}) {
    const auto date = record_date_from_days(c.days);
    ASSERT_EQ(date.has_value(), c.held) << c.days;
    if (date) EXPECT_EQ(text_of(*date), text_of(civil_from_days(c.days))) << c.days;
  }
  static_assert(civil_from_days(0).year == 1970 && days_from_civil(1970, 1, 1) == 0);
}

}  // namespace
}  // namespace korvane::civil
