/*
 * Checks three pieces of the table catalog API: the JSON body written to register a table, the
 * reader of a load-table response, and the consistency check on the metadata that response
 * carries. The larger tests are tables of input and expected text, in which success is folded into
 * "ok" so that accepted and refused inputs share one comparison. One accepted metadata document
 * per format version serves as the baseline, and many cases embed it or alter it in a single
 * place.
 */
#include "api/iceberg.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::api::iceberg {
namespace {

// Accepted as it stands: a current-snapshot-id of -1 counts as no current snapshot, so the empty
// snapshot list is no conflict. The consistency test edits this text by exact substring, so a
// change of spacing or ids here must be carried over there.
const std::string kMetadataV2 =
    R"({"format-version":2,"table-uuid":"9c12d441-03fe-4693-9a96-a0705ddf69c1","location":"s3://b/t",)"
    R"("last-sequence-number":0,"last-updated-ms":1602638573590,"last-column-id":1,"current-schema-id":0,)"
    R"("schemas":[{"type":"struct","schema-id":0,"fields":[{"id":1,"name":"x","required":true,"type":"long"}]}],)"
    R"("default-spec-id":0,"partition-specs":[{"spec-id":0,"fields":[]}],"last-partition-id":999,)"
    R"("default-sort-order-id":0,"sort-orders":[{"order-id":0,"fields":[]}],"properties":{},)"
    R"("current-snapshot-id":-1,"snapshots":[]})";

// Passes without a table-uuid and with a single schema instead of a list, whereas a version 2
// document lacking table-uuid is refused.
const std::string kMetadataV1 =
    R"({"format-version":1,"location":"s3://b/t","last-updated-ms":1,"last-column-id":1,)"
    R"("schema":{"type":"struct","fields":[{"id":1,"name":"x","required":true,"type":"long"}]},"partition-spec":[]})";

TEST(RegisterTableBody, CompactKeysInOrder) {
  struct Case {
    RegisterTableBody body;
    std::string expected;
  } cases[] = {
      {{"orders", "s3://b/m.json", false},
       R"({"name":"orders","metadata-location":"s3://b/m.json","overwrite":false})"},
      {{"orders", "s3://b/m.json", true}, R"({"name":"orders","metadata-location":"s3://b/m.json","overwrite":true})"},
      {{"o", "l", std::nullopt}, R"({"name":"o","metadata-location":"l","overwrite":null})"},
      {{"a\"b\\c\td", "x\ny", false}, R"({"name":"a\"b\\c\td","metadata-location":"x\ny","overwrite":false})"},
      {{"t\xc3\xa4", "\x01", false}, "{\"name\":\"t\xc3\xa4\",\"metadata-location\":\"\\u0001\",\"overwrite\":false}"},
  };
  for (const auto& c : cases) {
    std::string buffer;
    buffer.reserve(128);
    write_register_table_body(c.body, buffer);
    EXPECT_EQ(buffer, c.expected);
  }
}

std::string load_outcome(const std::string& body) {
  auto r = read_load_table_result(body);
  return r.ok() ? "ok" : r.error().display();
}

// Unknown keys such as etag are skipped, yet their JSON must still parse. A repeated known key is
// refused; null is accepted for metadata-location and storage-credentials but not for config; and
// metadata is the one field that an object must have. An array can stand for the object if it has
// exactly four elements. Columns count from 1: in the config null case ten characters precede the
// value, so its last letter is column 14.
TEST(LoadTableResultReader, StreamingRules) {
  const std::string m = kMetadataV2;
  // Broken JSON inside metadata is a plain syntax error, while well-formed metadata that fails the
  // check gets the "invalid table metadata" prefix. For format version 4 the position is the end
  // of the inner object: 12 characters before it plus its own 20 give column 32.
  struct Case {
    std::string body, expected;
  } cases[] = {
      {R"({"metadata":)" + m + "}", "ok"},
      {R"({"metadata":)" + kMetadataV1 + "}", "ok"},
      {R"({"metadata-location":null,"metadata":)" + m + "}", "ok"},
      {R"({"config":null,"metadata":)" + m + "}", "invalid type: null, expected a map at line 1 column 14"},
      {R"({"config":{"a":1},"metadata":)" + m + "}",
       "invalid type: integer `1`, expected a string at line 1 column 16"},
      {"{}", "missing field `metadata` at line 1 column 2"},
      {"{\n\"etag\": [1, {\"x\": null}]\n}", "missing field `metadata` at line 3 column 1"},
      {R"({"etag":"x","metadata":)" + m + "}", "ok"},
      {R"({"etag":[1,}],"metadata":)" + m + "}", "expected value at line 1 column 12"},
      {R"({"config":{},"config":{},"metadata":)" + m + "}", "duplicate field `config` at line 1 column 22"},
      {R"({"metadata":)" + m + ",\"metadata\":" + m + "}", "duplicate field `metadata`"},
      {R"({"metadata":null})", "invalid table metadata: expected an object, found null at line 1 column 16"},
      {R"({"metadata":{"format-version":4}})",
       "invalid table metadata: unsupported format version 4 at line 1 column 32"},
      {R"({"metadata":{"format-version":2,"location":"x"}})", "invalid table metadata: missing field `table-uuid`"},
      {R"({"metadata":{"format-version":}})", "expected value at line 1 column 31"},
      {"{\"metadata\":\n {\"a\":\"\\q\"}}", "invalid escape at line 2 column 9"},
      {R"({"metadata":)" + m + R"(,"storage-credentials":null})", "ok"},
      {R"({"metadata":)" + m + R"(,"storage-credentials":[{"prefix":"s3://","config":{"k":"v"}},["s3://b",{}]]})",
       "ok"},
      {R"({"metadata":)" + m + R"(,"storage-credentials":[{"prefix":"s3://"}]})", "missing field `config`"},
      {R"({"metadata":)" + m + R"(,"storage-credentials":[{"config":{}}]})", "missing field `prefix`"},
      {R"({"metadata":)" + m + R"(,"storage-credentials":[{"prefix":"p","config":{"k":5}}]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"metadata":)" + m + R"(,"storage-credentials":[["p"]]})",
       "invalid length 1, expected struct StorageCredential with 2 elements"},
      {R"({"metadata":)" + m + R"(,"storage-credentials":{}})", "invalid type: map, expected a sequence"},
      {R"({"metadata":)" + m + R"(,"storage-credentials":[7]})",
       "invalid type: integer `7`, expected struct StorageCredential"},
      {"[null," + m + ",{},null]", "ok"},
      {"[null," + m + ",{}]", "invalid length 3, expected struct LoadTableResult with 4 elements"},
      {"[null," + m + "]", "invalid length 3, expected struct LoadTableResult with 4 elements"},
      {"[null]", "invalid length 1, expected struct LoadTableResult with 4 elements at line 1 column 6"},
      {"[]", "invalid length 0, expected struct LoadTableResult with 4 elements at line 1 column 2"},
      {"[null," + m + ",{},null,1]", "trailing characters"},
      {"\"x\"", "invalid type: string \"x\", expected struct LoadTableResult at line 1 column 3"},
      {R"({"metadata":)" + m + "} x", "trailing characters"},
      {R"({"metadata":)" + m + "}\n \t", "ok"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"metadata":)" + m, "EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    // If a message has no position, find returns npos and substr keeps the whole text.
    std::string got = load_outcome(c.body);
    // Long bodies: the position is checked only where the case spells it out.
    if (c.expected.find(" at line ") == std::string::npos && got != "ok") got = got.substr(0, got.find(" at line "));
    EXPECT_EQ(got, c.expected) << c.body;
  }
}

// Inside the config map a repeated key is no error and the later entry wins, unlike a repeated
// field of the response itself.
TEST(LoadTableResultReader, KeepsWhatItRead) {
  auto r = read_load_table_result(R"({"metadata-location":"s3://m.json","metadata":)" + kMetadataV2 +
                                  R"(,"config":{"a":"1","a":"2"},"storage-credentials":[{"prefix":"p","config":{}}]})");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->metadata_location, "s3://m.json");
  EXPECT_EQ(r->config, (ConfigMap{{"a", "2"}}));
  ASSERT_TRUE(r->storage_credentials.has_value());
  EXPECT_EQ(r->storage_credentials->at(0).prefix, "p");
  // The metadata comes back as the very text that was sent; writing it out again with sorted keys
  // would fail here.
  EXPECT_EQ(r->metadata, kMetadataV2);
}

// The enclosing object counts as one level, so 126 brackets reach depth 127 and pass, while 127
// brackets reach 128 and fail. The brackets sit under the unknown key x, so skipped values count
// towards the limit too.
TEST(LoadTableResultReader, NestingLimitHolds) {
  std::string deep = "{\"metadata\":" + kMetadataV2 + ",\"x\":" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(load_outcome(deep), "ok");
  std::string deeper = "{\"metadata\":" + kMetadataV2 + ",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_NE(load_outcome(deeper).find("recursion limit exceeded"), std::string::npos);
}

// A bad format-version is reported ahead of other missing fields. The message shows the parsed
// value, not the typed text: 1e-5 becomes 1e-05, object keys come out sorted, and an integer too
// large for 64 bits turns into a floating-point number. A 2.0 is not taken for 2.
TEST(TableMetadataCheck, RefusesInconsistentMetadata) {
  struct Case {
    std::string metadata, expected;
  } cases[] = {
      {kMetadataV2, "ok"},
      {kMetadataV1, "ok"},
      {"[]", "invalid table metadata: expected an object, found array"},
      {R"({"location":"x"})", "invalid table metadata: missing field `format-version`"},
      {R"({"format-version":"2"})", "invalid table metadata: unsupported format version \"2\""},
      {R"({"format-version":"x\ty"})", "invalid table metadata: unsupported format version \"x\\ty\""},
      {R"({"format-version":2.0})", "invalid table metadata: unsupported format version 2.0"},
      {R"({"format-version":2.5})", "invalid table metadata: unsupported format version 2.5"},
      {R"({"format-version":0.001})", "invalid table metadata: unsupported format version 0.001"},
      {R"({"format-version":1e-5})", "invalid table metadata: unsupported format version 1e-05"},
      {R"({"format-version":1e100})", "invalid table metadata: unsupported format version 1e+100"},
      {R"({"format-version":123456789012345678901})",
       "invalid table metadata: unsupported format version 1.2345678901234568e+20"},
      {R"({"format-version":-1})", "invalid table metadata: unsupported format version -1"},
      {R"({"format-version":{"b":1,"a":[true,null],"b":2}})",
       "invalid table metadata: unsupported format version {\"a\":[true,null],\"b\":2}"},
      // Of repeated members the last one counts.
      {R"({"format-version":7,"format-version":2,"location":"x"})",
       "invalid table metadata: missing field `table-uuid`"},
      {R"({"format-version":1)", "invalid table metadata: not a JSON document"},
      {R"({"format-version":1} {})", "invalid table metadata: not a JSON document"},
      {R"({"format-version":1,"last-updated-ms":1,"last-column-id":1,"partition-spec":[]})",
       "invalid table metadata: missing field `location`"},
  };
  for (const auto& c : cases) {
    auto why = check_table_metadata(c.metadata);
    EXPECT_EQ(why.value_or("ok"), c.expected) << c.metadata;
  }
  // Swaps the first occurrence of one text in the version 2 document and checks the result, so
  // each call departs from an accepted document in one place. The searched text must occur,
  // because replace throws std::out_of_range when given npos.
  auto with = [](std::string from, std::string to) {
    std::string m = kMetadataV2;
    m.replace(m.find(from), from.size(), to);
    return check_table_metadata(m).value_or("ok");
  };
  EXPECT_EQ(with(R"("current-schema-id":0)", R"("current-schema-id":3)"),
            "invalid table metadata: current schema 3 is not among the schemas");
  // The baseline's -1 passes with an empty snapshot list, but 5 is looked up there and not found.
  EXPECT_EQ(with(R"("current-snapshot-id":-1)", R"("current-snapshot-id":5)"),
            "invalid table metadata: current snapshot 5 is not among the snapshots");
  EXPECT_EQ(with(R"("default-spec-id":0)", R"("default-spec-id":1)"),
            "invalid table metadata: default partition spec 1 is not among the specs");
  EXPECT_EQ(with(R"("table-uuid":"9c12d441-03fe-4693-9a96-a0705ddf69c1")", R"("table-uuid":"nope")"),
            "invalid table metadata: `table-uuid` is not a UUID");
  // A member of the wrong type is reported like an absent one: the number 1 is no boolean.
  EXPECT_EQ(with(R"("required":true)", R"("required":1)"), "invalid table metadata: a schema field lacks `required`");
}

}  // namespace
}  // namespace korvane::api::iceberg
