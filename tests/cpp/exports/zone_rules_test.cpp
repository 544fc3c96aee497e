// The offsets of zone rules against the C library's reading of the same TZ
// strings and TZif files (localtime_r's tm_gmtoff), over the years a zoned
// stamp's text can hold.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exports/zone_rules.h"

namespace korvane::exports {
namespace {

// The C library's offset at `t` under the TZ value `tz`.
long c_library_offset(const std::string& tz, int64_t t) {
  setenv("TZ", tz.c_str(), 1);
  tzset();
  std::tm tm{};
  auto when = static_cast<std::time_t>(t);
  EXPECT_NE(localtime_r(&when, &tm), nullptr);
  return tm.tm_gmtoff;
}

// Instants from `first` to 9999: every 5 days and 7 hours, and every half
// hour of a few years so that each change is met on both sides.
std::vector<int64_t> instants(int64_t first) {
  std::vector<int64_t> out;
  for (int64_t t = first; t < 253402300799; t += 5 * 86400 + 7 * 3600) out.push_back(t);
  for (int64_t year_start : {int64_t{4102444800}, int64_t{7258118400}, int64_t{253339228800}}) {
    for (int64_t t = year_start; t < year_start + 366 * 86400; t += 1800) out.push_back(t);
  }
  return out;
}

struct RuleCase {
  const char* text;
};

class PosixRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(PosixRules, OffsetsAreTheCLibrarys) {
  const std::string text = GetParam().text;
  auto rule = PosixZoneRule::parse(text);
  ASSERT_TRUE(rule) << text;
  int mismatches = 0;
  // The C library keeps a rule's daylight-saving time out of the years
  // before 1970; a zone's file lists those years' changes instead.
  for (int64_t t : instants(0)) {
    const long expected = c_library_offset(text, t);
    if (rule->offset_at(t) != expected && ++mismatches <= 5) {
      ADD_FAILURE() << text << " at " << t << ": " << rule->offset_at(t) << " against " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PosixRules,
    ::testing::Values(RuleCase{"CET-1CEST,M3.5.0,M10.5.0/3"},            // Europe/Paris
                      RuleCase{"EST5EDT,M3.2.0,M11.1.0"},                // America/New_York
                      RuleCase{"AEST-10AEDT,M10.1.0,M4.1.0/3"},          // southern: a year begins in summer
                      RuleCase{"IST-2IDT,M3.4.4/26,M10.5.0"},            // a start at 26:00
                      RuleCase{"<-02>2<-01>,M3.5.0/-1,M10.5.0/0"},       // a start at -01:00
                      RuleCase{"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"},  // half an hour
                      RuleCase{"XXX3YYY,J60/2,J300/2"},                  // days that skip February 29
                      RuleCase{"XXX3YYY,59/2,299/2"},                    // days that count it
                      RuleCase{"NZST-12NZDT,M9.5.0,M4.1.0/3"}, RuleCase{"<+0330>-3:30"}, RuleCase{"UTC0"},
                      RuleCase{"IST-1GMT0,M10.5.0,M3.5.0/1"},        // Europe/Dublin: winter is the "daylight" time
                      RuleCase{"<+00>0<+02>-2,M3.5.0/1,M10.5.0/3"},  // Antarctica/Troll: two hours
                      RuleCase{"EET-2EEST,M3.4.4/50,M10.4.4/50"}));  // Asia/Gaza: changes two days late

// One rule read by more threads than the machine has, each walking instants
// of far more years than the rule keeps the changes of, in its own order:
// years keep taking each other's places while others read them, and every
// offset is still the C library's.
class PosixRulesShared : public ::testing::TestWithParam<RuleCase> {};

TEST_P(PosixRulesShared, ManyYearsOnManyThreads) {
  const std::string text = GetParam().text;
  const auto rule = PosixZoneRule::parse(text);
  ASSERT_TRUE(rule) << text;
  std::vector<int64_t> at = instants(0);
  std::mt19937_64 random(7);
  for (int i = 0; i < 100000; ++i) at.push_back(static_cast<int64_t>(random() % 253402300799));
  std::vector<long> expected;
  for (int64_t t : at) expected.push_back(c_library_offset(text, t));
  constexpr std::size_t kThreads = 16;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      // Neighbours in the list are instants days or years apart; each
      // thread starts elsewhere and steps by its own stride.
      const std::size_t stride = 1 + 2 * k;
      for (std::size_t n = 0, i = k * at.size() / kThreads; n < at.size(); ++n, i = (i + stride) % at.size()) {
        if (rule->offset_at(at[i]) != expected[i]) ++mismatches[k];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t k = 0; k < kThreads; ++k) EXPECT_EQ(mismatches[k], 0) << text << ", thread " << k;
}

INSTANTIATE_TEST_SUITE_P(Table, PosixRulesShared,
                         ::testing::Values(RuleCase{"CET-1CEST,M3.5.0,M10.5.0/3"},
                                           RuleCase{"AEST-10AEDT,M10.1.0,M4.1.0/3"},
                                           RuleCase{"IST-1GMT0,M10.5.0,M3.5.0/1"},
                                           RuleCase{"<-02>2<-01>,M3.5.0/-1,M10.5.0/0"}));

// Daylight time all year, in the form TZif files write it: the C library
// and zoneinfo, which take the changes of the UTC year alone, leave the
// first hours of each UTC year in standard time.
TEST(PosixRulesAllYear, DaylightTimeEveryHour) {
  auto rule = PosixZoneRule::parse("EST5EDT,0/0,J365/25");
  ASSERT_TRUE(rule);
  for (int64_t t : instants(-2208988800)) ASSERT_EQ(rule->offset_at(t), -4 * 3600) << t;
}

// Without dates, those of the United States now.
TEST(PosixRulesDefault, DatesOfTheUnitedStates) {
  auto rule = PosixZoneRule::parse("EST5EDT");
  auto dated = PosixZoneRule::parse("EST5EDT,M3.2.0,M11.1.0");
  ASSERT_TRUE(rule && dated);
  for (int64_t t : instants(0)) ASSERT_EQ(rule->offset_at(t), dated->offset_at(t)) << t;
}

TEST(PosixRulesRefused, TextsThatAreNoRule) {
  for (const char* text :
       {"", "CET", "CE-1", "CET-1CEST,M3.5.0", "CET-1CEST,M13.5.0,M10.5.0", "CET-1CEST,M3.6.0,M10.5.0",
        "CET-1CEST,M3.5.7,M10.5.0", "CET-1CEST,J0,J365", "CET-1CEST,366,1", "CET-1CEST,M3.5.0/168,M10.5.0", "<+03-3",
        "CET-1CEST,M3.5.0,M10.5.0 ", "CET-25"}) {
    EXPECT_FALSE(PosixZoneRule::parse(text)) << text;
  }
}

// Zones whose files list transitions and then a rule, one without any rule,
// and one of fixed offsets: every instant as the C library reads the file.
TEST(ZoneFiles, OffsetsAreTheCLibrarys) {
  for (const char* zone : {"Europe/Paris", "America/New_York", "Australia/Sydney", "Asia/Jerusalem", "America/Nuuk",
                           "Africa/Casablanca", "Asia/Kolkata", "Pacific/Chatham", "Etc/GMT+12"}) {
    if (!std::filesystem::exists(std::string("/usr/share/zoneinfo/") + zone)) continue;
    const ZoneRules* rules = ZoneRules::find(zone);
    ASSERT_NE(rules, nullptr) << zone;
    int mismatches = 0;
    for (int64_t t : instants(-2208988800)) {
      const long expected = c_library_offset(std::string(":") + zone, t);
      if (rules->offset_at(t) != expected && ++mismatches <= 5) {
        ADD_FAILURE() << zone << " at " << t << ": " << rules->offset_at(t) << " against " << expected;
      }
    }
    EXPECT_EQ(mismatches, 0) << zone;
  }
}

TEST(ZoneFiles, WhatIsNoZoneFileIsNone) {
  EXPECT_EQ(ZoneRules::find("No/Such_Zone"), nullptr);
  EXPECT_EQ(ZoneRules::find("../zoneinfo/Europe/Paris"), nullptr);
  EXPECT_EQ(ZoneRules::find("/usr/share/zoneinfo/Europe/Paris"), nullptr);
  EXPECT_EQ(ZoneRules::find("Europe"), nullptr);  // a directory
  std::ifstream file("/usr/share/zoneinfo/Europe/Paris", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(ZoneRules::parse(bytes));
  // Every cut of a real file is refused or read, never read past its end.
  for (std::size_t n = 0; n < bytes.size(); n += 7) (void)ZoneRules::parse(std::string_view(bytes).substr(0, n));
  EXPECT_FALSE(ZoneRules::parse("TZif2"));
  EXPECT_FALSE(ZoneRules::parse(std::string(60, '\0')));
}

}  // namespace
}  // namespace korvane::exports
