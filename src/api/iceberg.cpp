/*
 * Writes the register-table request body and reads the load-table response, refusing table
 * metadata that breaks the structural rules checked here. read_load_table_result drives a Stream
 * over the body text: one scanner moves forward through the members, and the metadata value alone
 * is built into a tree, which MetadataCheck walks before its text is stored. check_table_metadata
 * runs the same check on a standalone document. The two halves signal failure differently: the
 * checker returns a message, or an empty optional for success, while the stream readers return
 * false with the reason left in the stream's error member.
 */
#include "api/iceberg.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "api/wire_internal.h"
#include "core/ascii.h"
#include "core/json/scanner.h"
#include "core/json/writer.h"

namespace korvane::api::iceberg {

// Appends to the buffer without clearing it, so whatever the caller has already put there stays in
// front. The braces are written here by hand, around a writer that works on the same buffer; new
// fields must therefore go before the closing brace.
void write_register_table_body(const RegisterTableBody& body, std::string& buffer) {
  buffer += '{';
  json::JsonObjectWriter w{buffer};
  write_json_field_string(w, "name", body.name);
  write_json_field_string(w, "metadata-location", body.metadata_location);
  write_json_field_opt_bool(w, "overwrite", body.overwrite);
  buffer += '}';
}

// Table metadata, after the Apache Iceberg table spec.
namespace {

using json::Kind;
using json::Value;

// The value of `key`; of repeated members the last one counts.
std::optional<Value> member(Value object, std::string_view key) {
  // The loop runs to the end instead of stopping at the first match, which is what lets a later
  // repeat win. The caller must already know that the value is an object.
  std::optional<Value> found;
  for (auto m : json::Members(object))
    if (m.key == key) found = m.value;
  return found;
}

// The members by key in byte order, each repeated key with its last value.
std::map<std::string_view, Value> members_by_key(Value object) {
  // The keys are views, not copies, so the map must not outlive the text they point into.
  std::map<std::string_view, Value> out;
  for (auto m : json::Members(object)) out.insert_or_assign(m.key, m.value);
  return out;
}

// A number the parser marks as Float is refused even when its value is whole.
bool is_integer(Value v) { return v.kind() == Kind::UInt || v.kind() == Kind::NegInt; }

// An integer that fits 64 signed bits (checked before).
std::int64_t as_int64(Value v) {
  // The cast keeps the value only because integer() has already refused unsigned values above
  // INT64_MAX. Calling this on an unchecked value could wrap to a negative id.
  return v.kind() == Kind::NegInt ? v.as_negint() : static_cast<std::int64_t>(v.as_uint());
}

std::string_view type_name(Value v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    // Covers UInt, NegInt and Float, which the messages do not tell apart.
    default: return "number";
  }
}

// A floating-point number the way the messages have always shown it: the
// shortest digits that read back, decimal between 1e-5 and 1e15, else with
// an exponent of at least two digits; "2.0" rather than "2".
std::string float_text(double d) {
  std::string out;
  // signbit rather than a comparison with zero, so that negative zero keeps its sign and comes out
  // as "-0.0".
  if (std::signbit(d)) {
    out += '-';
    d = -d;
  }
  if (d == 0) return out + "0.0";
  char buf[64];
  // Without a precision argument to_chars gives the shortest digits that round-trip. The rest of
  // the function only rearranges them: 1234.5 arrives as "1.2345e+03" and is split into the digits
  // "12345" and the exponent 3.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // d.ddde±XX
  auto e_at = sci.find('e');
  std::string digits(sci.substr(0, e_at));
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int k = static_cast<int>(digits.size());
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars accepts a leading minus but not a plus, so the plus must go or the exponent would
  // stay 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  int exp10 = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int n = exp10 + 1;  // digits before the point
  // All digits lie before the point, so zeros fill the gap: 100 has the digits "1" and n = 3,
  // which gives "1" + "00" + ".0".
  if (k <= n && n <= 15) return out + digits + std::string(static_cast<std::size_t>(n - k), '0') + ".0";
  // Reached only when there are more digits than n, so the point falls inside them: "12345" with n
  // = 4 becomes "1234.5".
  if (0 < n && n <= 15) return out + digits.substr(0, n) + "." + digits.substr(n);
  // Small values get -n zeros after the point: 0.00012 has the digits "12" and n = -3, giving "0."
  // + "000" + "12". For 1e-5 n is -4, which fails this test and is written "1e-05".
  if (-4 < n && n <= 0) return out + "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
  out += digits.substr(0, 1);
  if (k > 1) out += "." + digits.substr(1);
  const int exp = n - 1;
  return out + fmt::format("e{}{:02}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
}

// The compact text of a value, object members in byte order of their keys.
void dump(Value v, std::string& out) {
  // Recursive, since the messages may have to quote a wrong value of whatever shape was sent, such
  // as an object where the format version belongs.
  switch (v.kind()) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Kind::UInt: out += std::to_string(v.as_uint()); return;
    case Kind::NegInt: out += std::to_string(v.as_negint()); return;
    case Kind::Float: out += float_text(v.as_float()); return;
    case Kind::String: json::write_json_string(out, v.as_string()); return;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (Value e : json::Elements(v)) {
        if (!first) out += ',';
        first = false;
        dump(e, out);
      }
      out += ']';
      return;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      // Going through the sorted map makes the text independent of the order in which the members
      // were sent, and drops the earlier copies of a repeated key.
      for (const auto& [key, value] : members_by_key(v)) {
        if (!first) out += ',';
        first = false;
        json::write_json_string(out, key);
        out += ':';
        dump(value, out);
      }
      out += '}';
      return;
    }
  }
}

std::string dump(Value v) {
  std::string out;
  dump(v, out);
  return out;
}

// Checks one metadata document and stops at the first problem. Each helper returns the message of
// a failure or an empty optional, hence the repeated pattern of returning e when it is set.
// Lookups dereferenced without a test rely on a check just before them having proved that the
// member exists with the right type.
class MetadataCheck {
 public:
  std::optional<std::string> run(Value m) {
    if (!m.is_object()) return fail(fmt::format("expected an object, found {}", type_name(m)));
    auto fv = member(m, "format-version");
    if (!fv) return fail("missing field `format-version`");
    // Only an unsigned integer from 1 to 3 passes; the string "2" and the number -1 are both
    // refused.
    if (fv->kind() != Kind::UInt || fv->as_uint() < 1 || fv->as_uint() > 3)
      return fail(fmt::format("unsupported format version {}", dump(*fv)));
    // Must be set before the nested checks, because partition_field and snapshot choose their
    // rules by it. From version 2 on, several members that version 1 may omit become required.
    version_ = static_cast<int>(fv->as_uint());
    bool v2 = version_ >= 2;

    if (auto e = text(m, "table-uuid", v2)) return e;
    // text() has already refused a present value that is not a string, null included, so as_string
    // is valid here.
    if (auto uuid = member(m, "table-uuid"); uuid && !is_uuid(uuid->as_string()))
      return fail("`table-uuid` is not a UUID");
    if (auto e = text(m, "location", true)) return e;
    if (auto e = integer(m, "last-sequence-number", v2)) return e;
    if (auto e = integer(m, "last-updated-ms", true)) return e;
    if (auto e = integer(m, "last-column-id", true)) return e;
    if (version_ >= 3) {
      if (auto e = integer(m, "next-row-id", true)) return e;
    }

    // Schemas and the current one.
    std::set<std::int64_t> schema_ids;
    // A version 1 table may use the plural form too, and is then held to the same rules as later
    // versions; its single `schema` member is not looked at in that case.
    if (member(m, "schemas") || v2) {
      if (auto e = list(m, "schemas", true)) return e;
      for (Value s : json::Elements(*member(m, "schemas"))) {
        if (auto e = schema(s, true)) return e;
        // schema() was called with needs_id true, so the id is known to exist and to fit 64 bits.
        schema_ids.insert(as_int64(*member(s, "schema-id")));
      }
      if (schema_ids.empty()) return fail("`schemas` is empty");
      if (auto e = integer(m, "current-schema-id", true)) return e;
      Value current = *member(m, "current-schema-id");
      if (!schema_ids.count(as_int64(current)))
        return fail(fmt::format("current schema {} is not among the schemas", dump(current)));
    } else {
      auto single = member(m, "schema");
      if (!single) return fail("missing field `schema`");
      // The lone version 1 schema may leave out its id, as nothing refers to it by number here.
      if (auto e = schema(*single, false)) return e;
    }

    // Partition specs and the default one.
    if (member(m, "partition-specs") || v2) {
      // Passing true turns a missing list into a "missing field" message for version 2 and later;
      // in version 1 this branch is entered only when the list is present.
      if (auto e = list(m, "partition-specs", true)) return e;
      std::set<std::int64_t> spec_ids;
      for (Value s : json::Elements(*member(m, "partition-specs"))) {
        if (!s.is_object()) return fail("a partition spec is not an object");
        if (auto e = integer(s, "spec-id", true)) return e;
        if (auto e = list(s, "fields", true)) return e;
        for (Value f : json::Elements(*member(s, "fields")))
          if (auto e = partition_field(f)) return e;
        spec_ids.insert(as_int64(*member(s, "spec-id")));
      }
      if (auto e = integer(m, "default-spec-id", v2)) return e;
      // In version 1 the default may be absent, but one that is given must match. With an empty
      // spec list every given default fails, so from version 2 on an empty list cannot pass.
      if (auto id = member(m, "default-spec-id"); id && !spec_ids.count(as_int64(*id)))
        return fail(fmt::format("default partition spec {} is not among the specs", dump(*id)));
    } else {
      if (auto e = list(m, "partition-spec", true)) return e;
      for (Value f : json::Elements(*member(m, "partition-spec")))
        if (auto e = partition_field(f)) return e;
    }
    if (auto e = integer(m, "last-partition-id", v2)) return e;

    // Sort orders and the default one.
    if (member(m, "sort-orders") || v2) {
      // Version 1 tables without sort orders skip this block altogether. The entries of each
      // order's `fields` list are not examined, only that it is a list.
      if (auto e = list(m, "sort-orders", true)) return e;
      std::set<std::int64_t> order_ids;
      for (Value o : json::Elements(*member(m, "sort-orders"))) {
        if (!o.is_object()) return fail("a sort order is not an object");
        if (auto e = integer(o, "order-id", true)) return e;
        if (auto e = list(o, "fields", true)) return e;
        order_ids.insert(as_int64(*member(o, "order-id")));
      }
      if (auto e = integer(m, "default-sort-order-id", v2)) return e;
      if (auto id = member(m, "default-sort-order-id"); id && !order_ids.count(as_int64(*id)))
        return fail(fmt::format("default sort order {} is not among the sort orders", dump(*id)));
    }

    if (auto p = member(m, "properties")) {
      if (!p->is_object()) return fail("`properties` is not an object");
      for (const auto& [k, v] : members_by_key(*p))
        if (!v.is_string()) return fail(fmt::format("property `{}` is not a string", k));
    }

    // Snapshots, the current one and the refs that point at them.
    std::set<std::int64_t> snapshot_ids;
    // The ids are gathered before the current snapshot and the refs are read, since both are
    // looked up in this set. Without a `snapshots` member the set stays empty and every ref fails.
    if (member(m, "snapshots")) {
      if (auto e = list(m, "snapshots", true)) return e;
      for (Value s : json::Elements(*member(m, "snapshots"))) {
        if (auto e = snapshot(s)) return e;
        snapshot_ids.insert(as_int64(*member(s, "snapshot-id")));
      }
    }
    if (auto current = member(m, "current-snapshot-id"); current && !current->is_null()) {
      if (auto e = integer(m, "current-snapshot-id", true)) return e;
      std::int64_t id = as_int64(*current);
      // Both null and -1 stand for having no current snapshot, so neither needs a match.
      if (id != -1 && !snapshot_ids.count(id))
        return fail(fmt::format("current snapshot {} is not among the snapshots", id));
    }
    if (auto refs = member(m, "refs")) {
      if (!refs->is_object()) return fail("`refs` is not an object");
      for (const auto& [name, r] : members_by_key(*refs)) {
        if (!r.is_object()) return fail(fmt::format("ref `{}` is not an object", name));
        if (auto e = integer(r, "snapshot-id", true)) return e;
        if (auto e = text(r, "type", true)) return e;
        std::string_view type = member(r, "type")->as_string();
        if (type != "branch" && type != "tag")
          return fail(fmt::format("ref `{}` has the unknown type `{}`", name, type));
        if (!snapshot_ids.count(as_int64(*member(r, "snapshot-id"))))
          return fail(fmt::format("ref `{}` points at a missing snapshot", name));
      }
    }
    // Both logs are optional, and only their being lists is checked, not their entries.
    for (const char* log : {"snapshot-log", "metadata-log"}) {
      if (member(m, log))
        if (auto e = list(m, log, true)) return e;
    }
    return std::nullopt;
  }

 private:
  // The common prefix is added here, so callers pass only the reason.
  static std::optional<std::string> fail(std::string why) { return "invalid table metadata: " + why; }

  // With required false only absence is forgiven: a member that is present as null or as another
  // type still fails. integer() and list() follow the same rule.
  static std::optional<std::string> text(Value o, const char* key, bool required) {
    auto v = member(o, key);
    if (!v) return required ? fail(fmt::format("missing field `{}`", key)) : std::nullopt;
    if (!v->is_string()) return fail(fmt::format("`{}` is not a string", key));
    return std::nullopt;
  }
  static std::optional<std::string> integer(Value o, const char* key, bool required) {
    auto v = member(o, key);
    if (!v) return required ? fail(fmt::format("missing field `{}`", key)) : std::nullopt;
    // 9223372036854775807 passes and 9223372036854775808 does not. This bound is what as_int64
    // depends on.
    if (!is_integer(*v) || (v->kind() == Kind::UInt && v->as_uint() > INT64_MAX))
      return fail(fmt::format("`{}` is not a 64-bit integer", key));
    return std::nullopt;
  }
  static std::optional<std::string> list(Value o, const char* key, bool required) {
    auto v = member(o, key);
    if (!v) return required ? fail(fmt::format("missing field `{}`", key)) : std::nullopt;
    if (!v->is_array()) return fail(fmt::format("`{}` is not a list", key));
    return std::nullopt;
  }

  static bool is_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // One comparison catches both errors: a dash missing at 8, 13, 18 or 23, and a dash anywhere
      // else.
      if (dash != (s[i] == '-')) return false;
      if (!dash && !ascii::is_xdigit(s[i])) return false;
    }
    return true;
  }

  // A type given as a string is accepted whatever its name. An object must be a struct, list or
  // map, and the parts of each are checked by recursion, with a struct going back through
  // fields().
  std::optional<std::string> type(Value t) {
    if (t.is_string()) return std::nullopt;
    if (!t.is_object()) return fail("a field type is neither a name nor an object");
    if (auto e = text(t, "type", true)) return e;
    const std::string_view kind = member(t, "type")->as_string();
    if (kind == "struct") return fields(t);
    if (kind == "list") {
      if (auto e = integer(t, "element-id", true)) return e;
      auto element = member(t, "element");
      if (!element) return fail("missing field `element`");
      return type(*element);
    }
    if (kind == "map") {
      if (auto e = integer(t, "key-id", true)) return e;
      if (auto e = integer(t, "value-id", true)) return e;
      auto key = member(t, "key");
      auto value = member(t, "value");
      if (!key || !value) return fail("a map type lacks its key or value");
      if (auto e = type(*key)) return e;
      return type(*value);
    }
    return fail(fmt::format("unknown nested type `{}`", kind));
  }

  // Serves both the top level of a schema and the structs nested in it, so the same field rules
  // hold at every depth.
  std::optional<std::string> fields(Value s) {
    if (auto e = list(s, "fields", true)) return e;
    for (Value f : json::Elements(*member(s, "fields"))) {
      if (!f.is_object()) return fail("a schema field is not an object");
      if (auto e = integer(f, "id", true)) return e;
      if (auto e = text(f, "name", true)) return e;
      auto required = member(f, "required");
      if (!required || required->kind() != Kind::Bool) return fail("a schema field lacks `required`");
      auto field_type = member(f, "type");
      if (!field_type) return fail("missing field `type`");
      if (auto e = type(*field_type)) return e;
    }
    return std::nullopt;
  }

  // `type` may be absent, but when present it must be the string "struct". An id that is not
  // needed must still be an integer if it is given.
  std::optional<std::string> schema(Value s, bool needs_id) {
    if (!s.is_object()) return fail("a schema is not an object");
    if (auto t = member(s, "type"); t && !(t->is_string() && t->as_string() == "struct"))
      return fail("a schema is not a struct");
    if (auto e = integer(s, "schema-id", needs_id)) return e;
    return fields(s);
  }

  std::optional<std::string> partition_field(Value f) {
    if (!f.is_object()) return fail("a partition field is not an object");
    // From version 3 on a `source-ids` list may take the place of `source-id`. In earlier versions
    // the list is ignored and the single id stays required.
    if (member(f, "source-ids") && version_ >= 3) {
      if (auto e = list(f, "source-ids", true)) return e;
    } else if (auto e = integer(f, "source-id", true)) {
      return e;
    }
    if (auto e = integer(f, "field-id", version_ >= 2)) return e;
    if (auto e = text(f, "name", true)) return e;
    return text(f, "transform", true);
  }

  std::optional<std::string> snapshot(Value s) {
    if (!s.is_object()) return fail("a snapshot is not an object");
    if (auto e = integer(s, "snapshot-id", true)) return e;
    if (auto e = integer(s, "timestamp-ms", true)) return e;
    // Later versions need the manifest list as a string and a summary that names its operation.
    // Version 1 needs only one of `manifest-list` and `manifests` to be present, and its type is
    // not checked.
    if (version_ >= 2) {
      if (auto e = text(s, "manifest-list", true)) return e;
      auto summary = member(s, "summary");
      if (!summary || !summary->is_object()) return fail("a snapshot lacks its summary");
      if (auto e = text(*summary, "operation", true)) return e;
    } else if (!member(s, "manifest-list") && !member(s, "manifests")) {
      return fail("a snapshot lacks its manifest list");
    }
    return std::nullopt;
  }

  int version_ = 1;
};

// Leaves the enclosing function or lambda with false when a step fails. The step must have filled
// in `error` already, because nothing is added here. The macro takes one argument, so commas in it
// must sit inside parentheses.
#define KORVANE_STREAM(expr) \
  if (!(expr)) return false

// The load-table result, read straight from the body text.
class Stream {
 public:
  explicit Stream(std::string_view text) : s_(text) {}

  bool result(LoadTableResult& out) {
    s_.skip_ws();
    int c = s_.peek();
    if (c == '{') {
      // One flag per known key, so that once() can refuse repeats. Unknown keys have none and may
      // repeat, as their values are skipped.
      bool location = false, metadata = false, config = false, credentials = false;
      KORVANE_STREAM(object(0, [&](const std::string& key, int depth) {
        if (key == "metadata-location") return once(location, key) && opt_text(out.metadata_location);
        if (key == "metadata") return once(metadata, key) && table_metadata(depth, out.metadata);
        if (key == "config") return once(config, key) && string_map(depth, out.config);
        if (key == "storage-credentials")
          return once(credentials, key) && credential_list(depth, out.storage_credentials);
        return skip(depth);
      }));
      // `metadata` is the only member the object form requires; the others keep what `out` held
      // before when they are absent.
      if (!metadata) return fail(s_.error("missing field `metadata`"));
      return true;
    }
    if (c == '[') {
      // Here position decides the field, and an array with fewer than four elements fails, even
      // where the object form would let the member be absent.
      return array_form(
          0, 4, "struct LoadTableResult with 4 elements",
          [&](std::size_t i, int depth) {
            switch (i) {
              case 0: return opt_text(out.metadata_location);
              case 1: return table_metadata(depth, out.metadata);
              case 2: return string_map(depth, out.config);
              default: return credential_list(depth, out.storage_credentials);
            }
          },
          /*defaulted=*/2);
    }
    return invalid_type("struct LoadTableResult");
  }

  // Only white space may follow the value.
  bool end() {
    s_.skip_ws();
    if (!s_.at_end()) return fail(s_.peek_error("trailing characters"));
    return true;
  }

  // Holds the reason once a reader has returned false; it is meaningful only then.
  json::JsonError error;

 private:
  bool fail(json::JsonError e) {
    error = std::move(e);
    return false;
  }

  // Called before the value is read, so a duplicate is refused without its value being parsed or
  // overwriting the first one.
  bool once(bool& seen, const std::string& key) {
    if (seen) return fail(s_.error(fmt::format("duplicate field `{}`", key)));
    seen = true;
    return true;
  }

  bool skip(int depth) { return json::skip_value(s_, depth, error); }

  // Names the value found and fails with "invalid type".
  bool invalid_type(std::string_view expected) {
    std::string found;
    // Scalars are scanned in full so that the message can quote them, and a malformed one reports
    // its own syntax error instead. Brackets are not entered. A 5 in place of a string gives
    // "invalid type: integer `5`, expected a string".
    int c = s_.peek();
    if (c == '[' || c == '{') {
      found = c == '[' ? "sequence" : "map";
    } else if (c == '"') {
      json::StringRef str;
      if (!s_.scan_string(arena_, str, error)) return false;
      found = "string " + wire::quoted_debug(s_.view(str, arena_));
    } else if (c == 'n' || c == 't' || c == 'f') {
      std::string_view word = c == 'n' ? "null" : c == 't' ? "true" : "false";
      if (!s_.scan_literal(word, error)) return false;
      found = c == 'n' ? "null" : fmt::format("boolean `{}`", word);
    } else if (c == '-' || ascii::is_digit(c)) {
      json::Number n;
      if (!s_.scan_number(n, error)) return false;
      if (n.kind == json::Kind::UInt) found = fmt::format("integer `{}`", n.u);
      else if (n.kind == json::Kind::NegInt) found = fmt::format("integer `{}`", n.i);
      else found = fmt::format("floating point `{}`", wire::float_text(n.d));
    } else {
      return skip(0);  // not a value: the syntax error says why
    }
    return fail(s_.error(fmt::format("invalid type: {}, expected {}", found, expected)));
  }

  bool text(std::string& out) {
    s_.skip_ws();
    if (s_.peek() != '"') return invalid_type("a string");
    json::StringRef str;
    // Each string starts with an empty scratch buffer. That is allowed only because earlier
    // results, keys included, have been copied out by then.
    arena_.clear();
    if (!s_.scan_string(arena_, str, error)) return false;
    out.assign(s_.view(str, arena_));
    return true;
  }

  bool opt_text(std::optional<std::string>& out) {
    s_.skip_ws();
    // An n can only begin null here; a misspelt word fails in scan_literal. Other values go to
    // text(), which refuses whatever is not a string.
    if (s_.peek() == 'n') {
      out.reset();
      return s_.scan_literal("null", error);
    }
    std::string v;
    KORVANE_STREAM(text(v));
    out = std::move(v);
    return true;
  }

  // Object members: `member(key, depth)` reads the value after the colon.
  template <class F>
  bool object(int depth, F&& member) {
    std::string key;
    std::uint32_t count;
    arena_.clear();
    return json::scan_object(
        s_, depth, error, arena_, count,
        [&](const json::StringRef& k) {
          // The key is copied before the arena is cleared, because reading the member's value
          // reuses the arena. Each call of object() has its own key, so nested objects do not
          // overwrite the outer one.
          key.assign(s_.view(k, arena_));
          arena_.clear();
        },
        [&](int inner) { return member(key, inner); });
  }

  // A record given as an array of its fields; the field at `defaulted` (only
  // that one) may be left out when the array ends right before it.
  template <class F>
  bool array_form(int depth, std::size_t nfields, std::string_view description, F&& element,
                  std::size_t defaulted = SIZE_MAX) {
    std::uint32_t count;
    std::size_t next = 0;
    KORVANE_STREAM(json::scan_array(s_, depth, error, count, [&](int inner) {
      // Refuses a surplus element before reading it, which also keeps the index passed to
      // `element` below nfields.
      if (next == nfields) return fail(s_.error("trailing characters"));
      return element(next++, inner);
    }));
    if (count < nfields) {
      // Chooses only the length shown in the message. With four fields and defaulted = 2, an array
      // of two reports length 3, since the third field counts as filled and the fourth is the
      // first one lacking; an array of one reports 1.
      std::size_t missing = count == defaulted ? count + 1 : count;
      return fail(s_.error(fmt::format("invalid length {}, expected {}", missing, description)));
    }
    return true;
  }

  bool string_map(int depth, ConfigMap& out) {
    s_.skip_ws();
    if (s_.peek() != '{') return invalid_type("a map");
    // Entries from before are dropped, and a key repeated within the map keeps its last value,
    // unlike the record members guarded by once(). Null is not taken as an empty map.
    out.clear();
    return object(depth, [&](const std::string& key, int) {
      std::string value;
      KORVANE_STREAM(text(value));
      out.insert_or_assign(key, std::move(value));
      return true;
    });
  }

  // Read once: the tree that is checked is built by the same pass that steps over the value.
  bool table_metadata(int depth, std::string& out) {
    s_.skip_ws();
    auto doc = json::parse_subtree(s_, depth);
    if (!doc.ok()) return fail(std::move(doc.error()));
    // The scanner has already passed the value when this error is made. The text is stored only
    // after the check succeeds, so `out` does not receive refused metadata.
    if (auto why = MetadataCheck().run((*doc)->root())) return fail(s_.error(*why));
    out.assign((*doc)->text());
    return true;
  }

  bool credential(int depth, StorageCredential& out) {
    s_.skip_ws();
    int c = s_.peek();
    if (c == '{') {
      bool prefix = false, config = false;
      KORVANE_STREAM(object(depth, [&](const std::string& key, int inner) {
        if (key == "prefix") return once(prefix, key) && text(out.prefix);
        if (key == "config") return once(config, key) && string_map(inner, out.config);
        return skip(inner);
      }));
      // Both members are required, in contrast to the outer record. An empty prefix string still
      // counts as present, because the flag records the key and not its content.
      if (!prefix) return fail(s_.error("missing field `prefix`"));
      if (!config) return fail(s_.error("missing field `config`"));
      return true;
    }
    if (c == '[') {
      return array_form(depth, 2, "struct StorageCredential with 2 elements", [&](std::size_t i, int inner) {
        return i == 0 ? text(out.prefix) : string_map(inner, out.config);
      });
    }
    return invalid_type("struct StorageCredential");
  }

  bool credential_list(int depth, std::optional<std::vector<StorageCredential>>& out) {
    s_.skip_ws();
    int c = s_.peek();
    if (c == 'n') {
      // Null clears the optional, whereas an empty array gives a list that is present with no
      // entries.
      out.reset();
      return s_.scan_literal("null", error);
    }
    if (c != '[') return invalid_type("a sequence");
    std::vector<StorageCredential> list;
    std::uint32_t count;
    KORVANE_STREAM(json::scan_array(s_, depth, error, count, [&](int inner) {
      StorageCredential item;
      KORVANE_STREAM(credential(inner, item));
      list.push_back(std::move(item));
      return true;
    }));
    // The list is built aside and moved in at the end, so a failure halfway leaves `out` as it
    // was.
    out = std::move(list);
    return true;
  }
#undef KORVANE_STREAM

  // The one read position, shared by every reader; each must leave it just past the value it
  // consumed.
  json::Scanner s_;
  // Scratch space for scanned strings, reused throughout, so a view into it lasts only until the
  // next clear or scan.
  std::string arena_;
};

}  // namespace

// Returns the message of the first problem, or nothing when the metadata passes. Text after the
// document is refused like a syntax error, with one fixed message that gives no position.
std::optional<std::string> check_table_metadata(std::string_view json_text) {
  auto doc = json::Document::parse(std::string(json_text));
  if (!doc.ok() || (*doc)->trailing()) return "invalid table metadata: not a JSON document";
  return MetadataCheck().run((*doc)->root());
}

Result<LoadTableResult, json::JsonError> read_load_table_result(std::string_view body) {
  Stream stream(body);
  LoadTableResult out;
  // end() runs only after result() has succeeded, so the first error is the one returned. A partly
  // filled result is discarded with it.
  if (!stream.result(out) || !stream.end()) return err(std::move(stream.error));
  return out;
}

}  // namespace korvane::api::iceberg
