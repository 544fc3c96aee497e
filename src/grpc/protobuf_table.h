// The field tables that the codec walks: what each field of a record is on
// the wire and how its storage is reached. src/grpc/gen_messages.py writes
// one table per message from the schema; the templates below turn a member
// pointer into the storage operations, so the tables hold no offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korvane::grpc::table {

enum class Kind : std::uint8_t {
  Int32,
  Int64,
  UInt32,
  UInt64,
  SInt32,
  SInt64,
  Fixed32,
  Fixed64,
  SFixed32,
  SFixed64,
  Bool,
  Enum,
  Float,
  Double,
  String,
  Bytes,
  Message,
};

// Implicit: proto3 presence by value; Optional: std::optional; Repeated:
// std::vector; Map: std::vector of key/value pairs; OneofMember: one
// alternative of the message's std::variant.
enum class Label : std::uint8_t { Implicit, Optional, Repeated, Map, OneofMember };

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// How the codec reaches one field's values in a record it only sees as void*.
struct Storage {
  void* (*make)(void* record);               // the value, made present (merging keeps what is there)
  const void* (*get)(const void* record);    // the value, or null when absent
  void* (*append)(void* record);             // repeated and map: a new element at the end
  std::size_t (*count)(const void* record);  // repeated and map
  const void* (*at)(const void* record, std::size_t i);
  void (*drop_repeated_key)(void* record);  // map: the last entry replaces an earlier one with its key
};

struct EnumValue {
  std::int32_t number;
  std::string_view name;  // as the debug text shows it
};

struct EnumTable {
  std::string_view name;
  std::span<const EnumValue> values;
};

struct MessageTable;

struct Field {
  std::uint32_t number;
  std::string_view name;
  Kind kind;
  Label label;
  WireType wire;  // of one value
  bool packed;
  std::int8_t oneof;             // index into the message's oneofs, or -1
  const MessageTable* message;   // Message: its table; Map: the entry's
  const EnumTable* enumeration;  // Enum
  Storage storage;
};

struct Oneof {
  std::string_view name;
  std::size_t (*held)(const void* record);  // 0: none, i: members[i - 1]
  std::span<const std::uint16_t> members;   // indices into the fields
};

struct MessageTable {
  std::string_view name;
  std::span<const Field> fields;             // as declared
  std::span<const std::uint16_t> by_number;  // indices into the fields, ascending number
  std::span<const Oneof> oneofs;
  bool map_entry;
};

// ---- what the generated tables are made of ----

template <class M>
struct member_of;
template <class C, class T>
struct member_of<T C::*> {
  using record = C;
  using type = T;
};

template <auto M>
using record_of = typename member_of<decltype(M)>::record;
template <auto M>
using type_of = typename member_of<decltype(M)>::type;

// The element type that the codec reads and writes for each kind.
template <Kind K, class T>
constexpr bool fits() {
  switch (K) {
    case Kind::Int32:
    case Kind::SInt32:
    case Kind::SFixed32: return std::is_same_v<T, std::int32_t>;
    case Kind::Int64:
    case Kind::SInt64:
    case Kind::SFixed64: return std::is_same_v<T, std::int64_t>;
    case Kind::UInt32:
    case Kind::Fixed32: return std::is_same_v<T, std::uint32_t>;
    case Kind::UInt64:
    case Kind::Fixed64: return std::is_same_v<T, std::uint64_t>;
    case Kind::Bool: return std::is_same_v<T, bool>;
    case Kind::Float: return std::is_same_v<T, float>;
    case Kind::Double: return std::is_same_v<T, double>;
    case Kind::String:
    case Kind::Bytes: return std::is_same_v<T, std::string>;
    case Kind::Enum:
      if constexpr (std::is_enum_v<T>) return std::is_same_v<std::underlying_type_t<T>, std::int32_t>;
      return false;
    case Kind::Message: return std::is_class_v<T> && !std::is_same_v<T, std::string>;
  }
  return false;
}

template <auto M>
void* implicit_make(void* r) {
  return &(static_cast<record_of<M>*>(r)->*M);
}
template <auto M>
const void* implicit_get(const void* r) {
  return &(static_cast<const record_of<M>*>(r)->*M);
}

template <auto M>
void* optional_make(void* r) {
  auto& v = static_cast<record_of<M>*>(r)->*M;
  if (!v) v.emplace();
  return &*v;
}
template <auto M>
const void* optional_get(const void* r) {
  const auto& v = static_cast<const record_of<M>*>(r)->*M;
  return v ? &*v : nullptr;
}

template <auto M>
void* repeated_append(void* r) {
  return &(static_cast<record_of<M>*>(r)->*M).emplace_back();
}
template <auto M>
std::size_t repeated_count(const void* r) {
  return (static_cast<const record_of<M>*>(r)->*M).size();
}
template <auto M>
const void* repeated_at(const void* r, std::size_t i) {
  return &(static_cast<const record_of<M>*>(r)->*M)[i];
}

template <auto M>
void map_drop_repeated_key(void* r) {
  auto& entries = static_cast<record_of<M>*>(r)->*M;
  auto& last = entries.back();
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
    if (entries[i].first == last.first) {
      entries[i].second = std::move(last.second);
      entries.pop_back();
      return;
    }
  }
}

template <auto M, std::size_t I>
void* oneof_make(void* r) {
  auto& v = static_cast<record_of<M>*>(r)->*M;
  if (v.index() != I) v.template emplace<I>();
  return &std::get<I>(v);
}
template <auto M, std::size_t I>
const void* oneof_get(const void* r) {
  const auto& v = static_cast<const record_of<M>*>(r)->*M;
  return v.index() == I ? &std::get<I>(v) : nullptr;
}

template <auto M>
std::size_t held(const void* r) {
  return (static_cast<const record_of<M>*>(r)->*M).index();
}

// A table row; the member must hold what the kind reads and writes.
template <Kind K, Label L, auto M>
constexpr Field field(std::uint32_t number, std::string_view name, WireType wire, bool packed,
                      const MessageTable* message, const EnumTable* enumeration) {
  using T = type_of<M>;
  Storage s{};
  if constexpr (L == Label::Implicit) {
    static_assert(fits<K, T>());
    s = {&implicit_make<M>, &implicit_get<M>, nullptr, nullptr, nullptr, nullptr};
  } else if constexpr (L == Label::Optional) {
    static_assert(fits<K, typename T::value_type>());
    s = {&optional_make<M>, &optional_get<M>, nullptr, nullptr, nullptr, nullptr};
  } else if constexpr (L == Label::Repeated) {
    static_assert(fits<K, typename T::value_type>());
    s = {nullptr, nullptr, &repeated_append<M>, &repeated_count<M>, &repeated_at<M>, nullptr};
  } else {
    static_assert(L == Label::Map && K == Kind::Message);
    s = {nullptr, nullptr, &repeated_append<M>, &repeated_count<M>, &repeated_at<M>, &map_drop_repeated_key<M>};
  }
  return Field{number, name, K, L, wire, packed, -1, message, enumeration, s};
}

// A member of a oneof: alternative I of the record's variant.
template <Kind K, auto M, std::size_t I>
constexpr Field oneof_field(std::uint32_t number, std::string_view name, WireType wire, std::int8_t oneof,
                            const MessageTable* message, const EnumTable* enumeration) {
  static_assert(fits<K, std::variant_alternative_t<I, type_of<M>>>());
  Storage s{&oneof_make<M, I>, &oneof_get<M, I>, nullptr, nullptr, nullptr, nullptr};
  return Field{number, name, K, Label::OneofMember, wire, false, oneof, message, enumeration, s};
}

}  // namespace korvane::grpc::table
