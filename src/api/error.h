// The typed catalog errors (ApiErrorKind, 34 kinds read from an error body)
// and CatalogCallError, the one error of every catalog call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "core/json/json.h"
#include "api/types.h"
#include "api/wire.h"

namespace korvane::api {

// An error body as the envelope's readers give it (api/envelope.h), which
// the callers that turn one into the call's error include themselves: those
// that only name the errors never see the readers.
struct RawApiError;

// The kinds, in index order: name, wire name, then each field as
// (type, field name, JSON key). Text fields are std::string, ref fields CatalogRef.
#define KORVANE_API_ERROR_KINDS(K0, K1, K2, K3)                                                                        \
  K0(BadRequest, "BAD_REQUEST")                                                                                        \
  K1(InvalidRef, "INVALID_REF", Text, input_ref, "input_ref")                                                          \
  K1(NotABranchRef, "NOT_A_BRANCH_REF", Text, input_ref, "input_ref")                                                  \
  K1(NotATagRef, "NOT_A_TAG_REF", Text, input_ref, "input_ref")                                                        \
  K1(NotAWriteBranchRef, "NOT_A_WRITE_BRANCH_REF", Text, input_ref, "input_ref")                                       \
  K2(SameRef, "SAME_REF", Ref, input_ref, "input_ref", Ref, catalog_ref, "ref")                                        \
  K0(Unauthorized, "UNAUTHORIZED")                                                                                     \
  K0(Forbidden, "FORBIDDEN")                                                                                           \
  K0(CreateBranchForbidden, "CREATE_BRANCH_FORBIDDEN")                                                                 \
  K0(CreateNamespaceForbidden, "CREATE_NAMESPACE_FORBIDDEN")                                                           \
  K0(CreateTagForbidden, "CREATE_TAG_FORBIDDEN")                                                                       \
  K0(DeleteBranchForbidden, "DELETE_BRANCH_FORBIDDEN")                                                                 \
  K0(DeleteNamespaceForbidden, "DELETE_NAMESPACE_FORBIDDEN")                                                           \
  K0(DeleteTableForbidden, "DELETE_TABLE_FORBIDDEN")                                                                   \
  K0(DeleteTagForbidden, "DELETE_TAG_FORBIDDEN")                                                                       \
  K0(MergeForbidden, "MERGE_FORBIDDEN")                                                                                \
  K0(RenameBranchForbidden, "RENAME_BRANCH_FORBIDDEN")                                                                 \
  K0(RenameTagForbidden, "RENAME_TAG_FORBIDDEN")                                                                       \
  K0(RevertTableForbidden, "REVERT_TABLE_FORBIDDEN")                                                                   \
  K1(BranchNotFound, "BRANCH_NOT_FOUND", Text, branch_name, "branch_name")                                             \
  K3(NamespaceNotFound, "NAMESPACE_NOT_FOUND", Text, namespace_name, "namespace_name", Text, input_ref, "input_ref",   \
     Ref, catalog_ref, "ref")                                                                                          \
  K1(RefNotFound, "REF_NOT_FOUND", Text, input_ref, "input_ref")                                                       \
  K3(TableNotFound, "TABLE_NOT_FOUND", Text, table_name, "table_name", Text, input_ref, "input_ref", Ref, catalog_ref, \
     "ref")                                                                                                            \
  K1(TagNotFound, "TAG_NOT_FOUND", Text, tag_name, "tag_name")                                                         \
  K2(BranchExists, "BRANCH_EXISTS", Text, branch_name, "branch_name", Ref, catalog_ref, "ref")                         \
  K2(BranchHeadChanged, "BRANCH_HEAD_CHANGED", Ref, input_ref, "input_ref", Ref, head_ref, "head_ref")                 \
  K2(MergeConflict, "MERGE_CONFLICT", Ref, source_ref, "source_ref", Ref, destination_ref, "destination_ref")          \
  K2(NamespaceExists, "NAMESPACE_EXISTS", Text, namespace_name, "namespace_name", Ref, catalog_ref, "ref")             \
  K2(NamespaceIsNotEmpty, "NAMESPACE_IS_NOT_EMPTY", Text, namespace_name, "namespace_name", Text, branch_name,         \
     "branch_name")                                                                                                    \
  K2(NamespaceUnresolved, "NAMESPACE_UNRESOLVED", Text, table_name, "table_name", Text, namespace_name,                \
     "namespace_name")                                                                                                 \
  K2(RevertDestinationTableExists, "REVERT_DESTINATION_TABLE_EXISTS", Text, source_table_name, "source_table_name",    \
     Text, destination_table_name, "destination_table_name")                                                           \
  K2(RevertIdenticalTable, "REVERT_IDENTICAL_TABLE", Text, source_table_name, "source_table_name", Text,               \
     destination_table_name, "destination_table_name")                                                                 \
  K2(TableExists, "TABLE_EXISTS", Text, table_name, "table_name", Ref, catalog_ref, "ref")                             \
  K2(TagExists, "TAG_EXISTS", Text, tag_name, "tag_name", Ref, catalog_ref, "ref")

namespace error_kind {

using Text = std::string;
using Ref = CatalogRef;

#define KORVANE_KIND_STRUCT0(Name, Wire)                        \
  struct Name {                                                 \
    auto tie() const { return std::tie(); }                     \
    auto tie() { return std::tie(); }                           \
    friend bool operator==(const Name&, const Name&) = default; \
  };
#define KORVANE_KIND_STRUCT1(Name, Wire, T1, F1, K1)            \
  struct Name {                                                 \
    T1 F1;                                                      \
    auto tie() const { return std::tie(F1); }                   \
    auto tie() { return std::tie(F1); }                         \
    friend bool operator==(const Name&, const Name&) = default; \
  };
#define KORVANE_KIND_STRUCT2(Name, Wire, T1, F1, K1, T2, F2, K2) \
  struct Name {                                                  \
    T1 F1;                                                       \
    T2 F2;                                                       \
    auto tie() const { return std::tie(F1, F2); }                \
    auto tie() { return std::tie(F1, F2); }                      \
    friend bool operator==(const Name&, const Name&) = default;  \
  };
#define KORVANE_KIND_STRUCT3(Name, Wire, T1, F1, K1, T2, F2, K2, T3, F3, K3) \
  struct Name {                                                              \
    T1 F1;                                                                   \
    T2 F2;                                                                   \
    T3 F3;                                                                   \
    auto tie() const { return std::tie(F1, F2, F3); }                        \
    auto tie() { return std::tie(F1, F2, F3); }                              \
    friend bool operator==(const Name&, const Name&) = default;              \
  };
KORVANE_API_ERROR_KINDS(KORVANE_KIND_STRUCT0, KORVANE_KIND_STRUCT1, KORVANE_KIND_STRUCT2, KORVANE_KIND_STRUCT3)
#undef KORVANE_KIND_STRUCT0
#undef KORVANE_KIND_STRUCT1
#undef KORVANE_KIND_STRUCT2
#undef KORVANE_KIND_STRUCT3

}  // namespace error_kind

namespace error_kind {
template <class Dummy, class... Kinds>
struct VariantOf {
  using type = std::variant<Kinds...>;
};
}  // namespace error_kind

// The 34 kinds; the variant's index is the kind's number.
#define KORVANE_KIND_ALT(Name, ...) , error_kind::Name
using ApiErrorKind = error_kind::VariantOf<void KORVANE_API_ERROR_KINDS(KORVANE_KIND_ALT, KORVANE_KIND_ALT,
                                                                        KORVANE_KIND_ALT, KORVANE_KIND_ALT)>::type;
#undef KORVANE_KIND_ALT

inline constexpr std::size_t kApiErrorKindCount = 34;
static_assert(std::variant_size_v<ApiErrorKind> == kApiErrorKindCount);

struct ApiErrorKindField {
  std::string_view name;  // the field (and Python attribute) name
  std::string_view key;   // its key in the context
  bool is_ref;
};

struct ApiErrorKindInfo {
  std::string_view name;       // "BranchNotFound"
  std::string_view wire_name;  // "BRANCH_NOT_FOUND"
  std::span<const ApiErrorKindField> fields;
};

// The descriptions of the 34 kinds, by index.
std::span<const ApiErrorKindInfo, kApiErrorKindCount> api_error_kinds();
inline const ApiErrorKindInfo& api_error_kind_info(const ApiErrorKind& kind) { return api_error_kinds()[kind.index()]; }

// Reads a kind from an error body's type and context (an empty object when
// the body had none), starting with an empty path.
WireResult<ApiErrorKind> read_api_error_kind(std::string_view wire_name, json::Value context);

// What the HTTP client reports when a request could not be sent or answered.
struct HttpClientError {
  std::string message;
};

// A path parameter whose text is empty or a whole dot segment ("." or
// ".."): once any hop removes dot segments or strips a trailing slash, the
// path names the parent or the collection instead. Never sent.
struct PathNameError {
  const char* argument;  // the operation's argument, as its callers name it
  std::string text;
};

struct CatalogCallError {
  struct Api {
    ApiErrorKind kind;
    std::optional<std::string> message;
    std::uint16_t status;
  };
  struct UntypedApi {
    std::optional<std::string> type;
    std::optional<std::string> message;
    std::uint16_t status;
  };
  struct InvalidResponse {
    std::uint16_t status;
  };
  // Absent name: a header value that is not allowed.
  struct RequestBuild {
    std::optional<PathNameError> name;
  };
  struct Transport {
    HttpClientError error;
  };
  std::variant<Api, UntypedApi, InvalidResponse, RequestBuild, Transport> value;
};

namespace error {

// The kind's number for a wire name, or the unknown-variant failure listing all 34.
WireResult<std::size_t> match_api_error_kind_name(std::string_view wire_name);

// Turns an error body into the call's error; logs a WARN event when the kind
// cannot be read, and then keeps the error untyped. Never fails.
CatalogCallError from_raw_api_error(std::uint16_t status, RawApiError body);

}  // namespace error

}  // namespace korvane::api
