// Commits, actors and their date-time texts.
#include "api/wire.h"
#include "api/wire_internal.h"
#include "core/ascii.h"
#include "core/civil_date.h"

namespace korvane::api {

using namespace wire;

namespace {

// A cursor over one text. Each helper reads at i_, steps past what it accepts and returns null, or
// returns a fixed message that parse hands straight back. The cursor is never rewound, so an
// object serves one parse, and the text is only viewed, so it must outlive the object.
class DateTimeText {
 public:
  explicit DateTimeText(std::string_view s) : s_(s) {}

  // The calendar and clock ranges are checked after the syntax, so month 13 in a text without an
  // offset reports the premature end, not the range. out is written only once every check has
  // passed; on failure it keeps its old value.
  const char* parse(UtcDateTime& out) {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
    std::uint32_t nanos = 0;
    if (const char* e = digits(4, year)) return e;
    if (const char* e = literal('-')) return e;
    if (const char* e = number(2, month)) return e;
    if (const char* e = literal('-')) return e;
    if (const char* e = number(2, day)) return e;
    if (at_end()) return kPremature;
    char sep = s_[i_];
    if (sep != 'T' && sep != 't' && sep != ' ') return kInvalid;
    ++i_;
    if (const char* e = number(2, hour)) return e;
    if (const char* e = literal(':')) return e;
    if (const char* e = number(2, minute)) return e;
    if (const char* e = literal(':')) return e;
    if (const char* e = number(2, second)) return e;
    if (!at_end() && s_[i_] == '.') {
      ++i_;
      if (at_end()) return kPremature;
      if (!ascii::is_digit(s_[i_])) return kInvalid;
      // The first digit counts 100,000,000 ns and each later one a tenth of the one before: .25
      // gives 200,000,000 + 50,000,000. After nine digits the scale is 0, so further digits are
      // consumed but add nothing: the fraction is cut, not rounded.
      std::uint32_t scale = 100000000;
      while (!at_end() && ascii::is_digit(s_[i_])) {
        nanos += static_cast<std::uint32_t>(s_[i_] - '0') * scale;
        scale /= 10;
        ++i_;
      }
    }
    skip_blanks();
    // The offset is required: a text that stops after the time is refused, not taken as UTC.
    if (at_end()) return kPremature;
    std::int64_t offset = 0;
    char c = s_[i_];
    if (c == 'Z' || c == 'z') {
      ++i_;
    } else if (c == '+' || c == '-') {
      ++i_;
      unsigned oh, om;
      if (const char* e = number(2, oh)) return e;
      if (!at_end() && s_[i_] == ':') ++i_;
      if (const char* e = number(2, om)) return e;
      if (oh > 23 || om > 59) return kOutOfRange;
      // The cast must come before the sign is applied, as -1 times an unsigned value would wrap.
      // +05:30 and +0530 both give 19800.
      offset = (c == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    } else if (s_.size() - i_ >= 3 && ascii::to_upper(s_[i_]) == 'U' && ascii::to_upper(s_[i_ + 1]) == 'T' &&
               ascii::to_upper(s_[i_ + 2]) == 'C') {
      i_ += 3;
    } else {
      return kInvalid;
    }
    skip_blanks();
    if (!at_end()) return kTrailing;
    // The month is checked first because days_in_month is then called with it.
    if (month < 1 || month > 12) return kOutOfRange;
    if (day < 1 || day > civil::days_in_month(year, month) || hour > 23 || minute > 59 || second > 60)
      return kOutOfRange;
    // A leap second is held as second 59 with a second's worth of extra
    // nanoseconds; offsets are whole minutes, so it stays on second 59 in UTC.
    const bool leap_second = second == 60;
    if (leap_second) second = 59;
    std::int64_t days = civil::days_from_civil(year, month, day);
    // Taking the offset off gives UTC: 12:00:00+05:30 is 43200 - 19800 = 23400 seconds into the
    // day, or 06:30. A negative remainder falls into the day before.
    out.seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
    // 23:59:60.5 becomes second 59 with 1,500,000,000 ns, so users of nanos must not assume it is
    // below one second.
    out.nanos = leap_second ? nanos + 1'000'000'000 : nanos;
    return nullptr;
  }

 private:
  static constexpr const char* kInvalid = "input contains invalid characters";
  static constexpr const char* kPremature = "premature end of input";
  static constexpr const char* kTrailing = "trailing input";
  static constexpr const char* kOutOfRange = "input is out of range";

  bool at_end() const { return i_ >= s_.size(); }
  void skip_blanks() {
    while (!at_end() && s_[i_] == ' ') ++i_;
  }
  // The end is tested first, so a cut-off text reports premature end and only a wrong character
  // reports invalid input.
  const char* literal(char c) {
    if (at_end()) return kPremature;
    if (s_[i_] != c) return kInvalid;
    ++i_;
    return nullptr;
  }
  // Takes exactly n digits, so "7" fails where two are wanted. out is zeroed before reading, which
  // lets parse pass uninitialised variables.
  template <class T>
  const char* digits(int n, T& out) {
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (at_end()) return kPremature;
      char c = s_[i_];
      if (!ascii::is_digit(c)) return kInvalid;
      out = out * 10 + (c - '0');
      ++i_;
    }
    return nullptr;
  }
  const char* number(int n, unsigned& out) { return digits(n, out); }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

const char* parse_rfc3339(std::string_view text, UtcDateTime& out) { return DateTimeText(text).parse(out); }

namespace {

Status read_date_time(json::Value v, const PathLink* path, UtcDateTime& out) {
  if (!v.is_string()) return err(invalid_type(path, v, "an RFC 3339 formatted date and time string"));
  if (const char* why = parse_rfc3339(v.as_string(), out)) return err(fail(path, why));
  return {};
}

constexpr FieldDef kActorFields[] = {{"name", Sort::Required}, {"email", Sort::Optional}};
// Each number is a position in kActorFields, and read_actor's callback tells the fields apart by
// it. Rows stand in key order, which the assertion enforces, so they need not match the field
// order.
constexpr KeyDef kActorKeys[] = {{"email", 1}, {"name", 0}};
static_assert(keys_sorted(kActorKeys));
constexpr RecordDef kActorDef{"struct Actor", "struct Actor with 2 elements", kActorFields, kActorKeys};

constexpr FieldDef kCommitFields[] = {
    {"ref", Sort::Required},         {"message", Sort::Optional},
    {"authors", Sort::Required},     {"authored_date", Sort::Required},
    {"committer", Sort::Required},   {"committed_date", Sort::Required},
    {"parent_ref", Sort::Required},  {"parent_hashes", Sort::Required},
    {"properties", Sort::Defaulted}, {"signed_off_by", Sort::Defaulted},
};
// A new field needs a row here in key order, one at the end of kCommitFields, a case in
// deserialize_commit and a new count in kCommitDef's text.
constexpr KeyDef kCommitKeys[] = {
    {"authored_date", 3}, {"authors", 2},    {"committed_date", 5}, {"committer", 4}, {"message", 1},
    {"parent_hashes", 7}, {"parent_ref", 6}, {"properties", 8},     {"ref", 0},       {"signed_off_by", 9},
};
static_assert(keys_sorted(kCommitKeys));
constexpr RecordDef kCommitDef{"struct Commit", "struct Commit with 10 elements", kCommitFields, kCommitKeys};

Status deserialize_commit(json::Value v, const PathLink* path, Commit& out) {
  return read_record(v, path, kCommitDef, out,
                     [](Commit& c, std::size_t f, json::Value x, const PathLink* p) -> Status {
                       // The cases follow the order of kCommitFields: "authors" has number 2 in
                       // the key table, so case 2 fills c.authors.
                       switch (f) {
                         case 0: return deserialize_catalog_ref(x, p, c.ref);
                         case 1: return read_opt_string(x, p, c.message);
                         case 2: return read_list(x, p, c.authors, read_actor);
                         case 3: return read_date_time(x, p, c.authored_date);
                         case 4: return read_actor(x, p, c.committer);
                         case 5: return read_date_time(x, p, c.committed_date);
                         case 6: return deserialize_catalog_ref(x, p, c.parent_ref);
                         case 7: return read_string_list(x, p, c.parent_hashes);
                         case 8: return read_string_map(x, p, c.properties);
                         // Meant for index 9, signed_off_by; a field added as 10 would land here
                         // too unless it gets its own case.
                         default: return read_list(x, p, c.signed_off_by, read_actor);
                       }
                     });
}

}  // namespace

namespace wire {
Status read_actor(json::Value v, const PathLink* path, Actor& out) {
  return read_record(v, path, kActorDef, out, [](Actor& a, std::size_t f, json::Value x, const PathLink* p) {
    return f == 0 ? read_string(x, p, a.name) : read_opt_string(x, p, a.email);
  });
}
}  // namespace wire

WireResult<std::vector<Commit>> read_commit_list(json::Value data) {
  return top_list<Commit>(data, deserialize_commit);
}
WireResult<Commit> read_commit_element(json::Value element, std::uint64_t index) {
  return top_element<Commit>(element, index, deserialize_commit);
}

}  // namespace korvane::api
