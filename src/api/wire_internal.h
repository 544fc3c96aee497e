// The machinery of the path-tracked readers: path links on the stack, the
// failure texts, value readers and the field-table driven record reader.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json/json.h"
#include "api/types.h"
#include "api/wire.h"

namespace korvane::api::wire {

// One step of the reader's position. The path is only collected into a
// WirePath when a failure is recorded; nullptr is the empty path.
struct PathLink {
  const PathLink* parent;
  WirePathSegment::Kind kind;
  std::string_view key;
  std::uint64_t index;
};

inline PathLink key_link(const PathLink* parent, std::string_view key) {
  return {parent, WirePathSegment::Kind::Key, key, 0};
}
inline PathLink index_link(const PathLink* parent, std::uint64_t index) {
  return {parent, WirePathSegment::Kind::Index, {}, index};
}

using Status = korvane::Status<WireReadError>;

WireReadError fail(const PathLink* path, std::string message);
// The shortest decimal text of a float, plain notation, ".0" kept on whole numbers.
std::string float_text(double d);
// A text between double quotes, quotes, backslashes and controls escaped.
std::string quoted_debug(std::string_view s);
// How a value found is named in "invalid type" messages.
std::string unexpected(json::Value v);
WireReadError invalid_type(const PathLink* path, json::Value found, std::string_view expected);
WireReadError invalid_length(const PathLink* path, std::uint64_t length, std::string_view expected);
WireReadError missing_field(const PathLink* path, std::string_view field);
WireReadError duplicate_field(const PathLink* path, std::string_view field);
// "`A`", "`A` or `B`", "one of `A`, `B`, `C`".
std::string expected_variants(std::span<const std::string_view> names);
WireReadError unknown_variant(const PathLink* path, std::string_view name, std::span<const std::string_view> names);

Status read_string(json::Value v, const PathLink* path, std::string& out);
Status read_opt_string(json::Value v, const PathLink* path, std::optional<std::string>& out);
Status read_bool(json::Value v, const PathLink* path, bool& out);
Status read_string_map(json::Value v, const PathLink* path, PropertyMap& out);
Status read_string_list(json::Value v, const PathLink* path, std::vector<std::string>& out);

// Integers by the number's kind and the field's width.
template <class T>
Status read_int(json::Value v, const PathLink* path, T& out, std::string_view width);
template <class T>
Status read_opt_int(json::Value v, const PathLink* path, std::optional<T>& out, std::string_view width) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T x;
  KORVANE_CHECK(read_int(v, path, x, width));
  out = x;
  return {};
}

// Room reserved up front for a list: the array's length, at most 1 MiB of elements.
template <class T>
std::size_t list_reserve(std::uint32_t length) {
  return std::min<std::size_t>(length, (std::size_t{1} << 20) / sizeof(T) + 1);
}

// A list of T, each element read by `element(value, path, T&)`.
template <class T, class F>
Status read_list(json::Value v, const PathLink* path, std::vector<T>& out, F&& element) {
  if (!v.is_array()) return err(invalid_type(path, v, "a sequence"));
  out.clear();
  out.reserve(list_reserve<T>(v.size()));
  std::uint64_t i = 0;
  for (json::Value e : json::Elements(v)) {
    PathLink link = index_link(path, i++);
    T item{};
    KORVANE_CHECK(element(e, &link, item));
    out.push_back(std::move(item));
  }
  return {};
}

enum class Sort : std::uint8_t { Required, Optional, Defaulted };

struct FieldDef {
  std::string_view name;
  Sort sort;
};

// A recognised key and the field it fills; kept in ascending byte order of key.
struct KeyDef {
  std::string_view key;
  std::uint8_t field;
};

struct RecordDef {
  std::string_view description;        // "struct Table"
  std::string_view array_description;  // "struct Table with 14 elements"; empty: no array form
  std::span<const FieldDef> fields;    // declared order
  std::span<const KeyDef> keys;        // ascending byte order
};

constexpr bool keys_sorted(std::span<const KeyDef> keys) {
  for (std::size_t i = 1; i < keys.size(); ++i)
    if (!(keys[i - 1].key < keys[i].key)) return false;
  return true;
}

inline constexpr std::size_t kMaxKeys = 16;

// Reads a record from an object (members by ascending key, later repeats
// winning), from an array of its fields in declared order, or fails.
// `read_field(out, field, value, path)` reads one field's value.
template <class T, class ReadField>
Status read_record(json::Value v, const PathLink* path, const RecordDef& def, T& out, ReadField&& read_field) {
  const std::size_t nfields = def.fields.size();
  std::array<bool, kMaxKeys> set{};
  if (v.is_object()) {
    std::array<json::Value, kMaxKeys> slot{};
    std::array<bool, kMaxKeys> seen{};
    for (json::Member m : json::Members(v)) {
      for (std::size_t k = 0; k < def.keys.size(); ++k) {
        if (def.keys[k].key == m.key) {
          slot[k] = m.value;
          seen[k] = true;
          break;
        }
      }
    }
    for (std::size_t k = 0; k < def.keys.size(); ++k) {
      if (!seen[k]) continue;
      std::size_t f = def.keys[k].field;
      if (set[f]) return err(duplicate_field(path, def.fields[f].name));
      PathLink link = key_link(path, def.keys[k].key);
      KORVANE_CHECK(read_field(out, f, slot[k], &link));
      set[f] = true;
    }
    for (std::size_t f = 0; f < nfields; ++f) {
      if (!set[f] && def.fields[f].sort == Sort::Required) return err(missing_field(path, def.fields[f].name));
    }
    return {};
  }
  if (v.is_array() && !def.array_description.empty()) {
    std::uint32_t length = v.size();
    json::Value e = length ? v.first_child() : json::Value();
    for (std::size_t f = 0; f < nfields; ++f) {
      if (f >= length) {
        if (def.fields[f].sort == Sort::Defaulted) continue;
        return err(invalid_length(path, f, def.array_description));
      }
      PathLink link = index_link(path, f);
      KORVANE_CHECK(read_field(out, f, e, &link));
      if (f + 1 < length) e = e.next_sibling();
    }
    if (length > nfields) return err(invalid_length(path, length, "fewer elements in array"));
    return {};
  }
  return err(invalid_type(path, v, def.description));
}

Status deserialize_catalog_ref(json::Value v, const PathLink* path, CatalogRef& out);
Status read_actor(json::Value v, const PathLink* path, Actor& out);

// Runs a reader with an empty path and returns its record.
template <class T, class F>
korvane::api::WireResult<T> top(json::Value v, F&& reader) {
  T out{};
  auto s = reader(v, nullptr, out);
  if (!s.ok()) return err(std::move(s).error());
  return out;
}

template <class T, class F>
korvane::api::WireResult<std::vector<T>> top_list(json::Value v, F&& reader) {
  std::vector<T> out;
  auto s = read_list(v, nullptr, out, reader);
  if (!s.ok()) return err(std::move(s).error());
  return out;
}

// Runs a reader on the element at `index` of a list, read on its own.
template <class T, class F>
korvane::api::WireResult<T> top_element(json::Value v, std::uint64_t index, F&& reader) {
  PathLink link = index_link(nullptr, index);
  T out{};
  auto s = reader(v, &link, out);
  if (!s.ok()) return err(std::move(s).error());
  return out;
}

}  // namespace korvane::api::wire
