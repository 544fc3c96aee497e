#include "exports/value_text_internal.h"

#include <cstdlib>
#include <cstring>
#include <optional>

#include <arrow/type.h>
#include <arrow/vendored/datetime.h>
#include <fmt/format.h>

#include "core/ascii.h"
#include "core/civil_date.h"
#include "exports/zone_rules.h"

// The temporal rows of the value-text table (JSON writes each as a string):
//
// | type                             | text                                                 |
// |----------------------------------|------------------------------------------------------|
// | date32, date64                   | 2024-02-29 (a date64 by the day it falls on)         |
// | time32, time64                   | 13:45:07, 13:45:07.250                               |
// | timestamp without a zone         | 2024-02-29T13:45:07.000001                           |
// | timestamp with a zone            | RFC 3339, the local time and its offset:             |
// |                                  | 2024-02-29T14:45:07+01:00                            |
// | duration                         | PT90.500S, -PT0.001S                                 |
// | month, day-time, month-day-nano  | P14M, P3DT1.500S, P1M2DT0.000000003S                 |
//
// A fraction of a second is written only when it is not zero, with 3, 6 or 9
// digits, the fewest that hold it. Years outside 0000 to 9999 get a sign or
// more digits, except in a time stamp with a zone, which RFC 3339 cannot
// write there: such a value fails. Zones are fixed offsets (+05:30), UTC, or
// names of the system's time-zone database, whose rules hold for every year,
// those past the zone's last listed change included; an unknown zone fails
// the value.

namespace korvane::exports {

namespace {

// A text of bounded length (a date, a time, an offset) built on the stack
// and appended to the cell in one go.
struct StackText {
  char data[96];
  std::size_t size = 0;

  StackText& operator+=(char c) {
    data[size++] = c;
    return *this;
  }
  void append(const char* p, std::size_t n) {
    std::memcpy(data + size, p, n);
    size += n;
  }
};

template <class Out>
void append_padded(Out& out, uint64_t v, int width) {
  char buf[48];
  // Digits at the end of the buffer, zeros before them up to the width.
  char* digits = buf + 24;
  auto r = std::to_chars(digits, digits + 24, v);
  char* begin = digits;
  for (auto n = r.ptr - digits; n < width && begin > buf; ++n) *--begin = '0';
  out.append(begin, static_cast<std::size_t>(r.ptr - begin));
}

struct FloorDiv {
  int64_t quot;
  int64_t rem;  // 0 <= rem < divisor
};

FloorDiv floor_div(int64_t a, int64_t b) {
  int64_t q = a / b, r = a % b;
  if (r < 0) {
    r += b;
    --q;
  }
  return {q, r};
}

template <class Out>
void append_year(Out& out, int64_t y) {
  if (y < 0) {
    out += '-';
    append_padded(out, static_cast<uint64_t>(-y), 4);
  } else {
    append_padded(out, static_cast<uint64_t>(y), 4);
  }
}

template <class Out>
void append_date(Out& out, int64_t days) {
  const civil::Date date = civil::civil_from_days(days);
  append_year(out, date.year);
  out += '-';
  append_padded(out, date.month, 2);
  out += '-';
  append_padded(out, date.day, 2);
}

template <class Out>
void append_fraction(Out& out, uint64_t nanos) {
  if (nanos == 0) return;
  out += '.';
  if (nanos % 1000000 == 0) append_padded(out, nanos / 1000000, 3);
  else if (nanos % 1000 == 0) append_padded(out, nanos / 1000, 6);
  else append_padded(out, nanos, 9);
}

template <class Out>
void append_clock(Out& out, int64_t seconds_of_day, uint64_t nanos) {
  append_padded(out, static_cast<uint64_t>(seconds_of_day / 3600), 2);
  out += ':';
  append_padded(out, static_cast<uint64_t>(seconds_of_day / 60 % 60), 2);
  out += ':';
  append_padded(out, static_cast<uint64_t>(seconds_of_day % 60), 2);
  append_fraction(out, nanos);
}

int64_t units_per_second(arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND: return 1;
    case arrow::TimeUnit::MILLI: return 1000;
    case arrow::TimeUnit::MICRO: return 1000000;
    case arrow::TimeUnit::NANO: return 1000000000;
  }
  return 1;
}

// `value` units since midnight or the epoch, split into whole seconds and
// the nanoseconds after them.
struct Instant {
  int64_t seconds;
  uint64_t nanos;
};

Instant split_units(int64_t value, int64_t per_second) {
  auto [s, r] = floor_div(value, per_second);
  return {s, static_cast<uint64_t>(r) * static_cast<uint64_t>(1000000000 / per_second)};
}

template <class Out>
void append_date_time(Out& out, int64_t seconds, uint64_t nanos) {
  auto [days, of_day] = floor_div(seconds, 86400);
  append_date(out, days);
  out += 'T';
  append_clock(out, of_day, nanos);
}

// A count of seconds and its fraction: 90.5, 0.001.
void append_magnitude(std::string& out, uint64_t magnitude, int64_t per_second) {
  auto per = static_cast<uint64_t>(per_second);
  append_integer(out, magnitude / per);
  append_fraction(out, magnitude % per * (1000000000 / per));
}

uint64_t magnitude_of(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

void append_seconds(std::string& out, int64_t value, int64_t per_second) {
  if (value < 0) out += '-';
  append_magnitude(out, magnitude_of(value), per_second);
}

// The days and the time of an interval: 3DT1.500S.
void append_days_and_time(std::string& out, int32_t days, int64_t time, int64_t per_second) {
  append_integer(out, days);
  out += "DT";
  append_seconds(out, time, per_second);
  out += 'S';
}

// An offset in whole minutes: +05:45, -04:00.
template <class Out>
void append_offset(Out& out, int64_t offset) {
  out += offset < 0 ? '-' : '+';
  uint64_t a = static_cast<uint64_t>(offset < 0 ? -offset : offset);
  append_padded(out, a / 3600, 2);
  out += ':';
  append_padded(out, a / 60 % 60, 2);
}

// A time zone: a fixed offset in seconds, or a zone of the database.
struct Zone {
  int64_t fixed_offset = 0;
  const ZoneRules* named = nullptr;

  int64_t offset_at(int64_t seconds) const { return named == nullptr ? fixed_offset : named->offset_at(seconds); }
};

bool two_digits(std::string_view s, std::size_t at, int& v) {
  if (at + 2 > s.size() || !ascii::is_digit(s[at]) || !ascii::is_digit(s[at + 1])) return false;
  v = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

// +HH, +HHMM, +HH:MM and their negative forms.
std::optional<int64_t> parse_fixed_offset(std::string_view s) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  int h = 0, m = 0;
  if (!two_digits(s, 1, h)) return std::nullopt;
  std::size_t at = 3;
  if (at < s.size() && s[at] == ':') ++at;
  if (at < s.size() && !two_digits(s, at, m)) return std::nullopt;
  if (at < s.size() && at + 2 != s.size()) return std::nullopt;
  if (at == s.size() && at != 3) return std::nullopt;  // "+05:" is not an offset
  if (h > 23 || m > 59) return std::nullopt;
  int64_t offset = h * 3600 + m * 60;
  return s[0] == '-' ? -offset : offset;
}

std::optional<Zone> find_zone(const std::string& name) {
  if (name == "UTC" || name == "Z" || name == "Etc/UTC") return Zone{};
  if (auto offset = parse_fixed_offset(name)) return Zone{*offset, nullptr};
  // The names are those the Arrow library's database knows; the offsets come
  // from the zone's file as we read it, whose rule past the last transition
  // the library's reading leaves out.
  try {
    (void)arrow_vendored::date::locate_zone(name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const ZoneRules* rules = ZoneRules::find(name);
  if (rules == nullptr) return std::nullopt;
  return Zone{0, rules};
}

template <TextDialect D, class ArrayType>
std::unique_ptr<ColumnText> times(const std::shared_ptr<arrow::Array>& array) {
  int64_t per = units_per_second(static_cast<const arrow::TimeType&>(*array->type()).unit());
  return flat<D, Form::quoted, ArrayType>(array, [per](const ArrayType& a, int64_t i, std::string& out) {
    auto [s, nanos] = split_units(a.Value(i), per);
    if (s < 0) {  // not a time of day; written as a signed count of seconds
      append_seconds(out, a.Value(i), per);
      return;
    }
    StackText text;
    append_clock(text, s, nanos);
    out.append(text.data, text.size);
  });
}

// The values of a column whose type gives them no text: the first one that
// is not null fails.
class Failing final : public ColumnText {
 public:
  Failing(std::shared_ptr<arrow::Array> array, std::string failure)
      : array_(std::move(array)), failure_(std::move(failure)) {}

  void format(int64_t begin, int64_t end, CellTexts& out) const override {
    for (int64_t i = begin; i < end; ++i) {
      if (array_->IsValid(i)) {
        out.failed_at = static_cast<int64_t>(out.size());
        out.failure = failure_;
        return;
      }
      out.ends.push_back(out.bytes.size());
    }
  }

 private:
  std::shared_ptr<arrow::Array> array_;
  std::string failure_;
};

// The local time of `seconds` in `zone` as RFC 3339 writes it, or false when
// it has no such text: RFC 3339 holds the years 0000 to 9999 only, and an
// offset in whole minutes. Offsets with seconds (the local mean time of a
// zone's early years, -04:56:02) are rounded to the nearest minute, half a
// minute away from zero, and the local time is that of the rounded offset,
// so the text still names the exact instant.
template <class Out>
bool append_rfc3339(Out& out, const Zone& zone, int64_t seconds, uint64_t nanos) {
  // The first second of 0000-01-01 and the last of 9999-12-31, local time.
  constexpr int64_t kFirst = -62167219200;
  constexpr int64_t kLast = 253402300799;
  // No zone's offset reaches a day, so nothing outside this range is asked
  // of the zone database, whose arithmetic does not reach int64's ends.
  if (seconds < kFirst - 86400 || seconds > kLast + 86400) return false;
  int64_t offset = zone.offset_at(seconds);
  if (offset % 60 != 0) {
    int64_t minutes = (std::abs(offset) + 30) / 60;
    offset = offset < 0 ? -minutes * 60 : minutes * 60;
  }
  int64_t local = seconds + offset;
  if (local < kFirst || local > kLast) return false;
  append_date_time(out, local, nanos);
  append_offset(out, offset);
  return true;
}

std::string_view unit_name(arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND: return "s";
    case arrow::TimeUnit::MILLI: return "ms";
    case arrow::TimeUnit::MICRO: return "us";
    case arrow::TimeUnit::NANO: return "ns";
  }
  return "";
}

// Time stamps with a zone: a value whose local time has no RFC 3339 text
// fails, alone; the values around it keep theirs.
template <TextDialect D>
class ZonedStamps final : public ColumnText {
 public:
  ZonedStamps(std::shared_ptr<arrow::Array> array, Zone zone)
      : array_(std::move(array)), a_(static_cast<const arrow::TimestampArray&>(*array_)), zone_(zone) {
    const auto& type = static_cast<const arrow::TimestampType&>(*array_->type());
    per_ = units_per_second(type.unit());
  }

  void format(int64_t begin, int64_t end, CellTexts& out) const override {
    std::string& b = out.bytes;
    out.ends.reserve(out.ends.size() + static_cast<std::size_t>(end - begin));
    for (int64_t i = begin; i < end; ++i) {
      if (a_.IsValid(i)) {
        auto [s, nanos] = split_units(a_.Value(i), per_);
        StackText text;
        if (!append_rfc3339(text, zone_, s, nanos)) {
          const auto& type = static_cast<const arrow::TimestampType&>(*array_->type());
          out.failed_at = static_cast<int64_t>(out.size());
          out.failure = fmt::format("Timestamp {}{} in zone \"{}\" is outside the years 0000 to 9999 of RFC 3339",
                                    a_.Value(i), unit_name(type.unit()), type.timezone());
          return;
        }
        if constexpr (D == TextDialect::json) b += '"';
        b.append(text.data, text.size);
        if constexpr (D == TextDialect::json) b += '"';
      }
      out.ends.push_back(b.size());
    }
  }

 private:
  std::shared_ptr<arrow::Array> array_;
  const arrow::TimestampArray& a_;
  Zone zone_;
  int64_t per_ = 1;
};

template <TextDialect D>
std::unique_ptr<ColumnText> timestamps(const std::shared_ptr<arrow::Array>& array) {
  const auto& type = static_cast<const arrow::TimestampType&>(*array->type());
  int64_t per = units_per_second(type.unit());
  if (type.timezone().empty()) {
    return flat<D, Form::quoted, arrow::TimestampArray>(
        array, [per](const arrow::TimestampArray& a, int64_t i, std::string& out) {
          auto [s, nanos] = split_units(a.Value(i), per);
          StackText text;
          append_date_time(text, s, nanos);
          out.append(text.data, text.size);
        });
  }
  auto zone = find_zone(type.timezone());
  if (!zone) return std::make_unique<Failing>(array, fmt::format("Invalid timezone \"{}\"", type.timezone()));
  return std::make_unique<ZonedStamps<D>>(array, *zone);
}

template <TextDialect D>
std::unique_ptr<ColumnText> durations(const std::shared_ptr<arrow::Array>& array) {
  int64_t per = units_per_second(static_cast<const arrow::DurationType&>(*array->type()).unit());
  return flat<D, Form::quoted, arrow::DurationArray>(array,
                                                     [per](const arrow::DurationArray& a, int64_t i, std::string& out) {
                                                       int64_t v = a.Value(i);
                                                       if (v < 0) out += '-';
                                                       out += "PT";
                                                       append_magnitude(out, magnitude_of(v), per);
                                                       out += 'S';
                                                     });
}

}  // namespace

template <TextDialect D>
std::unique_ptr<ColumnText> temporal_column_text(const std::shared_ptr<arrow::Array>& array) {
  using arrow::Type;
  switch (array->type_id()) {
    case Type::DATE32:
      return flat<D, Form::quoted, arrow::Date32Array>(array,
                                                       [](const arrow::Date32Array& a, int64_t i, std::string& out) {
                                                         StackText text;
                                                         append_date(text, a.Value(i));
                                                         out.append(text.data, text.size);
                                                       });
    case Type::DATE64:
      return flat<D, Form::quoted, arrow::Date64Array>(array,
                                                       [](const arrow::Date64Array& a, int64_t i, std::string& out) {
                                                         StackText text;
                                                         append_date(text, floor_div(a.Value(i), 86400000).quot);
                                                         out.append(text.data, text.size);
                                                       });
    case Type::TIME32: return times<D, arrow::Time32Array>(array);
    case Type::TIME64: return times<D, arrow::Time64Array>(array);
    case Type::TIMESTAMP: return timestamps<D>(array);
    case Type::DURATION: return durations<D>(array);
    case Type::INTERVAL_MONTHS:
      return flat<D, Form::quoted, arrow::MonthIntervalArray>(
          array, [](const arrow::MonthIntervalArray& a, int64_t i, std::string& out) {
            out += 'P';
            append_integer(out, a.Value(i));
            out += 'M';
          });
    case Type::INTERVAL_DAY_TIME:
      return flat<D, Form::quoted, arrow::DayTimeIntervalArray>(
          array, [](const arrow::DayTimeIntervalArray& a, int64_t i, std::string& out) {
            auto v = a.GetValue(i);
            out += 'P';
            append_days_and_time(out, v.days, v.milliseconds, 1000);
          });
    case Type::INTERVAL_MONTH_DAY_NANO:
      return flat<D, Form::quoted, arrow::MonthDayNanoIntervalArray>(
          array, [](const arrow::MonthDayNanoIntervalArray& a, int64_t i, std::string& out) {
            auto v = a.GetValue(i);
            out += 'P';
            append_integer(out, v.months);
            out += 'M';
            append_days_and_time(out, v.days, v.nanoseconds, 1000000000);
          });
    default: return nullptr;
  }
}

template std::unique_ptr<ColumnText> temporal_column_text<TextDialect::csv>(const std::shared_ptr<arrow::Array>&);
template std::unique_ptr<ColumnText> temporal_column_text<TextDialect::json>(const std::shared_ptr<arrow::Array>&);

bool zone_name_is_known(const std::string& name) { return find_zone(name).has_value(); }

}  // namespace korvane::exports
