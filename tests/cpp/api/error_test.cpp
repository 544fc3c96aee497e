/*
 * Follows an API error from its wire name and context to a typed kind, and from there to the error
 * a caller receives. read_api_error_kind picks the kind by name and reads its fields from the
 * context. api_error_kinds lists the names and fields in the same index order as the variant,
 * which lets the tests use plain indices. error::from_raw_api_error builds on that reading:
 * success gives a typed error, while failure gives an untyped one and logs the reason as a
 * warning.
 */
#include "api/error.h"
#include "api/envelope.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "testing/log_capture.h"
#include "wire_test_util.h"

namespace korvane::api {
namespace {

using testing::Docs;
using testing::outcome;

// The names stand in index order, from BAD_REQUEST at 0 to TAG_EXISTS at 33. A new or moved kind
// changes this text and the indices in the tables below.
const std::string kAllNames =
    "one of `BAD_REQUEST`, `INVALID_REF`, `NOT_A_BRANCH_REF`, `NOT_A_TAG_REF`, `NOT_A_WRITE_BRANCH_REF`, "
    "`SAME_REF`, `UNAUTHORIZED`, `FORBIDDEN`, `CREATE_BRANCH_FORBIDDEN`, `CREATE_NAMESPACE_FORBIDDEN`, "
    "`CREATE_TAG_FORBIDDEN`, `DELETE_BRANCH_FORBIDDEN`, `DELETE_NAMESPACE_FORBIDDEN`, `DELETE_TABLE_FORBIDDEN`, "
    "`DELETE_TAG_FORBIDDEN`, `MERGE_FORBIDDEN`, `RENAME_BRANCH_FORBIDDEN`, `RENAME_TAG_FORBIDDEN`, "
    "`REVERT_TABLE_FORBIDDEN`, `BRANCH_NOT_FOUND`, `NAMESPACE_NOT_FOUND`, `REF_NOT_FOUND`, `TABLE_NOT_FOUND`, "
    "`TAG_NOT_FOUND`, `BRANCH_EXISTS`, `BRANCH_HEAD_CHANGED`, `MERGE_CONFLICT`, `NAMESPACE_EXISTS`, "
    "`NAMESPACE_IS_NOT_EMPTY`, `NAMESPACE_UNRESOLVED`, `REVERT_DESTINATION_TABLE_EXISTS`, "
    "`REVERT_IDENTICAL_TABLE`, `TABLE_EXISTS`, `TAG_EXISTS`";

constexpr const char* kBranchRef = R"({"type":"BRANCH","name":"main","hash":"abc"})";

// The name is settled before the context is looked at: `BRANCH_NOT_FOUND ` with context 5 fails on
// the name, which must match in case and without blanks. Then a wrong type is reported ahead of a
// missing field, so TABLE_EXISTS with a numeric `table_name` does not mention the absent `ref`.
// With two wrong types in TABLE_NOT_FOUND the failure names `input_ref`, although `table_name`
// stands first in the text. Unknown members are ignored.
TEST(ApiErrorKindReader, ContextsAndTheirFailures) {
  Docs docs;
  struct Case {
    std::string wire, context, expected;  // expected: kind index, or the failure text
  } cases[] = {
      {"TAG_NOT_FOUND", R"({"tag_name":"v1"})", "23"},
      {"FORBIDDEN", "{}", "7"},
      {"FORBIDDEN", R"({"any":[1,{"x":2}],"ref":5})", "7"},
      {"BAD_REQUEST", "{}", "0"},
      {"BRANCH_NOT_FOUND", "{}", "BRANCH_NOT_FOUND: missing field `branch_name`"},
      {"branch_not_found", R"({"branch_name":"dev"})", "unknown variant `branch_not_found`, expected " + kAllNames},
      {"BRANCH_NOT_FOUND ", "5", "unknown variant `BRANCH_NOT_FOUND `, expected " + kAllNames},
      {"BRANCH_NOT_FOUND", R"({"branch_name":"dev","more":[[{"a":1}]]})", "19"},
      {"TAG_NOT_FOUND", R"({"tag_name":5})", "TAG_NOT_FOUND.tag_name: invalid type: integer `5`, expected a string"},
      {"TAG_NOT_FOUND", R"({"tag_name":null})", "TAG_NOT_FOUND.tag_name: invalid type: null, expected a string"},
      {"TABLE_NOT_FOUND", R"({"table_name":1,"input_ref":2})",
       "TABLE_NOT_FOUND.input_ref: invalid type: integer `2`, expected a string"},
      {"TABLE_NOT_FOUND", "{}", "TABLE_NOT_FOUND: missing field `table_name`"},
      {"INVALID_REF", R"({"input_ref":"main@x"})", "1"},
      {"SAME_REF", std::string(R"({"input_ref":"main","ref":)") + kBranchRef + "}",
       "SAME_REF.input_ref: invalid type: string \"main\", expected internally tagged enum CatalogRef"},
      {"SAME_REF", std::string(R"({"input_ref":{"type":"TAG","name":"t"},"ref":)") + kBranchRef + "}",
       "SAME_REF.input_ref: missing field `hash`"},
      {"SAME_REF", R"({"input_ref":{"type":"NOPE"}})",
       "SAME_REF.input_ref.type: unknown variant `NOPE`, expected one of `BRANCH`, `TAG`, `DETACHED`"},
      {"BRANCH_EXISTS", std::string(R"({"branch_name":"dev","ref":)") + kBranchRef + "}", "24"},
      {"TABLE_EXISTS", std::string(R"({"table_name":"t","catalog_ref":)") + kBranchRef + "}",
       "TABLE_EXISTS: missing field `ref`"},
      {"TABLE_EXISTS", R"({"table_name":3})", "TABLE_EXISTS.table_name: invalid type: integer `3`, expected a string"},
      {"BRANCH_NOT_FOUND", R"(["dev"])",
       "BRANCH_NOT_FOUND: invalid type: sequence, expected struct variant ApiErrorKind::BranchNotFound"},
      {"FORBIDDEN", R"("x")", "FORBIDDEN: invalid type: string \"x\", expected struct variant ApiErrorKind::Forbidden"},
      {"FORBIDDEN", "[]", "FORBIDDEN: invalid type: sequence, expected struct variant ApiErrorKind::Forbidden"},
      {"REVERT_IDENTICAL_TABLE", R"({"source_table_name":"a","destination_table_name":"b"})", "31"},
      {"REVERT_DESTINATION_TABLE_EXISTS", R"({"source_table_name":"a","destination_table_name":"b"})", "30"},
      {"MERGE_CONFLICT", std::string(R"({"source_ref":)") + kBranchRef + "}",
       "MERGE_CONFLICT: missing field `destination_ref`"},
  };
  for (const auto& c : cases) {
    auto r = read_api_error_kind(c.wire, docs(c.context));
    // A success is written as its index, so one column can hold both outcomes; a failure text is
    // never a bare number.
    std::string got = r.ok() ? std::to_string(r->index()) : r.error().text();
    EXPECT_EQ(got, c.expected) << c.wire << " " << c.context;
  }
}

TEST(ApiErrorKindReader, FieldsLandInDeclaredOrder) {
  Docs docs;
  // The members come in the reverse of the struct's order, so filling fields by position would put
  // them in the wrong places.
  auto k = read_api_error_kind(
      "TABLE_NOT_FOUND", docs(std::string(R"({"ref":)") + kBranchRef + R"(,"input_ref":"main","table_name":"t"})"));
  ASSERT_TRUE(k.ok());
  const auto& t = std::get<error_kind::TableNotFound>(*k);
  EXPECT_EQ(t.table_name, "t");
  EXPECT_EQ(t.input_ref, "main");
  // The JSON key is `ref`, but the field is named `catalog_ref`.
  EXPECT_EQ(t.catalog_ref, (CatalogRef{RefType::Branch, "main", "abc"}));

  // The destination comes first in the text, and the two references differ, so a swap would show
  // in the checks below.
  auto merge = read_api_error_kind(
      "MERGE_CONFLICT",
      docs(std::string(R"({"destination_ref":{"type":"DETACHED","hash":"d"},"source_ref":)") + kBranchRef + "}"));
  ASSERT_TRUE(merge.ok());
  const auto& m = std::get<error_kind::MergeConflict>(*merge);
  EXPECT_EQ(m.source_ref.name, "main");
  EXPECT_EQ(m.destination_ref.hash, "d");
}

TEST(ApiErrorKindTable, NamesAndFieldsInIndexOrder) {
  auto kinds = api_error_kinds();
  EXPECT_EQ(kinds[0].wire_name, "BAD_REQUEST");
  EXPECT_EQ(kinds[33].name, "TagExists");
  EXPECT_EQ(kinds[20].name, "NamespaceNotFound");
  ASSERT_EQ(kinds[20].fields.size(), 3u);
  // `name` is the field in the struct and `key` the member in the JSON; they differ for this
  // field, and failure texts use the key.
  EXPECT_EQ(kinds[20].fields[2].name, "catalog_ref");
  EXPECT_EQ(kinds[20].fields[2].key, "ref");
  EXPECT_TRUE(kinds[20].fields[2].is_ref);
  EXPECT_FALSE(kinds[20].fields[1].is_ref);
  EXPECT_TRUE(kinds[5].fields[0].is_ref);  // input_ref of SameRef is a ref
  std::size_t without_fields = 0;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // Adds one for each kind with an empty field list; the total is checked after the loop.
    without_fields += kinds[i].fields.empty();
    auto m = error::match_api_error_kind_name(kinds[i].wire_name);
    ASSERT_TRUE(m.ok());
    // Looking up a name must lead back to its own row. This ties the matcher to the table order
    // and also catches a name listed twice, since one lookup cannot return two indices.
    EXPECT_EQ(*m, i);
  }
  EXPECT_EQ(without_fields, 14u);
}

RawApiError body(Docs& docs, std::string type, std::optional<std::string> message, std::optional<std::string> context) {
  RawApiError e;
  e.type = std::move(type);
  e.message = std::move(message);
  // Without a context the member stays unset, which is a different input from an empty object.
  if (context) {
    // `context` must be valid JSON, because the parse result is dereferenced directly.
    auto doc = json::Document::parse(*context);
    // The value is made from the document together with its root, as `e` leaves this function and
    // `doc` does not.
    e.context = json::OwnedValue(*doc, (*doc)->root());
  }
  return e;
}

// An absent context is read like an empty object: enough for FORBIDDEN, but BRANCH_NOT_FOUND then
// misses `branch_name` and becomes untyped.
TEST(FromRawApiError, TypedOrUntypedWithAWarning) {
  Docs docs;
  struct Case {
    std::string type;
    std::optional<std::string> context;
    int kind;  // -1: untyped
    std::string warning;
  } cases[] = {
      {"BRANCH_NOT_FOUND", R"({"branch_name":"dev"})", 19, ""},
      {"FORBIDDEN", std::nullopt, 7, ""},
      {"FORBIDDEN", R"({"x":1})", 7, ""},
      {"FORBIDDEN", "[]", -1,
       "Failed to parse API error kind: FORBIDDEN: invalid type: sequence, expected struct variant "
       "ApiErrorKind::Forbidden"},
      {"BRANCH_NOT_FOUND", std::nullopt, -1,
       "Failed to parse API error kind: BRANCH_NOT_FOUND: missing field `branch_name`"},
      {"branch_not_found", std::nullopt, -1,
       "Failed to parse API error kind: unknown variant `branch_not_found`, expected " + kAllNames},
      {"INVALID_REF", R"({"input_ref":"x"})", 1, ""},
  };
  for (const auto& c : cases) {
    // Captured events pile up across calls, so they are cleared before the call and fetched right
    // after it; otherwise a warning of an earlier row would count here.
    korvane::testing::clear_log_events();
    CatalogCallError e = error::from_raw_api_error(404, body(docs, c.type, "msg", c.context));
    auto seen = korvane::testing::log_events();
    if (c.kind >= 0) {
      auto* api = std::get_if<CatalogCallError::Api>(&e.value);
      ASSERT_NE(api, nullptr) << c.type;
      EXPECT_EQ(static_cast<int>(api->kind.index()), c.kind);
      EXPECT_EQ(api->message, "msg");
      EXPECT_EQ(api->status, 404);
      // A typed reading must log nothing.
      EXPECT_TRUE(seen.empty());
    } else {
      auto* untyped = std::get_if<CatalogCallError::UntypedApi>(&e.value);
      ASSERT_NE(untyped, nullptr) << c.type;
      // The wire name is kept as received, even one that matches no kind, so the caller can still
      // see it.
      EXPECT_EQ(untyped->type, c.type);
      EXPECT_EQ(untyped->message, "msg");
      EXPECT_EQ(untyped->status, 404);
      // Exactly one warning is expected, and the size is asserted first because seen[0] is read
      // next.
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].level, log::Level::Warn);
      EXPECT_EQ(seen[0].target, "korvane::api::error");
      // The warning is a fixed prefix followed by the failure text of read_api_error_kind.
      EXPECT_EQ(seen[0].message, c.warning);
    }
  }
  // The status is carried as received, and an absent message stays absent.
  CatalogCallError ok = error::from_raw_api_error(200, body(docs, "UNAUTHORIZED", std::nullopt, std::nullopt));
  // std::get throws if the error came out untyped, which ends the test as a failure.
  const auto& api = std::get<CatalogCallError::Api>(ok.value);
  // Even 200 is passed on unchanged: the error is chosen by the body's type and context, not by
  // the status.
  EXPECT_EQ(api.status, 200);
  EXPECT_FALSE(api.message.has_value());
}

}  // namespace
}  // namespace korvane::api
