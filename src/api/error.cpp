/*
 * Turns the error body of a failed call into a typed error. The wire name is looked up first, and
 * the index found then selects the kind's table row, its record reader and its builder, so these
 * tables must all keep the order of the one macro list. Context values are read into neutral slots
 * and moved into the chosen variant alternative only when the whole record has been read. A body
 * whose name or context does not fit still becomes an error, but an untyped one.
 */
#include "api/error.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "api/envelope.h"
#include "api/wire_internal.h"
#include "core/log.h"

namespace korvane::api {

using namespace wire;

namespace {

// Compares the type as spelled in the macro list, so a field is read as a catalog ref only if it
// is written exactly Ref there.
constexpr bool is_ref_type(std::string_view t) { return t == "Ref"; }

// Kinds without fields get no array, since C++ has no zero-length arrays; their row in kKinds has
// an empty field list instead.
#define KORVANE_FIELDS0(Name, Wire)
#define KORVANE_FIELDS1(Name, Wire, T1, F1, K1) \
  constexpr ApiErrorKindField k##Name##Fields[] = {{#F1, K1, is_ref_type(#T1)}};
#define KORVANE_FIELDS2(Name, Wire, T1, F1, K1, T2, F2, K2) \
  constexpr ApiErrorKindField k##Name##Fields[] = {{#F1, K1, is_ref_type(#T1)}, {#F2, K2, is_ref_type(#T2)}};
#define KORVANE_FIELDS3(Name, Wire, T1, F1, K1, T2, F2, K2, T3, F3, K3) \
  constexpr ApiErrorKindField k##Name##Fields[] = {                     \
      {#F1, K1, is_ref_type(#T1)}, {#F2, K2, is_ref_type(#T2)}, {#F3, K3, is_ref_type(#T3)}};
// This first pass over the list defines the field arrays, which the second pass below refers to by
// name.
KORVANE_API_ERROR_KINDS(KORVANE_FIELDS0, KORVANE_FIELDS1, KORVANE_FIELDS2, KORVANE_FIELDS3)

#define KORVANE_INFO0(Name, Wire) {#Name, Wire, {}},
#define KORVANE_INFO_N(Name, Wire, ...) {#Name, Wire, k##Name##Fields},
constexpr ApiErrorKindInfo kKinds[] = {
    KORVANE_API_ERROR_KINDS(KORVANE_INFO0, KORVANE_INFO_N, KORVANE_INFO_N, KORVANE_INFO_N)};
static_assert(std::size(kKinds) == kApiErrorKindCount);

constexpr std::array<std::string_view, kApiErrorKindCount> kWireNames = [] {
  std::array<std::string_view, kApiErrorKindCount> names{};
  for (std::size_t i = 0; i < kApiErrorKindCount; ++i) names[i] = kKinds[i].wire_name;
  return names;
}();

// What one kind's reader needs: its record shape, keys sorted by bytes.
struct KindReader {
  std::string description;
  std::array<FieldDef, 3> fields{};
  std::array<KeyDef, 3> keys{};
  RecordDef def;
};

// Built on the first call and shared afterwards; initialisation of a local static is thread-safe.
const std::array<KindReader, kApiErrorKindCount>& kind_readers() {
  static const auto readers = [] {
    std::array<KindReader, kApiErrorKindCount> r;
    for (std::size_t i = 0; i < kApiErrorKindCount; ++i) {
      auto& k = r[i];
      const auto& info = kKinds[i];
      k.description = fmt::format("struct variant ApiErrorKind::{}", info.name);
      for (std::size_t f = 0; f < info.fields.size(); ++f) {
        k.fields[f] = {info.fields[f].key, Sort::Required};
        // The declared position is stored before sorting, so it survives the reordering: fields
        // "table", "name" end up as keys {name, 1}, {table, 0}.
        k.keys[f] = {info.fields[f].key, static_cast<std::uint8_t>(f)};
      }
      // Only the filled entries are sorted; the spare ones stay behind them, outside the spans
      // taken below.
      std::sort(k.keys.begin(), k.keys.begin() + static_cast<std::ptrdiff_t>(info.fields.size()),
                [](const KeyDef& a, const KeyDef& b) { return a.key < b.key; });
      k.def = RecordDef{k.description,
                        {},
                        std::span(k.fields.data(), info.fields.size()),
                        std::span(k.keys.data(), info.fields.size())};
    }
    return r;
  }();
  return readers;
}

// Holding room for both types at every position lets one callback serve all kinds; a field fills
// the slot of its own type and the other stays empty.
struct Slots {
  std::array<std::string, 3> text;
  std::array<CatalogRef, 3> ref;
};

// The overload follows the member's C++ type, while reading followed is_ref. The two must agree,
// or an empty slot would be moved out.
void take(std::string& out, Slots& s, std::size_t i) { out = std::move(s.text[i]); }
void take(CatalogRef& out, Slots& s, std::size_t i) { out = std::move(s.ref[i]); }

template <std::size_t I>
ApiErrorKind build(Slots& slots) {
  std::variant_alternative_t<I, ApiErrorKind> kind;
  std::apply(
      [&](auto&... field) {
        // A comma fold runs left to right, so the fields take slots 0, 1, 2 in the order of tie(),
        // which must be that of the macro list.
        std::size_t i = 0;
        (take(field, slots, i++), ...);
      },
      kind.tie());
  return ApiErrorKind(std::in_place_index<I>, std::move(kind));
}

template <std::size_t... I>
constexpr auto builders(std::index_sequence<I...>) {
  return std::array<ApiErrorKind (*)(Slots&), sizeof...(I)>{&build<I>...};
}

}  // namespace

std::span<const ApiErrorKindInfo, kApiErrorKindCount> api_error_kinds() {
  return std::span<const ApiErrorKindInfo, kApiErrorKindCount>(kKinds);
}

namespace error {

WireResult<std::size_t> match_api_error_kind_name(std::string_view wire_name) {
  for (std::size_t i = 0; i < kApiErrorKindCount; ++i)
    if (kWireNames[i] == wire_name) return i;
  return err(unknown_variant(nullptr, wire_name, kWireNames));
}

// A missing context is replaced by an empty object, so the record reader is given an object in
// that case too. body.type is moved only in the fallback, after its last use as a name.
CatalogCallError from_raw_api_error(std::uint16_t status, RawApiError body) {
  json::OwnedValue context = body.context ? std::move(*body.context) : json::OwnedValue::empty_object();
  auto kind = read_api_error_kind(body.type, context.value());
  if (kind.ok()) {
    return CatalogCallError{CatalogCallError::Api{std::move(kind).value(), std::move(body.message), status}};
  }
  // The parse failure is logged and not returned; the caller still gets the type, message and
  // status, but the context is dropped.
  KORVANE_WARN("korvane::api::error", fmt::format("Failed to parse API error kind: {}", kind.error().text()));
  return CatalogCallError{CatalogCallError::UntypedApi{std::move(body.type), std::move(body.message), status}};
}

}  // namespace error

WireResult<ApiErrorKind> read_api_error_kind(std::string_view wire_name, json::Value context) {
  // An unknown name returns here, so the index is in range for each table below.
  KORVANE_TRY(std::size_t index, error::match_api_error_kind_name(wire_name));
  static constexpr auto kBuilders = builders(std::make_index_sequence<kApiErrorKindCount>());
  const KindReader& reader = kind_readers()[index];
  const auto& fields = kKinds[index].fields;
  PathLink link = key_link(nullptr, wire_name);
  Slots slots;
  auto s = read_record(context, &link, reader.def, slots,
                       [&](Slots& out, std::size_t f, json::Value v, const PathLink* p) -> Status {
                         if (fields[f].is_ref) return deserialize_catalog_ref(v, p, out.ref[f]);
                         return read_string(v, p, out.text[f]);
                       });
  if (!s.ok()) return err(std::move(s).error());
  return kBuilders[index](slots);
}

}  // namespace korvane::api
