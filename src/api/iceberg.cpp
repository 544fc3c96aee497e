#include "api/iceberg.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "api/json_internal.h"
#include "api/json_writer.h"
#include "api/wire_internal.h"

namespace korvane::api::iceberg {

void write_register_table_body(const RegisterTableBody& body, std::string& buffer) {
  buffer += '{';
  JsonObjectWriter w{buffer};
  write_json_field_string(w, "name", body.name);
  write_json_field_string(w, "metadata-location", body.metadata_location);
  write_json_field_opt_bool(w, "overwrite", body.overwrite);
  buffer += '}';
}

// Table metadata, after the Apache Iceberg table spec.
namespace {

using Json = nlohmann::json;

class MetadataCheck {
 public:
  std::optional<std::string> run(const Json& m) {
    if (!m.is_object()) return fail(fmt::format("expected an object, found {}", m.type_name()));
    const Json* fv = m.contains("format-version") ? &m["format-version"] : nullptr;
    if (!fv) return fail("missing field `format-version`");
    if (!fv->is_number_integer() || fv->get<std::int64_t>() < 1 || fv->get<std::int64_t>() > 3)
      return fail(fmt::format("unsupported format version {}", fv->dump()));
    version_ = fv->get<int>();
    bool v2 = version_ >= 2;

    if (auto e = text(m, "table-uuid", v2)) return e;
    if (m.contains("table-uuid") && !is_uuid(m["table-uuid"].get<std::string>()))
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
    if (m.contains("schemas") || v2) {
      if (auto e = list(m, "schemas", true)) return e;
      for (const auto& s : m["schemas"]) {
        if (auto e = schema(s, true)) return e;
        schema_ids.insert(s["schema-id"].get<std::int64_t>());
      }
      if (schema_ids.empty()) return fail("`schemas` is empty");
      if (auto e = integer(m, "current-schema-id", true)) return e;
      if (!schema_ids.count(m["current-schema-id"].get<std::int64_t>()))
        return fail(fmt::format("current schema {} is not among the schemas", m["current-schema-id"].dump()));
    } else {
      if (!m.contains("schema")) return fail("missing field `schema`");
      if (auto e = schema(m["schema"], false)) return e;
    }

    // Partition specs and the default one.
    if (m.contains("partition-specs") || v2) {
      if (auto e = list(m, "partition-specs", true)) return e;
      std::set<std::int64_t> spec_ids;
      for (const auto& s : m["partition-specs"]) {
        if (!s.is_object()) return fail("a partition spec is not an object");
        if (auto e = integer(s, "spec-id", true)) return e;
        if (auto e = list(s, "fields", true)) return e;
        for (const auto& f : s["fields"])
          if (auto e = partition_field(f)) return e;
        spec_ids.insert(s["spec-id"].get<std::int64_t>());
      }
      if (auto e = integer(m, "default-spec-id", v2)) return e;
      if (m.contains("default-spec-id") && !spec_ids.count(m["default-spec-id"].get<std::int64_t>()))
        return fail(fmt::format("default partition spec {} is not among the specs", m["default-spec-id"].dump()));
    } else {
      if (auto e = list(m, "partition-spec", true)) return e;
      for (const auto& f : m["partition-spec"])
        if (auto e = partition_field(f)) return e;
    }
    if (auto e = integer(m, "last-partition-id", v2)) return e;

    // Sort orders and the default one.
    if (m.contains("sort-orders") || v2) {
      if (auto e = list(m, "sort-orders", true)) return e;
      std::set<std::int64_t> order_ids;
      for (const auto& o : m["sort-orders"]) {
        if (!o.is_object()) return fail("a sort order is not an object");
        if (auto e = integer(o, "order-id", true)) return e;
        if (auto e = list(o, "fields", true)) return e;
        order_ids.insert(o["order-id"].get<std::int64_t>());
      }
      if (auto e = integer(m, "default-sort-order-id", v2)) return e;
      if (m.contains("default-sort-order-id") && !order_ids.count(m["default-sort-order-id"].get<std::int64_t>()))
        return fail(fmt::format("default sort order {} is not among the sort orders",
                                m["default-sort-order-id"].dump()));
    }

    if (m.contains("properties")) {
      const Json& p = m["properties"];
      if (!p.is_object()) return fail("`properties` is not an object");
      for (const auto& [k, v] : p.items())
        if (!v.is_string()) return fail(fmt::format("property `{}` is not a string", k));
    }

    // Snapshots, the current one and the refs that point at them.
    std::set<std::int64_t> snapshot_ids;
    if (m.contains("snapshots")) {
      if (auto e = list(m, "snapshots", true)) return e;
      for (const auto& s : m["snapshots"]) {
        if (auto e = snapshot(s)) return e;
        snapshot_ids.insert(s["snapshot-id"].get<std::int64_t>());
      }
    }
    if (m.contains("current-snapshot-id") && !m["current-snapshot-id"].is_null()) {
      if (auto e = integer(m, "current-snapshot-id", true)) return e;
      std::int64_t id = m["current-snapshot-id"].get<std::int64_t>();
      if (id != -1 && !snapshot_ids.count(id))
        return fail(fmt::format("current snapshot {} is not among the snapshots", id));
    }
    if (m.contains("refs")) {
      const Json& refs = m["refs"];
      if (!refs.is_object()) return fail("`refs` is not an object");
      for (const auto& [name, r] : refs.items()) {
        if (!r.is_object()) return fail(fmt::format("ref `{}` is not an object", name));
        if (auto e = integer(r, "snapshot-id", true)) return e;
        if (auto e = text(r, "type", true)) return e;
        std::string type = r["type"].get<std::string>();
        if (type != "branch" && type != "tag") return fail(fmt::format("ref `{}` has the unknown type `{}`", name, type));
        if (!snapshot_ids.count(r["snapshot-id"].get<std::int64_t>()))
          return fail(fmt::format("ref `{}` points at a missing snapshot", name));
      }
    }
    for (const char* log : {"snapshot-log", "metadata-log"}) {
      if (m.contains(log))
        if (auto e = list(m, log, true)) return e;
    }
    return std::nullopt;
  }

 private:
  static std::optional<std::string> fail(std::string why) { return "invalid table metadata: " + why; }

  static std::optional<std::string> text(const Json& o, const char* key, bool required) {
    if (!o.contains(key)) return required ? fail(fmt::format("missing field `{}`", key)) : std::nullopt;
    if (!o[key].is_string()) return fail(fmt::format("`{}` is not a string", key));
    return std::nullopt;
  }
  static std::optional<std::string> integer(const Json& o, const char* key, bool required) {
    if (!o.contains(key)) return required ? fail(fmt::format("missing field `{}`", key)) : std::nullopt;
    const Json& v = o[key];
    if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX))
      return fail(fmt::format("`{}` is not a 64-bit integer", key));
    return std::nullopt;
  }
  static std::optional<std::string> list(const Json& o, const char* key, bool required) {
    if (!o.contains(key)) return required ? fail(fmt::format("missing field `{}`", key)) : std::nullopt;
    if (!o[key].is_array()) return fail(fmt::format("`{}` is not a list", key));
    return std::nullopt;
  }

  static bool is_uuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (s[i] == '-')) return false;
      if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
    }
    return true;
  }

  std::optional<std::string> type(const Json& t) {
    if (t.is_string()) return std::nullopt;
    if (!t.is_object()) return fail("a field type is neither a name nor an object");
    if (auto e = text(t, "type", true)) return e;
    const std::string kind = t["type"].get<std::string>();
    if (kind == "struct") return fields(t);
    if (kind == "list") {
      if (auto e = integer(t, "element-id", true)) return e;
      if (!t.contains("element")) return fail("missing field `element`");
      return type(t["element"]);
    }
    if (kind == "map") {
      if (auto e = integer(t, "key-id", true)) return e;
      if (auto e = integer(t, "value-id", true)) return e;
      if (!t.contains("key") || !t.contains("value")) return fail("a map type lacks its key or value");
      if (auto e = type(t["key"])) return e;
      return type(t["value"]);
    }
    return fail(fmt::format("unknown nested type `{}`", kind));
  }

  std::optional<std::string> fields(const Json& s) {
    if (auto e = list(s, "fields", true)) return e;
    for (const auto& f : s["fields"]) {
      if (!f.is_object()) return fail("a schema field is not an object");
      if (auto e = integer(f, "id", true)) return e;
      if (auto e = text(f, "name", true)) return e;
      if (!f.contains("required") || !f["required"].is_boolean()) return fail("a schema field lacks `required`");
      if (!f.contains("type")) return fail("missing field `type`");
      if (auto e = type(f["type"])) return e;
    }
    return std::nullopt;
  }

  std::optional<std::string> schema(const Json& s, bool needs_id) {
    if (!s.is_object()) return fail("a schema is not an object");
    if (s.contains("type") && s["type"] != "struct") return fail("a schema is not a struct");
    if (auto e = integer(s, "schema-id", needs_id)) return e;
    return fields(s);
  }

  std::optional<std::string> partition_field(const Json& f) {
    if (!f.is_object()) return fail("a partition field is not an object");
    if (f.contains("source-ids") && version_ >= 3) {
      if (auto e = list(f, "source-ids", true)) return e;
    } else if (auto e = integer(f, "source-id", true)) {
      return e;
    }
    if (auto e = integer(f, "field-id", version_ >= 2)) return e;
    if (auto e = text(f, "name", true)) return e;
    return text(f, "transform", true);
  }

  std::optional<std::string> snapshot(const Json& s) {
    if (!s.is_object()) return fail("a snapshot is not an object");
    if (auto e = integer(s, "snapshot-id", true)) return e;
    if (auto e = integer(s, "timestamp-ms", true)) return e;
    if (version_ >= 2) {
      if (auto e = text(s, "manifest-list", true)) return e;
      if (!s.contains("summary") || !s["summary"].is_object()) return fail("a snapshot lacks its summary");
      if (auto e = text(s["summary"], "operation", true)) return e;
    } else if (!s.contains("manifest-list") && !s.contains("manifests")) {
      return fail("a snapshot lacks its manifest list");
    }
    return std::nullopt;
  }

  int version_ = 1;
};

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
      bool location = false, metadata = false, config = false, credentials = false;
      KORVANE_STREAM(object(0, [&](const std::string& key, int depth) {
        if (key == "metadata-location") return once(location, key) && opt_text(out.metadata_location);
        if (key == "metadata") return once(metadata, key) && table_metadata(depth, out.metadata);
        if (key == "config") return once(config, key) && string_map(depth, out.config);
        if (key == "storage-credentials") return once(credentials, key) && credential_list(depth, out.storage_credentials);
        return skip(depth);
      }));
      if (!metadata) return fail(s_.error("missing field `metadata`"));
      return true;
    }
    if (c == '[') {
      return array_form(0, 4, "struct LoadTableResult with 4 elements", [&](std::size_t i, int depth) {
        switch (i) {
          case 0: return opt_text(out.metadata_location);
          case 1: return table_metadata(depth, out.metadata);
          case 2: return string_map(depth, out.config);
          default: return credential_list(depth, out.storage_credentials);
        }
      }, /*defaulted=*/2);
    }
    return invalid_type("struct LoadTableResult");
  }

  // Only white space may follow the value.
  bool end() {
    s_.skip_ws();
    if (!s_.at_end()) return fail(s_.peek_error("trailing characters"));
    return true;
  }

  json::JsonError error;

 private:
  bool fail(json::JsonError e) {
    error = std::move(e);
    return false;
  }

  bool once(bool& seen, const std::string& key) {
    if (seen) return fail(s_.error(fmt::format("duplicate field `{}`", key)));
    seen = true;
    return true;
  }

  bool skip(int depth) { return json::skip_value(s_, depth, error); }

  // Names the value found and fails with "invalid type".
  bool invalid_type(std::string_view expected) {
    std::string found;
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
    } else if (c == '-' || (c >= '0' && c <= '9')) {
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
    arena_.clear();
    if (!s_.scan_string(arena_, str, error)) return false;
    out.assign(s_.view(str, arena_));
    return true;
  }

  bool opt_text(std::optional<std::string>& out) {
    s_.skip_ws();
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
      if (next == nfields) return fail(s_.error("trailing characters"));
      return element(next++, inner);
    }));
    if (count < nfields) {
      std::size_t missing = count == defaulted ? count + 1 : count;
      return fail(s_.error(fmt::format("invalid length {}, expected {}", missing, description)));
    }
    return true;
  }

  bool string_map(int depth, ConfigMap& out) {
    s_.skip_ws();
    if (s_.peek() != '{') return invalid_type("a map");
    out.clear();
    return object(depth, [&](const std::string& key, int) {
      std::string value;
      KORVANE_STREAM(text(value));
      out.insert_or_assign(key, std::move(value));
      return true;
    });
  }

  bool table_metadata(int depth, std::string& out) {
    s_.skip_ws();
    std::size_t start = s_.pos();
    KORVANE_STREAM(skip(depth));
    std::string_view text = s_.text().substr(start, s_.pos() - start);
    if (auto why = check_table_metadata(text)) return fail(s_.error(*why));
    out.assign(text);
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
    out = std::move(list);
    return true;
  }
#undef KORVANE_STREAM

  json::Scanner s_;
  std::string arena_;
};

}  // namespace

std::optional<std::string> check_table_metadata(std::string_view json_text) {
  Json m = Json::parse(json_text.begin(), json_text.end(), nullptr, /*allow_exceptions=*/false);
  if (m.is_discarded()) return "invalid table metadata: not a JSON document";
  return MetadataCheck().run(m);
}

Result<LoadTableResult, json::JsonError> read_load_table_result(std::string_view body) {
  Stream stream(body);
  LoadTableResult out;
  if (!stream.result(out) || !stream.end()) return err(std::move(stream.error));
  return out;
}

}  // namespace korvane::api::iceberg
