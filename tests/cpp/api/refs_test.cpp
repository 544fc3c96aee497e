/*
 * Feeds JSON texts to the readers for catalog references, branches, tags and namespaces and
 * compares the outcome with an exact string. Each test keeps one Docs object, which turns a text
 * into the document a reader takes, and reuses it for its cases. The records can come as objects
 * or as arrays in field order, and the cases pin down how the error messages differ between the
 * two forms.
 */
#include <gtest/gtest.h>

#include "api/wire.h"
#include "wire_test_util.h"

namespace korvane::api {
namespace {

using testing::Docs;
using testing::outcome;

// Packs a reference into one string, such as 0:main@abc, so that type, name and hash are checked
// together. The leading number is the enum value, so reordering the enumerators would change the
// expected texts.
std::string ref_outcome(Docs& docs, const std::string& text) {
  auto r = read_catalog_ref(docs(text));
  if (!r.ok()) return r.error().text();
  return std::to_string(static_cast<int>(r->type)) + ":" + r->name + "@" + r->hash;
}

// The tag is found wherever it stands in the object and is judged before the fields, so a bogus
// type hides a bad name. Errors in the tag carry a path, errors in the fields do not. If both
// fields have the wrong type, hash is reported; if both are missing, name is. In the array form
// the tag is not counted: ["BRANCH","main"] has length 1. A detached reference takes only a hash,
// and a name given in an object is ignored even if it is a number.
TEST(CatalogRefReader, TagFirstThenFields) {
  Docs docs;
  struct Case {
    std::string input, expected;
  } cases[] = {
      {R"({"type":"BRANCH","name":"main","hash":"abc"})", "0:main@abc"},
      {R"({"name":"main","hash":"abc","type":"BRANCH"})", "0:main@abc"},
      {R"({"type":"TAG","name":"","hash":""})", "1:@"},
      {R"({"type":"DETACHED","hash":"abc","name":"main"})", "2:@abc"},
      {R"({"type":"DETACHED","hash":"abc","name":5})", "2:@abc"},
      {R"({"type":"TAG","name":"stable"})", "missing field `hash`"},
      {R"({"type":"TAG"})", "missing field `name`"},
      {R"({"type":"branch","name":"main","hash":"abc"})",
       "type: unknown variant `branch`, expected one of `BRANCH`, `TAG`, `DETACHED`"},
      {R"({"type":"bogus","name":1})", "type: unknown variant `bogus`, expected one of `BRANCH`, `TAG`, `DETACHED`"},
      {R"({"name":"main","hash":"abc"})", "missing field `type`"},
      {R"({"type":1,"name":"stable","hash":"abc"})", "type: invalid type: integer `1`, expected variant identifier"},
      {R"({"type":"BRANCH","name":5,"hash":"abc"})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"BRANCH","name":5,"hash":6})", "invalid type: integer `6`, expected a string"},
      {R"({"type":"BRANCH","name":null,"hash":"h"})", "invalid type: null, expected a string"},
      {R"({"type":"BRANCH","type":"TAG","name":"a","hash":"h"})", "1:a@h"},
      {R"(["BRANCH","main","abc"])", "0:main@abc"},
      {R"(["DETACHED","abc"])", "2:@abc"},
      {"[]", "missing field `type`"},
      {R"([7])", "[0]: invalid type: integer `7`, expected variant identifier"},
      {R"(["BRANCH","main"])", "invalid length 1, expected struct variant CatalogRef::Branch with 2 elements"},
      {R"(["TAG"])", "invalid length 0, expected struct variant CatalogRef::Tag with 2 elements"},
      {R"(["DETACHED"])", "invalid length 0, expected struct variant CatalogRef::Detached with 1 element"},
      {R"(["BRANCH","a","b","c"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["DETACHED","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["TAG",1,"b"])", "invalid type: integer `1`, expected a string"},
      {R"("main")", "invalid type: string \"main\", expected internally tagged enum CatalogRef"},
      {"null", "invalid type: null, expected internally tagged enum CatalogRef"},
  };
  for (const auto& c : cases) EXPECT_EQ(ref_outcome(docs, c.input), c.expected) << c.input;
}

// Unlike the tagged reference, these readers put the path in front of a field error, as in "hash:"
// or "[1]:". Keys are case-sensitive, so "Name" is skipped as unknown and name is then missing. An
// extra type member is ignored.
TEST(BranchAndTagReaders, RecordsAndLists) {
  Docs docs;
  struct Case {
    std::string input, expected;
  } cases[] = {
      {R"({"name":"main","hash":"abc"})", "ok"},
      {R"({"name":"main","hash":"abc","type":"TAG"})", "ok"},
      {R"({"name":1,"hash":2})", "hash: invalid type: integer `2`, expected a string"},
      {R"({"hash":"abc"})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `hash`"},
      {R"({})", "missing field `name`"},
      {R"({"Name":"a","hash":"h"})", "missing field `name`"},
      {R"(["main","abc"])", "ok"},
      {R"(["main"])", "invalid length 1, expected struct Branch with 2 elements"},
      {R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
      {R"(["a",5])", "[1]: invalid type: integer `5`, expected a string"},
      {R"("main")", "invalid type: string \"main\", expected struct Branch"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_branch(docs(c.input))), c.expected) << c.input;

  // Of two name members the later one counts, without an error.
  auto b = read_branch(docs(R"({"name":"main","hash":"abc","name":"dev"})"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*b, (Branch{"dev", "abc"}));
  EXPECT_EQ(outcome(read_tag(docs(R"(["v1"])"))), "invalid length 1, expected struct Tag with 2 elements");
  EXPECT_EQ(outcome(read_tag(docs("3"))), "invalid type: integer `3`, expected struct Tag");

  // Paths start with the index of the element, counted from 0, and go on with the field inside it,
  // as in [1].hash.
  struct ListCase {
    std::string input, expected;
  } lists[] = {
      {"[]", "ok"},
      {"null", "invalid type: null, expected a sequence"},
      {"{}", "invalid type: map, expected a sequence"},
      {R"([{"name":"a","hash":"1"},{"name":"b","hash":"2"},{"hash":"3"}])", "[2]: missing field `name`"},
      {R"([{"name":"a","hash":"1"},{"name":"b","hash":[]}])", "[1].hash: invalid type: sequence, expected a string"},
  };
  for (const auto& c : lists) EXPECT_EQ(outcome(read_branch_list(docs(c.input))), c.expected) << c.input;
  // Object and array forms may be mixed within one list.
  auto page = read_tag_list(docs(R"([{"name":"a","hash":"1"},["b","2"]])"));
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(*page, (std::vector<Tag>{{"a", "1"}, {"b", "2"}}));
}

// With a single field, the array form must hold exactly one element: an empty array and one of two
// elements are refused with different messages.
TEST(NamespaceReader, RecordsAndLists) {
  Docs docs;
  struct Case {
    std::string input, expected;
  } cases[] = {
      {R"({"name":"sales","extra":{"x":[1,2]}})", "ok"},
      {R"(["sales"])", "ok"},
      {R"(["sales","x"])", "invalid length 2, expected fewer elements in array"},
      {"[]", "invalid length 0, expected struct Namespace with 1 element"},
      {R"({"name":null})", "name: invalid type: null, expected a string"},
      {R"({})", "missing field `name`"},
      {"true", "invalid type: boolean `true`, expected struct Namespace"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_namespace(docs(c.input))), c.expected) << c.input;
  // The result is dereferenced without a check, as the same text has already been expected to read
  // as "ok" in the table above.
  EXPECT_EQ(read_namespace(docs(R"(["sales"])"))->name, "sales");
  EXPECT_EQ(read_namespace_list(docs("[]"))->size(), 0u);
  EXPECT_EQ(outcome(read_namespace_list(docs(R"([{"name":"a"},{"name":2}])"))),
            "[1].name: invalid type: integer `2`, expected a string");
}

}  // namespace
}  // namespace korvane::api
