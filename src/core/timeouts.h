// Time-outs arrive as whole seconds, up to 2**64 - 1. Turned into finer
// units or clock readings they would overflow; one too large to represent
// means "as long as the clock can count", so every conversion saturates.
#pragma once

#include <chrono>
#include <cstdint>

namespace korvane::timeouts {

constexpr std::chrono::seconds seconds_from_u64(std::uint64_t seconds) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds < kMax ? seconds : kMax));
}

// `d` in the unit of To, truncated, clamped to To's range.
template <class To, class Rep, class Period>
constexpr To saturating_cast(std::chrono::duration<Rep, Period> d) {
  using Wide = std::chrono::duration<long double, typename To::period>;
  const long double wide = std::chrono::duration_cast<Wide>(d).count();
  if (wide >= static_cast<long double>(To::max().count())) return To::max();
  if (wide <= static_cast<long double>(To::min().count())) return To::min();
  return std::chrono::duration_cast<To>(d);
}

// now + d on Clock, or the clock's last instant when that lies beyond it;
// `d` in whole seconds or in a finer unit no finer than the clock's.
template <class Clock, class Rep, class Period>
typename Clock::time_point deadline_after(std::chrono::duration<Rep, Period> d,
                                          typename Clock::time_point now = Clock::now()) {
  using Point = typename Clock::time_point;
  using Unit = std::chrono::duration<Rep, Period>;
  if (d <= Unit::zero()) return now;
  if (d >= std::chrono::duration_cast<Unit>(Point::max() - now)) return Point::max();
  return now + std::chrono::duration_cast<typename Clock::duration>(d);
}

}  // namespace korvane::timeouts
