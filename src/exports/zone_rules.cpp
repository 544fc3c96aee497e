#include "exports/zone_rules.h"

#include "core/ascii.h"
#include "core/civil_date.h"
#include "core/file_read.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

namespace korvane::exports {

namespace {

// The directory that the Arrow library's zone database reads, so that a zone
// it knows by name is the file read here.
constexpr const char* kZoneDirectory = "/usr/share/zoneinfo";
// The largest zone file of a system is some 100 KB.
constexpr std::size_t kMaxZoneFile = std::size_t{1} << 20;

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// A reader of the TZ string's grammar: each step takes its part or fails.
class TzText {
 public:
  explicit TzText(std::string_view text) : s_(text) {}
  bool at_end() const { return at_ == s_.size(); }
  bool take(char c) {
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool peek_is(char c) const { return at_ < s_.size() && s_[at_] == c; }

  // An abbreviation: three or more letters, or anything but '>' between < and >.
  bool name() {
    if (take('<')) {
      const auto close = s_.find('>', at_);
      if (close == std::string_view::npos || close - at_ < 3) return false;
      at_ = close + 1;
      return true;
    }
    std::size_t n = 0;
    while (at_ + n < s_.size() && ascii::is_alpha(s_[at_ + n])) ++n;
    if (n < 3) return false;
    at_ += n;
    return true;
  }

  bool number(int& v, int most_digits) {
    int n = 0;
    v = 0;
    while (at_ < s_.size() && ascii::is_digit(s_[at_]) && n < most_digits) {
      v = v * 10 + (s_[at_++] - '0');
      ++n;
    }
    return n > 0;
  }

  // [+-]hh[:mm[:ss]] in seconds, the hours at most `most_hours`.
  bool duration(int64_t& out, int most_hours) {
    const bool negative = take('-');
    if (!negative) take('+');
    int h = 0, m = 0, sec = 0;
    if (!number(h, 3) || h > most_hours) return false;
    if (take(':')) {
      if (!number(m, 2) || m > 59) return false;
      if (take(':') && (!number(sec, 2) || sec > 59)) return false;
    }
    out = int64_t{h} * 3600 + m * 60 + sec;
    if (negative) out = -out;
    return true;
  }

 private:
  std::string_view s_;
  std::size_t at_ = 0;
};

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

int64_t be64(const unsigned char* p) { return static_cast<int64_t>((uint64_t{be32(p)} << 32) | be32(p + 4)); }

struct TzifCounts {
  uint32_t isut, isstd, leap, time, type, chars;
};

}  // namespace

std::optional<PosixZoneRule> PosixZoneRule::parse(std::string_view text) {
  TzText t(text);
  PosixZoneRule rule;
  int64_t west = 0;
  if (!t.name() || !t.duration(west, 24)) return std::nullopt;
  rule.standard_ = -west;
  if (t.at_end()) return rule;
  if (!t.name()) return std::nullopt;
  int64_t daylight = rule.standard_ + 3600;
  if (!t.at_end() && !t.peek_is(',')) {
    if (!t.duration(west, 24)) return std::nullopt;
    daylight = -west;
  }
  rule.daylight_ = daylight;
  // Without dates, those of the United States, as the C library takes them.
  rule.start_ = Date{Date::Kind::month_week_day, 0, 2, 3, 7200};
  rule.end_ = Date{Date::Kind::month_week_day, 0, 1, 11, 7200};
  auto date = [&](Date& d) {
    if (!t.take(',')) return false;
    d = Date{};
    if (t.take('J')) {
      d.kind = Date::Kind::julian_no_leap;
      if (!t.number(d.day, 3) || d.day < 1 || d.day > 365) return false;
    } else if (t.take('M')) {
      d.kind = Date::Kind::month_week_day;
      if (!t.number(d.month, 2) || d.month < 1 || d.month > 12 || !t.take('.')) return false;
      if (!t.number(d.week, 1) || d.week < 1 || d.week > 5 || !t.take('.')) return false;
      if (!t.number(d.day, 1) || d.day > 6) return false;
    } else {
      d.kind = Date::Kind::zero_based;
      if (!t.number(d.day, 3) || d.day > 365) return false;
    }
    d.time = 7200;
    if (t.take('/') && !t.duration(d.time, 167)) return false;
    return true;
  };
  if (!t.at_end() && (!date(rule.start_) || !date(rule.end_) || !t.at_end())) return std::nullopt;
  rule.years_ = std::make_shared<YearCache>();
  return rule;
}

int64_t PosixZoneRule::day_of(const Date& date, int64_t year) {
  const int64_t first = civil::days_from_civil(year, 1, 1);
  switch (date.kind) {
    case Date::Kind::julian_no_leap: return first + date.day - 1 + (civil::is_leap_year(year) && date.day >= 60);
    case Date::Kind::zero_based: return first + date.day;
    case Date::Kind::month_week_day: break;
  }
  const int64_t month_first = civil::days_from_civil(year, static_cast<unsigned>(date.month), 1);
  const int64_t weekday = ((month_first + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday; Sunday is 0
  int64_t day = month_first + (date.day - weekday + 7) % 7 + 7 * (date.week - 1);
  while (day - month_first >= civil::days_in_month(year, static_cast<unsigned>(date.month))) day -= 7;
  return day;
}

// What decides the offsets of one year of local standard time: whether it
// begins in daylight-saving time, and its changes.
struct PosixZoneRule::YearChanges {
  static constexpr int32_t kNone = std::numeric_limits<int32_t>::max();
  int64_t from = 0;             // the year's first second
  int32_t length = 0;           // its seconds
  std::array<int32_t, 6> at{};  // seconds after `from`, ascending, then kNone
  uint32_t daylight = 0;        // bit i: daylight-saving time from at[i] on; bit 6: at `from`

  bool holds(int64_t seconds) const { return seconds >= from && seconds - from < length; }
  bool daylight_at(int64_t seconds) const {
    const int64_t after = seconds - from;
    bool daylight = (this->daylight >> 6) & 1;
    for (std::size_t i = 0; i < at.size() && at[i] <= after; ++i) daylight = (this->daylight >> i) & 1;
    return daylight;
  }
};

PosixZoneRule::YearChanges PosixZoneRule::changes_around(int64_t year) const {
  // The changes of the year and of its neighbours, so that a change that a
  // rule's late hours carry into the next year, or a year that begins in
  // daylight-saving time, is met where it falls.
  struct Change {
    int64_t at;
    bool daylight;
  };
  std::array<Change, 6> changes{};
  for (int64_t k = 0; k < 3; ++k) {
    const int64_t y = year - 1 + k;
    // A start is given in standard time, an end in daylight-saving time.
    changes[static_cast<std::size_t>(2 * k)] = {day_of(end_, y) * 86400 + end_.time - *daylight_, false};
    changes[static_cast<std::size_t>(2 * k + 1)] = {day_of(start_, y) * 86400 + start_.time - standard_, true};
  }
  // An end and a start at the same instant (a year all in daylight-saving
  // time): the start is the later.
  std::stable_sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.at < b.at; });
  YearChanges out;
  out.from = civil::days_from_civil(year, 1, 1) * 86400 - standard_;
  out.length =
      static_cast<int32_t>((civil::days_from_civil(year + 1, 1, 1) - civil::days_from_civil(year, 1, 1)) * 86400);
  out.at.fill(YearChanges::kNone);
  bool daylight = !changes.front().daylight;
  std::size_t kept = 0;
  for (const Change& c : changes) {
    if (c.at < out.from) {
      daylight = c.daylight;
    } else if (c.at - out.from < out.length) {
      out.at[kept] = static_cast<int32_t>(c.at - out.from);
      out.daylight |= uint32_t{c.daylight} << kept++;
    }
  }
  out.daylight |= uint32_t{daylight} << 6;
  return out;
}

// The changes of recent years, one slot for each year modulo the slots, so
// that a column of many years costs no more memory than one of a few: a
// year whose slot another holds is computed again. Workers read a slot
// while another may be writing it, so a slot is a sequence lock: a reader
// that saw it being written, or written while it read, computes the year
// itself.
class PosixZoneRule::YearCache {
 public:
  // The changes of the year in slot `year` when that year holds `seconds`.
  bool find(int64_t year, int64_t seconds, YearChanges& out) const {
    const Slot& slot = slot_of(year);
    const uint32_t version = slot.version.load(std::memory_order_acquire);
    if ((version & 1) != 0) return false;
    out.from = slot.from.load(std::memory_order_relaxed);
    out.length = slot.length.load(std::memory_order_relaxed);
    if (!out.holds(seconds)) return false;
    for (std::size_t i = 0; i < out.at.size(); ++i) out.at[i] = slot.at[i].load(std::memory_order_relaxed);
    out.daylight = slot.daylight.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    return slot.version.load(std::memory_order_relaxed) == version;
  }

  // Left to the other when two threads would write one slot at once.
  void keep(int64_t year, const YearChanges& changes) {
    Slot& slot = slot_of(year);
    uint32_t version = slot.version.load(std::memory_order_relaxed);
    if ((version & 1) != 0 || !slot.version.compare_exchange_strong(version, version + 1, std::memory_order_relaxed))
      return;
    std::atomic_thread_fence(std::memory_order_release);
    slot.from.store(changes.from, std::memory_order_relaxed);
    slot.length.store(changes.length, std::memory_order_relaxed);
    for (std::size_t i = 0; i < changes.at.size(); ++i) slot.at[i].store(changes.at[i], std::memory_order_relaxed);
    slot.daylight.store(changes.daylight, std::memory_order_relaxed);
    slot.version.store(version + 2, std::memory_order_release);
  }

 private:
  static constexpr std::size_t kSlots = 64;
  struct alignas(64) Slot {
    std::atomic<uint32_t> version{0};  // odd while written
    std::atomic<uint32_t> daylight{0};
    std::atomic<int64_t> from{0};
    std::atomic<int32_t> length{0};  // none: an empty slot holds no second
    std::array<std::atomic<int32_t>, 6> at{};
  };
  Slot& slot_of(int64_t year) { return slots_[static_cast<uint64_t>(year) % kSlots]; }
  const Slot& slot_of(int64_t year) const { return slots_[static_cast<uint64_t>(year) % kSlots]; }
  std::array<Slot, kSlots> slots_;
};

int64_t PosixZoneRule::offset_at(int64_t seconds) const {
  if (!daylight_) return standard_;
  // The year by its average length is the right one but near its ends, and
  // costs a small part of the exact one: a slot's own bounds tell.
  constexpr int64_t kAverageYear = civil::kDaysPer400Years * 86400 / 400;
  const int64_t local = seconds + standard_;
  YearChanges changes;
  const int64_t guess = floor_div(local, kAverageYear) + 1970;
  if (years_ == nullptr || !years_->find(guess, seconds, changes)) {
    const int64_t year = civil::civil_from_days(floor_div(local, 86400)).year;
    if (years_ == nullptr || year == guess || !years_->find(year, seconds, changes)) {
      changes = changes_around(year);
      if (years_ != nullptr) years_->keep(year, changes);
    }
  }
  return changes.daylight_at(seconds) ? *daylight_ : standard_;
}

std::optional<ZoneRules> ZoneRules::parse(std::string_view tzif) {
  const auto* p = reinterpret_cast<const unsigned char*>(tzif.data());
  std::size_t size = tzif.size();
  auto header = [&](std::size_t at, TzifCounts& c) {
    if (size < at + 44 || tzif.substr(at, 4) != "TZif") return false;
    const unsigned char* h = p + at + 20;
    c = {be32(h), be32(h + 4), be32(h + 8), be32(h + 12), be32(h + 16), be32(h + 20)};
    return true;
  };
  auto block_size = [](const TzifCounts& c, std::size_t time_size) {
    return uint64_t{c.time} * time_size + c.time + uint64_t{c.type} * 6 + c.chars + uint64_t{c.leap} * (time_size + 4) +
           c.isstd + c.isut;
  };
  TzifCounts c{};
  if (!header(0, c)) return std::nullopt;
  const char version = tzif[4];
  std::size_t at = 44;
  std::size_t time_size = 4;
  if (version != '\0') {
    // The 64-bit block that follows the 32-bit one.
    const uint64_t skip = block_size(c, 4);
    if (skip > size - at) return std::nullopt;
    at += static_cast<std::size_t>(skip);
    if (!header(at, c)) return std::nullopt;
    at += 44;
    time_size = 8;
  }
  if (block_size(c, time_size) > size - at || c.type == 0) return std::nullopt;
  const unsigned char* times = p + at;
  const unsigned char* indices = times + std::size_t{c.time} * time_size;
  const unsigned char* types = indices + c.time;
  ZoneRules rules;
  auto type_offset = [&](std::size_t i) { return static_cast<int32_t>(be32(types + 6 * i)); };
  rules.offset_before_ = type_offset(0);
  for (uint32_t i = 0; i < c.time; ++i) {
    const int64_t when = time_size == 8 ? be64(times + 8 * i) : static_cast<int32_t>(be32(times + 4 * i));
    if (indices[i] >= c.type || (!rules.transitions_.empty() && when <= rules.transitions_.back())) return std::nullopt;
    rules.transitions_.push_back(when);
    rules.offset_after_.push_back(type_offset(indices[i]));
  }
  at += static_cast<std::size_t>(block_size(c, time_size));
  if (time_size == 8 && at < size && tzif[at] == '\n') {
    const auto close = tzif.find('\n', at + 1);
    if (close == std::string_view::npos) return std::nullopt;
    // An empty footer: no rule past the last transition, which then holds.
    if (close > at + 1) {
      rules.footer_ = PosixZoneRule::parse(tzif.substr(at + 1, close - at - 1));
      if (!rules.footer_) return std::nullopt;
    }
  }
  return rules;
}

int64_t ZoneRules::offset_at(int64_t seconds) const {
  if (transitions_.empty() || seconds > transitions_.back()) {
    if (footer_) return footer_->offset_at(seconds);
    return transitions_.empty() ? offset_before_ : offset_after_.back();
  }
  const auto after = std::upper_bound(transitions_.begin(), transitions_.end(), seconds);
  if (after == transitions_.begin()) return offset_before_;
  return offset_after_[static_cast<std::size_t>(after - transitions_.begin() - 1)];
}

const ZoneRules* ZoneRules::find(const std::string& name) {
  // Never destroyed: a worker may still format a stamp while the process
  // exits.
  static auto* mutex = new std::mutex;
  static auto* zones = new std::map<std::string, std::unique_ptr<const ZoneRules>, std::less<>>;
  std::lock_guard lock(*mutex);
  if (auto found = zones->find(name); found != zones->end()) return found->second.get();
  if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos) return nullptr;
  // A file that could not be read now (no free descriptor) is not kept as
  // "no such zone": a later export reads it again.
  auto bytes = file::read_small(std::string(kZoneDirectory) + "/" + name, kMaxZoneFile);
  if (!bytes.ok()) return nullptr;
  std::unique_ptr<const ZoneRules> rules;
  if (auto parsed = parse(*bytes)) rules = std::make_unique<const ZoneRules>(std::move(*parsed));
  return zones->emplace(name, std::move(rules)).first->second.get();
}

}  // namespace korvane::exports
