/*
 * Finds, reads and parses a project file, and holds the value, UUID and error types' behaviour
 * that this needs. The path runs from the directory lookup through the canonical path, a
 * size-limited read and a UTF-8 check to the YAML tree, from which the record readers fill a
 * ProjectFile. Defaults are resolved from scalar text into YamlValue, whose equality and ordering
 * must agree because the ordering detects duplicate mapping keys. YAML errors carry a position
 * until read_project_file folds them into a ProjectError as text. A default is not checked against
 * its declared type here.
 */
#include <sys/stat.h>
#include "core/quoted.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <set>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/file_read.h"
#include "project/project.h"
#include "project/project_internal.h"

namespace korvane::project {
namespace yaml = config::yaml;
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Accepts three spellings of each word, so "yes" or "tRUE" stays a string. `out` is left alone
// when the text is no boolean.
bool is_bool_text(std::string_view s, bool& out) {
  if (s == "true" || s == "True" || s == "TRUE") return out = true, true;
  if (s == "false" || s == "False" || s == "FALSE") return out = false, true;
  return false;
}

// Integers: an optional sign, then 0x / 0o / 0b digits or decimal digits. A
// decimal with a leading zero (007) is no number. Returns false, leaving
// `out` alone, when the text is no integer or lies outside both 64-bit ranges.
bool parse_integer(std::string_view s, YamlValue& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  // A prefix needs at least one digit after it: "0x" alone falls to the next branch and is refused
  // as a leading zero. The sign is already gone, so "-0x10" reads as -16.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    return false;
  }
  if (s.empty()) return false;
  std::uint64_t magnitude = 0;
  for (char c : s) {
    // hex_value serves each base, and the comparison with `base` then refuses digits too large for
    // it, such as the 8 in 0o18.
    int d = ascii::hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) return false;
    // Tests before multiplying, so that the magnitude cannot wrap. With 1844674407370955161 read
    // so far, a next digit of 5 gives exactly the 64-bit maximum and passes, while 6 is refused.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / base) return false;
    magnitude = magnitude * base + static_cast<unsigned>(d);
  }
  // "-0" becomes the unsigned 0, which keeps NegInt for values below zero and makes 0 and -0 the
  // same mapping key.
  if (!negative || magnitude == 0) {
    out = YamlValue::of_unsigned(magnitude);
    return true;
  }
  // The negative range reaches one further than the positive: -9223372036854775808 is accepted,
  // but its magnitude does not fit std::int64_t and cannot be cast and negated, so it is returned
  // as min() directly.
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (magnitude > kMinMagnitude) return false;
  out = YamlValue::of_signed(magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                        : -static_cast<std::int64_t>(magnitude));
  return true;
}

// .inf / .nan in their three spellings, or a finite decimal literal. Digits
// alone only reach here when they are too large for an integer.
bool parse_float(std::string_view s, YamlValue& out) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    out = YamlValue::of_double(negative ? -HUGE_VAL : HUGE_VAL);
    return true;
  }
  // Compared with the sign still on, because a signed ".nan" is no number. "-.nan" finds no digits
  // further down and ends as a string.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = YamlValue::of_double(std::numeric_limits<double>::quiet_NaN());
    return true;
  }
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && ascii::is_digit(body[i])) ++i, ++int_digits;
  bool has_point = i < body.size() && body[i] == '.';
  if (has_point) {
    ++i;
    while (i < body.size() && ascii::is_digit(body[i])) ++i, ++frac_digits;
  }
  // Digits on one side of the point are enough, so "1." and ".5" pass, while "." and "e5" do not.
  if (int_digits + frac_digits == 0) return false;
  bool has_exponent = i < body.size() && (body[i] == 'e' || body[i] == 'E');
  if (has_exponent) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && ascii::is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // The scan has to consume the whole text before from_chars sees it; from_chars alone would also
  // take words such as "inf" and "nan".
  if (i != body.size()) return false;
  // Keeps "007" a string, as parse_integer does. With a point or exponent the leading zeros are
  // allowed, so "007.5" is 7.5.
  if (!has_point && !has_exponent && int_digits > 1 && body[0] == '0') return false;
  double value = 0;
  // from_chars accepts no leading plus sign, so it gets the unsigned body and the sign is applied
  // afterwards. A literal outside the range of double, such as 1e999, is refused and stays a
  // string.
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(value)) return false;
  out = YamlValue::of_double(negative ? -value : value);
  return true;
}

// Tries null, boolean, integer and float in that order and falls back to a string, so it cannot
// fail. Integers come before floats so that "12" keeps its exact value; 18446744073709551616 is
// too large for one and becomes a float.
YamlValue resolve_plain(const std::string& text) {
  YamlValue value;
  bool b = false;
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return YamlValue::null();
  if (is_bool_text(text, b)) return YamlValue::of_bool(b);
  if (parse_integer(text, value) || parse_float(text, value)) return value;
  return YamlValue::of_string(text);
}

// Shortens a core schema tag to the form written in a file: "tag:yaml.org,2002:binary" becomes
// "!!binary". Other tags pass unchanged.
std::string display_tag(const std::string& tag) {
  if (tag.rfind(kCoreTagPrefix, 0) == 0) return "!!" + tag.substr(kCoreTagPrefix.size());
  return tag;
}

template <typename T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : b < a ? 1 : 0;
}

// A total order that agrees with YamlValue's ==: every NaN is one value, and
// so are 0.0 and -0.0.
int compare(const YamlValue& a, const YamlValue& b) {
  using Kind = YamlValue::Kind;
  if (a.kind != b.kind) return three_way(a.kind, b.kind);
  switch (a.kind) {
    case Kind::Null: return 0;
    case Kind::Bool: return three_way(a.boolean, b.boolean);
    case Kind::Number:
      // Kinds of number are not mixed: 1 and 1.0 are different values, and therefore different
      // mapping keys, just as in ==.
      if (a.number_kind != b.number_kind) return three_way(a.number_kind, b.number_kind);
      if (a.number_kind == YamlValue::NumberKind::PosInt) return three_way(a.pos_int, b.pos_int);
      if (a.number_kind == YamlValue::NumberKind::NegInt) return three_way(a.neg_int, b.neg_int);
      // The order of NaN has to be fixed by hand, since < is false for it both ways and it would
      // seem equal to every number. Here NaN sorts before the other floats, and two NaNs compare
      // equal.
      if (std::isnan(a.real) || std::isnan(b.real)) return three_way(!std::isnan(a.real), !std::isnan(b.real));
      return three_way(a.real, b.real);
    case Kind::String: return a.text.compare(b.text) < 0 ? -1 : a.text == b.text ? 0 : 1;
    case Kind::Tagged:
      // Tags are compared first; equal tags fall through to compare the one item each value holds.
      if (int c = a.text.compare(b.text); c != 0) return c < 0 ? -1 : 1;
      [[fallthrough]];
    case Kind::Sequence:
      for (std::size_t i = 0; i < a.items.size() && i < b.items.size(); ++i) {
        if (int c = compare(a.items[i], b.items[i]); c != 0) return c;
      }
      // When one list is a prefix of the other the shorter sorts first, so [1, 2] comes before [1,
      // 2, 3].
      return three_way(a.items.size(), b.items.size());
    case Kind::Mapping:
      // Entries are compared in file order, so two mappings with the same pairs in a different
      // order are different values.
      for (std::size_t i = 0; i < a.entries.size() && i < b.entries.size(); ++i) {
        if (int c = compare(a.entries[i].first, b.entries[i].first); c != 0) return c;
        if (int c = compare(a.entries[i].second, b.entries[i].second); c != 0) return c;
      }
      return three_way(a.entries.size(), b.entries.size());
  }
  return 0;
}

Result<YamlValue, yaml::Error> value_of(const yaml::Node& node);

// Resolves a node as if it had no tag of its own; nested nodes go through value_of, so their tags
// still count. Quoted and block scalars stay strings, which makes "5" in quotes text and a plain 5
// a number.
Result<YamlValue, yaml::Error> untagged_value_of(const yaml::Node& node) {
  switch (node.kind) {
    case yaml::NodeKind::Scalar:
      if (node.style == yaml::ScalarStyle::Plain) return resolve_plain(node.text);
      return YamlValue::of_string(node.text);
    case yaml::NodeKind::Sequence: {
      YamlValue seq;
      seq.kind = YamlValue::Kind::Sequence;
      for (const auto& item : node.items) {
        KORVANE_TRY(YamlValue v, value_of(*item));
        seq.items.push_back(std::move(v));
      }
      return seq;
    }
    case yaml::NodeKind::Mapping: {
      YamlValue map;
      map.kind = YamlValue::Kind::Mapping;
      map.entries.reserve(node.entries.size());
      // Ordered by key, so that a duplicate is found in log n comparisons
      // rather than by comparing each key with every earlier one.
      auto key_less = [&map](std::size_t a, std::size_t b) {
        return compare(map.entries[a].first, map.entries[b].first) < 0;
      };
      // Holds indices into map.entries, and the comparison looks the keys up there. Stored keys
      // must therefore not be changed or reordered while the set is in use.
      std::set<std::size_t, decltype(key_less)> keys(key_less);
      for (const auto& [k, v] : node.entries) {
        KORVANE_TRY(YamlValue key, value_of(*k));
        // The key has to be in the vector before its index is inserted, because the set reads it
        // through that index. The null is a placeholder until the value is resolved below.
        map.entries.emplace_back(std::move(key), YamlValue::null());
        // Keys are compared after resolution, so 1 and 0x1 are duplicates. The error points at the
        // later key, before its value is resolved.
        if (!keys.insert(map.entries.size() - 1).second) {
          return err(
              yaml::Error{fmt::format("duplicate entry with key {}", map.entries.back().first.debug()), k->mark});
        }
        KORVANE_TRY(map.entries.back().second, value_of(*v));
      }
      return map;
    }
  }
  return YamlValue::null();
}

// The core schema's tags fix a scalar's resolution; any other tag is kept
// around the value.
Result<YamlValue, yaml::Error> value_of(const yaml::Node& node) {
  if (node.tag.empty()) return untagged_value_of(node);
  const std::string& tag = node.tag;
  if (node.is_scalar()) {
    // Takes the text without resolving it, so `!!str 123` is the string "123".
    if (tag == "!" || tag == "tag:yaml.org,2002:str") return YamlValue::of_string(node.text);
    // Resolves the text as if it were plain, whatever its quoting, and insists on the resulting
    // kind: `!!bool "true"` is a boolean, `!!bool 1` an error at the node's position.
    auto forced = [&](YamlValue::Kind kind, const char* what) -> Result<YamlValue, yaml::Error> {
      YamlValue v = resolve_plain(node.text);
      if (v.kind != kind)
        return err(yaml::Error{fmt::format("invalid value for {}: {}", what, yaml::cut_text(node.text)), node.mark});
      return v;
    };
    if (tag == "tag:yaml.org,2002:null") return forced(YamlValue::Kind::Null, "!!null");
    if (tag == "tag:yaml.org,2002:bool") return forced(YamlValue::Kind::Bool, "!!bool");
    if (tag == "tag:yaml.org,2002:int") {
      YamlValue v = resolve_plain(node.text);
      if (v.kind != YamlValue::Kind::Number || v.number_kind == YamlValue::NumberKind::Float) {
        return err(yaml::Error{fmt::format("invalid value for !!int: {}", yaml::cut_text(node.text)), node.mark});
      }
      return v;
    }
    if (tag == "tag:yaml.org,2002:float") {
      YamlValue v = resolve_plain(node.text);
      // An integer is accepted and stays one: `!!float 3` yields the PosInt 3, not 3.0.
      if (v.kind != YamlValue::Kind::Number) {
        return err(yaml::Error{fmt::format("invalid value for !!float: {}", yaml::cut_text(node.text)), node.mark});
      }
      return v;
    }
  } else if ((node.kind == yaml::NodeKind::Sequence && tag == "tag:yaml.org,2002:seq") ||
             (node.kind == yaml::NodeKind::Mapping && tag == "tag:yaml.org,2002:map")) {
    // These tags say what the node already is, so they add no wrapper.
    return untagged_value_of(node);
  }
  // Reached by custom tags and by core tags on the wrong sort of node, such as !!int on a
  // sequence. The value becomes the single item of a Tagged value, which the code that unwraps or
  // prints one relies on.
  KORVANE_TRY(YamlValue inner, untagged_value_of(node));
  YamlValue tagged;
  tagged.kind = YamlValue::Kind::Tagged;
  tagged.text = display_tag(tag);
  tagged.items.push_back(std::move(inner));
  return tagged;
}

// Matches the text against to_string, so the accepted spellings follow that function. The error
// message lists them by hand, and a new type must be added there and to kAll.
Result<ParameterType, yaml::Error> read_type(const yaml::Node& node) {
  if (!node.is_scalar()) return err(yaml::invalid_type(node, "variant identifier"));
  static constexpr ParameterType kAll[] = {ParameterType::Str,  ParameterType::Int,    ParameterType::Float,
                                           ParameterType::Bool, ParameterType::Secret, ParameterType::Vault};
  for (ParameterType t : kAll) {
    if (node.text == to_string(t)) return t;
  }
  return err(
      yaml::Error{fmt::format("unknown variant `{}`, expected one of `str`, `int`, `float`, `bool`, `secret`, `vault`",
                              yaml::cut_text(node.text)),
                  node.mark});
}

Result<bool, yaml::Error> read_required(const yaml::Node& node) {
  bool value = false;
  // A quoted "true" is text and is refused, as is a value with a tag other than !!bool.
  bool plain = node.is_scalar() && node.style == yaml::ScalarStyle::Plain &&
               (node.tag.empty() || node.tag == "tag:yaml.org,2002:bool");
  if (!plain || !is_bool_text(node.text, value)) return err(yaml::invalid_type(node, "a boolean"));
  return value;
}

Result<ParameterDefault, yaml::Error> read_parameter(const yaml::Node& node) {
  // The fields are used by their position in this list, with a null pointer for one that is
  // absent. Reordering the names means changing the indices below.
  KORVANE_TRY(auto f, yaml::record_fields(node, "struct ParameterDefault",
                                          {"type", "required", "default", "description", "key"}));
  ParameterDefault p;
  if (f[0] != nullptr) {
    KORVANE_TRY(p.type, read_type(*f[0]));
  }
  if (f[1] != nullptr) {
    KORVANE_TRY(p.required, read_required(*f[1]));
  }
  // An explicit null counts as no default, so `default: ~` is the same as leaving the field out.
  if (f[2] != nullptr && !f[2]->is_null()) {
    KORVANE_TRY(YamlValue v, value_of(*f[2]));
    p.default_value = std::move(v);
  }
  KORVANE_TRY(p.description, yaml::optional_text(f[3]));
  KORVANE_TRY(p.key, yaml::optional_text(f[4]));
  return p;
}

Result<ProjectInfo, yaml::Error> read_info(const yaml::Node& node) {
  KORVANE_TRY(auto f, yaml::record_fields(node, "struct ProjectInfo", {"id", "name", "description"}));
  if (f[0] == nullptr) return err(yaml::missing_field(node, "id"));
  ProjectInfo info;
  if (!f[0]->is_scalar()) return err(yaml::invalid_type(*f[0], "a formatted UUID string"));
  auto id = Uuid::parse(f[0]->text);
  // Uuid::parse does not say why it refused, so the reason is worked out from the text afterwards.
  if (!id) return err(yaml::Error{fmt::format("UUID parsing failed: {}", uuid_problem(f[0]->text)), f[0]->mark});
  info.id = *id;
  KORVANE_TRY(info.name, yaml::optional_text(f[1]));
  KORVANE_TRY(info.description, yaml::optional_text(f[2]));
  return info;
}

// stat follows links, so a dangling link counts as missing, as does a path that cannot be
// examined.
bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace

// Expects text that Uuid::parse has refused. The four lengths are those of the plain, hyphenated,
// braced and "urn:uuid:" forms; with one of these the fault must lie in the characters or
// grouping.
std::string uuid_problem(std::string_view text) {
  std::size_t n = text.size();
  if (n != 32 && n != 36 && n != 38 && n != 45) {
    return fmt::format("invalid length: expected length 32 for simple format, found {}", n);
  }
  return "invalid group or character in UUID";
}

std::string Uuid::hyphenated() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Counted in bytes, not digits: a hyphen before bytes 4, 6, 8 and 10 gives groups of 8, 4, 4,
    // 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // Both wrappers leave 36 characters, since 45 - 9 and 38 - 2 are 36. Text of these lengths
  // without its wrapper is left whole and fails the length check below.
  if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  Uuid id;
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Hyphens are required at these places and refused elsewhere, where they are no hex digit. The
    // 36-character form thus yields exactly 32 digits, which fill the 16 bytes without overrun.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = ascii::hex_value(text[i]);
    if (v < 0) return std::nullopt;
    // The first digit of a pair is the high half: "a7" stores 0xa0 and then adds 7.
    id.bytes[digit / 2] = static_cast<std::uint8_t>(id.bytes[digit / 2] | (digit % 2 == 0 ? v << 4 : v));
    ++digit;
  }
  return id;
}

// These names are also the spellings a project file may use for `type`, so changing one changes
// the file format.
std::string_view to_string(ParameterType type) {
  switch (type) {
    case ParameterType::Str: return "str";
    case ParameterType::Int: return "int";
    case ParameterType::Float: return "float";
    case ParameterType::Bool: return "bool";
    case ParameterType::Secret: return "secret";
    case ParameterType::Vault: return "vault";
  }
  return "str";
}

YamlValue YamlValue::number(NumberKind kind) {
  YamlValue v;
  v.kind = Kind::Number;
  v.number_kind = kind;
  return v;
}

YamlValue YamlValue::of_bool(bool b) {
  YamlValue v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

YamlValue YamlValue::of_unsigned(std::uint64_t n) {
  YamlValue v = number(NumberKind::PosInt);
  v.pos_int = n;
  return v;
}

YamlValue YamlValue::of_signed(std::int64_t n) {
  YamlValue v = number(NumberKind::NegInt);
  v.neg_int = n;
  return v;
}

YamlValue YamlValue::of_double(double d) {
  YamlValue v = number(NumberKind::Float);
  v.real = d;
  return v;
}

YamlValue YamlValue::of_string(std::string s) {
  YamlValue v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

bool YamlValue::operator==(const YamlValue& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Null: return true;
    case Kind::Bool: return boolean == o.boolean;
    case Kind::Number:
      if (number_kind != o.number_kind) return false;
      if (number_kind == NumberKind::PosInt) return pos_int == o.pos_int;
      if (number_kind == NumberKind::NegInt) return neg_int == o.neg_int;
      // NaN is treated as equal to itself, so that a value holding one equals its own copy.
      // compare must keep to the same rule.
      return real == o.real || (std::isnan(real) && std::isnan(o.real));
    case Kind::String: return text == o.text;
    case Kind::Sequence: return items == o.items;
    case Kind::Mapping: return entries == o.entries;
    case Kind::Tagged: return text == o.text && items == o.items;
  }
  return false;
}

namespace {

// Appends the notation of `v` to `out`, stopping once `out` holds more than
// `limit` bytes: a value that aliases expand can be far larger than its file.
void render(const YamlValue& v, std::string& out, std::size_t limit) {
  using Kind = YamlValue::Kind;
  // Also keeps the subtraction in the String case from wrapping, since `out` holds at most `limit`
  // bytes beyond this point.
  if (out.size() > limit) return;
  switch (v.kind) {
    case Kind::Null: out += "Null"; return;
    case Kind::Bool: out += v.boolean ? "Bool(true)" : "Bool(false)"; return;
    case Kind::Number: out += fmt::format("Number({})", format_number(v)); return;
    case Kind::String:
      // Quoted no further than can show.
      out += fmt::format("String({})", quote_escaped(yaml::cut_text(v.text, limit - out.size())));
      return;
    case Kind::Sequence:
      out += "Sequence [";
      // Stops past the limit, not at it, and the closing bracket is still added. The text may
      // therefore run over, which debug() trims.
      for (std::size_t i = 0; i < v.items.size() && out.size() <= limit; ++i) {
        if (i) out += ", ";
        render(v.items[i], out, limit);
      }
      out += "]";
      return;
    case Kind::Mapping:
      out += "Mapping {";
      for (std::size_t i = 0; i < v.entries.size() && out.size() <= limit; ++i) {
        if (i) out += ", ";
        render(v.entries[i].first, out, limit);
        out += ": ";
        render(v.entries[i].second, out, limit);
      }
      out += "}";
      return;
    case Kind::Tagged:
      out += fmt::format("TaggedValue {{ tag: {}, value: ", yaml::cut_text(v.text, limit));
      render(v.items.at(0), out, limit);
      out += " }";
      return;
  }
}

}  // namespace

std::string YamlValue::debug() const {
  std::string out;
  render(*this, out, yaml::kQuotedTextLimit);
  return yaml::cut_text(out, yaml::kQuotedTextLimit);
}

std::string format_number(const YamlValue& v) {
  switch (v.number_kind) {
    case YamlValue::NumberKind::PosInt: return fmt::format("{}", v.pos_int);
    case YamlValue::NumberKind::NegInt: return fmt::format("{}", v.neg_int);
    case YamlValue::NumberKind::Float: break;
  }
  if (std::isnan(v.real)) return ".nan";
  if (std::isinf(v.real)) return v.real < 0 ? "-.inf" : ".inf";
  std::string s = fmt::format("{}", v.real);
  // Marks a whole float as a float: 3.0 is formatted as "3" and becomes "3.0", apart from the
  // integer 3. Text with a point or an exponent, such as 1e+20, is left as it is.
  if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";
  return s;
}

std::string quote_escaped(std::string_view text) { return quoted(text); }

// Without `what` the subject is the system's message for the code. The code itself is kept in
// `io`, so that callers can tell causes apart.
ProjectError ProjectError::read_file(std::error_code io, std::string what) {
  ProjectError e = of(Kind::ReadProjectFile, what.empty() ? io.message() : std::move(what));
  e.io = io;
  return e;
}

ProjectError ProjectError::invalid_value(std::string rendering, ParameterType type) {
  ProjectError e = of(Kind::InvalidValue, std::move(rendering));
  e.type = type;
  return e;
}

// Several kinds give a fixed sentence and leave out the subject, so the detail of a parse or read
// error has to be taken from `subject`.
std::string ProjectError::display() const {
  switch (kind) {
    case Kind::ProjectFileNotFound: return fmt::format("no korvane_project.yaml found in {}", subject);
    case Kind::AmbiguousProjectFile:
      return fmt::format("both korvane_project.yml and .yaml found in {}; remove one to avoid ambiguity", subject);
    case Kind::ReadProjectFile: return "failed to read project file";
    case Kind::ParseProjectFile: return "failed to parse project file";
    case Kind::CreateArchive: return "failed to create archive";
    case Kind::Encryption: return "encryption failed";
    case Kind::InvalidGlob: return "invalid glob pattern";
    case Kind::ResolveIncludePaths: return "failed to resolve include paths";
    case Kind::GlobNotAllowed: return fmt::format("glob pattern not allowed: {}", subject);
    case Kind::SymlinkNotAllowed: return fmt::format("symlink not allowed: {} points to {}", subject, target);
    case Kind::RelativePath: return "failed to extract relative path";
    // The subject is already in debugging notation and is quoted once more as a whole, so a string
    // shows its own quotes inside the outer ones.
    case Kind::InvalidValue: return fmt::format("invalid value {} of type {}", quote_escaped(subject), to_string(type));
  }
  return {};
}

// Works on text alone and leaves file_path and root empty for the callers to fill. The first
// problem ends the parse; no partly filled ProjectFile is returned.
Result<ProjectFile, yaml::Error> parse_project_yaml(std::string_view text) {
  KORVANE_TRY(yaml::NodePtr root, yaml::parse_document(text, kProjectYamlLimits));
  KORVANE_TRY(auto f, yaml::record_fields(*root, "struct ProjectFile", {"project", "parameters", "include_paths"}));
  if (f[0] == nullptr) return err(yaml::missing_field(*root, "project"));
  ProjectFile file;
  KORVANE_TRY(file.project, read_info(*f[0]));
  if (f[1] != nullptr) {
    KORVANE_TRY(auto entries, yaml::map_entries(*f[1], "a map"));
    for (const auto& [key, value] : entries) {
      KORVANE_TRY(std::string name, yaml::key_text(*key));
      KORVANE_TRY(ParameterDefault p, read_parameter(*value));
      // Should the same name arrive twice, the later declaration replaces the earlier one.
      file.parameters.insert_or_assign(std::move(name), std::move(p));
    }
  }
  // An `include_paths:` with nothing after it counts as an empty list. The paths are stored as
  // written, without checking their patterns.
  if (f[2] != nullptr && !f[2]->is_empty_value()) {
    if (f[2]->kind != yaml::NodeKind::Sequence) return err(yaml::invalid_type(*f[2], "a sequence"));
    for (const auto& item : f[2]->items) {
      KORVANE_TRY(std::string path, yaml::scalar_text(*item));
      file.include_paths.push_back(std::move(path));
    }
  }
  return file;
}

Result<ProjectFile, ProjectError> read_project_file(const std::string& path) {
  // Links are resolved first, so that the path recorded in file_path is the one that was read.
  KORVANE_TRY(std::string canonical, canonicalize(path));
  // Running out of memory on the way is this file's read failing, not a
  // fault of ours: it gives the read's own error.
  try {
    auto text = file::read_small(canonical, kProjectFileLimit);
    if (!text.ok()) return err(ProjectError::read_file(file::error_code_of(text.error())));
    // Checked before parsing, so that bad bytes are reported as a failed read and not as a YAML
    // error.
    if (!yaml::valid_utf8(*text)) {
      return err(ProjectError::read_file(std::make_error_code(std::errc::illegal_byte_sequence),
                                         "stream did not contain valid UTF-8"));
    }
    auto parsed = parse_project_yaml(*text);
    // The YAML error, with its position, survives only as text in the subject.
    if (!parsed.ok()) return err(ProjectError::of(ProjectError::Kind::ParseProjectFile, parsed.error().to_string()));
    parsed->file_path = std::move(canonical);
    return std::move(*parsed);
  } catch (const std::bad_alloc&) {
    return err(ProjectError::read_file(std::make_error_code(std::errc::not_enough_memory)));
  }
}

Result<ProjectFile, ProjectError> find_project_file(const std::string& directory) {
  struct stat st{};
  // A directory that is missing or cannot be examined gives a read error with its errno; without
  // this check it would look like a directory with no project file.
  if (::stat(directory.c_str(), &st) != 0) {
    return err(ProjectError::read_file(std::error_code(errno, std::system_category())));
  }
  std::string yml = join(directory, kProjectFileYml);
  std::string yaml_path = join(directory, kProjectFileYaml);
  bool has_yml = exists(yml), has_yaml = exists(yaml_path);
  if (!has_yml && !has_yaml) return err(ProjectError::of(ProjectError::Kind::ProjectFileNotFound, directory));
  if (has_yml && has_yaml) return err(ProjectError::of(ProjectError::Kind::AmbiguousProjectFile, directory));
  // A project file linked in from elsewhere would make that other directory
  // the one archived; it is refused like every other link out of the project.
  KORVANE_TRY(std::string root, canonicalize(directory));
  std::string_view name = has_yml ? kProjectFileYml : kProjectFileYaml;
  KORVANE_TRY(std::string canonical, canonicalize(has_yml ? yml : yaml_path));
  // Both paths are canonical, so this compares real locations. A link to another file inside the
  // project passes, and file_path then names its target.
  if (!relative_to(canonical, root)) {
    // The subject is the link's own path under the root, and the target is the place it resolves
    // to.
    ProjectError e = ProjectError::of(ProjectError::Kind::SymlinkNotAllowed, join(root, name));
    e.target = std::move(canonical);
    return err(std::move(e));
  }
  // The resolved path is passed on, not the link, so that the file read is the one just checked.
  KORVANE_TRY(ProjectFile file, read_project_file(canonical));
  file.root = std::move(root);
  return file;
}

// Fails when the path does not exist, since realpath resolves each component on disk. The failure
// is reported as ReadProjectFile, for directories too.
Result<std::string, ProjectError> canonicalize(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it must be released with
  // free.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return err(ProjectError::read_file(std::error_code(errno, std::system_category())));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace korvane::project
