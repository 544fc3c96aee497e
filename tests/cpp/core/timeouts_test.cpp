/*
 * Tests that time-out conversions and deadlines saturate at the largest representable value
 * instead of overflowing. The cases follow a time-out's path: an unsigned count becomes seconds,
 * seconds become finer units, and a duration added to a clock reading becomes a deadline. Each
 * table places values on both sides of a limit, so an early clamp fails as surely as a wrapped
 * result.
 */
#include "core/timeouts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>

namespace korvane::timeouts {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The input range is twice that of the signed count. A plain conversion of kMax + 1 would turn
// negative, making a huge time-out look already expired.
TEST(Timeouts, SecondsFromU64StopAtTheLargestCount) {
  const std::pair<std::uint64_t, std::int64_t> cases[] = {
      {0, 0},
      {30, 30},
      {1'000'000'000'000, 1'000'000'000'000},
      {std::uint64_t{1} << 62, std::int64_t{1} << 62},
      {static_cast<std::uint64_t>(kMax), kMax},
      {static_cast<std::uint64_t>(kMax) + 1, kMax},
      {std::numeric_limits<std::uint64_t>::max(), kMax},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(seconds_from_u64(in).count(), out) << in;
}

TEST(Timeouts, FinerUnitsSaturate) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  // The division gives 9,223,372,036 seconds. One second more exceeds the nanosecond range but
  // still fits easily in milliseconds, so that row expects saturation in only one column.
  const std::int64_t ns_edge = kMax / 1'000'000'000;  // the last whole second that fits in nanoseconds
  const std::tuple<std::chrono::seconds, std::int64_t, std::int64_t> cases[] = {
      // seconds, in ms, in ns
      {0s, 0, 0},
      {30s, 30'000, 30'000'000'000},
      {std::chrono::seconds(1'000'000'000), 1'000'000'000'000, 1'000'000'000'000'000'000},
      {std::chrono::seconds(ns_edge), ns_edge * 1000, ns_edge * 1'000'000'000},
      {std::chrono::seconds(ns_edge + 1), (ns_edge + 1) * 1000, kMax},
      {std::chrono::seconds(10'000'000'000), 10'000'000'000'000, kMax},
      {std::chrono::seconds(kMax / 1000), kMax / 1000 * 1000, kMax},
      {std::chrono::seconds(kMax / 1000 + 1), kMax, kMax},
      {std::chrono::seconds(kMax), kMax, kMax},
  };
  for (const auto& [s, ms, ns] : cases) {
    EXPECT_EQ(saturating_cast<milliseconds>(s).count(), ms) << s.count();
    EXPECT_EQ(saturating_cast<nanoseconds>(s).count(), ns) << s.count();
  }
}

TEST(Timeouts, DeadlinesBeyondTheClockAreItsLastInstant) {
  using Clock = std::chrono::steady_clock;
  // One reading serves every row, so the distance at - now can be compared exactly.
  const Clock::time_point now = Clock::now();
  // Where the clock ticks in nanoseconds, 1,000,000,000 s is 10^18 ticks and still fits, while
  // 10,000,000,000 s is 10^19, above the limit of about 9.22 * 10^18.
  const std::pair<std::chrono::seconds, std::optional<Clock::duration>> cases[] = {
      // time-out, its distance from now (none: the clock's last instant)
      {0s, Clock::duration::zero()},
      {5s, 5s},
      {std::chrono::seconds(1'000'000'000), std::chrono::seconds(1'000'000'000)},
      {std::chrono::seconds(10'000'000'000), std::nullopt},
      {std::chrono::seconds(std::int64_t{1} << 62), std::nullopt},
      {std::chrono::seconds(kMax), std::nullopt},
  };
  for (const auto& [d, distance] : cases) {
    const Clock::time_point at = deadline_after<Clock>(d, now);
    if (distance) {
      EXPECT_EQ(at - now, *distance) << d.count();
    } else {
      EXPECT_EQ(at, Clock::time_point::max()) << d.count();
    }
  }
  // Also for a clock read late in its range, where a short time-out reaches the end.
  const auto late = Clock::time_point::max() - 2s;
  // Only 2 s remain after late: adding 1 s stays exact, while 3 s would pass the end and is
  // clamped. The limit therefore depends on the starting instant as well as the time-out.
  EXPECT_EQ(deadline_after<Clock>(1s, late), late + 1s);
  EXPECT_EQ(deadline_after<Clock>(3s, late), Clock::time_point::max());
}

TEST(Timeouts, DeadlinesInMillisecondsKeepTheirFraction) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  const Clock::time_point now = Clock::now();
  // The 1999 ms and 2001 ms rows fall 1 ms either side of the 2 s left here. Dropping the fraction
  // would turn 1999 ms into 1 s and fail the exact comparison.
  const auto late = Clock::time_point::max() - 2s;
  const struct {
    Clock::time_point from;
    milliseconds d;
    std::optional<Clock::duration> distance;  // none: the clock's last instant
  } cases[] = {
      {now, milliseconds(0), Clock::duration::zero()}, {now, milliseconds(1), milliseconds(1)},
      {now, milliseconds(1500), milliseconds(1500)},   {now, milliseconds::max(), std::nullopt},
      {late, milliseconds(1999), milliseconds(1999)},  {late, milliseconds(2001), std::nullopt},
  };
  for (const auto& c : cases) {
    const Clock::time_point at = deadline_after<Clock>(c.d, c.from);
    if (c.distance) {
      EXPECT_EQ(at - c.from, *c.distance) << c.d.count();
    } else {
      EXPECT_EQ(at, Clock::time_point::max()) << c.d.count();
    }
  }
}

}  // namespace
}  // namespace korvane::timeouts
