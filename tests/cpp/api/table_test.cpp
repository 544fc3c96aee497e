/*
 * Tests the reader of table records, alone and in lists, against exact error texts and field
 * values. Nearly every input starts from one valid object, kTable, which table_json varies by
 * setting or dropping members, so a case shows just the difference that matters. Separate tests
 * cover defaults, timestamps around the epoch and at the limits of the calendar, UUID spellings,
 * and the form in which a table is an array.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "api/wire.h"
#include "wire_test_util.h"

namespace korvane::api {
namespace {

using testing::Docs;
using testing::outcome;

// A valid table object.
const testing::Members kTable = {
    {"id", R"("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b")"},
    {"name", R"("orders")"},
    {"namespace", R"("sales")"},
    {"last_updated_at", "1700000000123"},
    {"fields", R"([{"id":1,"name":"id","required":true,"type":"long"}])"},
    {"metadata_location", R"("s3://b/m.json")"},
};

// Values in set are raw JSON text, so a string needs its own quotes inside the C++ literal, and a
// broken value would spoil the whole document. Called without arguments it gives the valid table.
std::string table_json(const testing::Members& set = {}, const std::vector<std::string>& drop = {}) {
  return testing::object_json(kTable, set, drop);
}

// A member that may be absent need not accept null: records does, while kind, partitions and
// properties refuse it. Integers are held to the width of their field: 4294967296 is one too many
// for u32, and 18446744073709551616 no longer fits 64 bits and is reported as floating point.
// Whole numbers written as 3.0 or 1e3 are refused too. last_updated_ms is a second name for
// last_updated_at, so giving both is a duplicate. A kind may also be a map with one key whose
// value is null.
TEST(TableReader, FieldsDefaultsAndFailures) {
  Docs docs;
  const testing::ObjectCase cases[] = {
      {{}, {}, "ok"},
      {{{"kind", "null"}}, {}, "kind: invalid type: null, expected string or map"},
      {{{"kind", R"("external_table")"}},
       {},
       "kind: unknown variant `external_table`, expected `TABLE` or `EXTERNAL_TABLE`"},
      {{{"kind", R"("TABLE ")"}}, {}, "kind: unknown variant `TABLE `, expected `TABLE` or `EXTERNAL_TABLE`"},
      {{{"kind", R"({"EXTERNAL_TABLE":null})"}}, {}, "ok"},
      {{{"kind", R"({"TABLE":null,"EXTERNAL_TABLE":null})"}},
       {},
       "kind: invalid value: map, expected map with a single key"},
      {{{"kind", R"({})"}}, {}, "kind: invalid value: map, expected map with a single key"},
      {{{"kind", R"({"TABLE":1})"}}, {}, "kind.TABLE: invalid type: integer `1`, expected unit variant"},
      {{{"kind", R"({"TAB":null})"}}, {}, "kind: unknown variant `TAB`, expected `TABLE` or `EXTERNAL_TABLE`"},
      {{{"kind", "7"}}, {}, "kind: invalid type: integer `7`, expected string or map"},
      {{{"partitions", "null"}}, {}, "partitions: invalid type: null, expected a sequence"},
      {{{"properties", "null"}}, {}, "properties: invalid type: null, expected a map"},
      {{{"properties", R"({"a":"1","b":2})"}}, {}, "properties.b: invalid type: integer `2`, expected a string"},
      {{{"properties", R"({"b":2,"b":"2"})"}}, {}, "ok"},
      {{{"records", "null"}}, {}, "ok"},
      {{{"records", "-1"}}, {}, "records: invalid value: integer `-1`, expected u64"},
      {{{"records", "18446744073709551615"}}, {}, "ok"},
      {{{"records", "18446744073709551616"}},
       {},
       "records: invalid type: floating point `18446744073709552000.0`, expected u64"},
      {{{"size", "\"3\""}}, {}, "size: invalid type: string \"3\", expected u64"},
      {{{"snapshots", "4294967296"}}, {}, "snapshots: invalid value: integer `4294967296`, expected u32"},
      {{{"snapshots", "3.0"}}, {}, "snapshots: invalid type: floating point `3.0`, expected u32"},
      {{{"current_schema_id", "2147483648"}},
       {},
       "current_schema_id: invalid value: integer `2147483648`, expected i32"},
      {{{"current_schema_id", "-2147483649"}},
       {},
       "current_schema_id: invalid value: integer `-2147483649`, expected i32"},
      {{{"current_schema_id", "-2147483648"}}, {}, "ok"},
      {{{"current_snapshot_id", "9223372036854775808"}},
       {},
       "current_snapshot_id: invalid value: integer `9223372036854775808`, expected i64"},
      {{{"current_snapshot_id", "1e3"}},
       {},
       "current_snapshot_id: invalid type: floating point `1000.0`, expected i64"},
      {{{"last_updated_at", R"("2024-01-01T00:00:00Z")"}},
       {},
       "last_updated_at: invalid type: string \"2024-01-01T00:00:00Z\", expected i64"},
      {{{"last_updated_at", "1.5"}}, {}, "last_updated_at: invalid type: floating point `1.5`, expected i64"},
      {{{"last_updated_at", "9223372036854775807"}}, {}, "last_updated_at: invalid timestamp"},
      {{{"last_updated_ms", "5"}}, {"last_updated_at"}, "ok"},
      {{{"last_updated_ms", "true"}},
       {"last_updated_at"},
       "last_updated_ms: invalid type: boolean `true`, expected i64"},
      {{{"last_updated_ms", "5"}}, {}, "duplicate field `last_updated_at`"},
      {{{"id", "5"}}, {"name"}, "id: invalid type: integer `5`, expected a formatted UUID string"},
      {{}, {"name", "fields"}, "missing field `name`"},
      {{}, {"metadata_location"}, "missing field `metadata_location`"},
      {{}, {"last_updated_at"}, "missing field `last_updated_at`"},
      {{{"unknown", R"([[{"deep":[1,{"x":null}]}]])"}, {"Name", "\"x\""}}, {}, "ok"},
      {{{"fields", R"([{"id":-5,"name":"a","type":"int"}])"}}, {}, "fields[0]: missing field `required`"},
      {{{"fields", R"([{"id":1,"name":"a","required":true,"type":"int"},{"id":2,"name":3,"required":1,"type":"x"}])"}},
       {},
       "fields[1].name: invalid type: integer `3`, expected a string"},
      {{{"fields", R"([[1,"a",false,"int"],[2,"b",true]])"}},
       {},
       "fields[1]: invalid length 3, expected struct TableField with 4 elements"},
      {{{"fields", R"({})"}}, {}, "fields: invalid type: map, expected a sequence"},
      {{{"partitions", R"([{"name":"d"}])"}}, {}, "partitions[0]: missing field `transform`"},
      {{{"partitions", R"([["d","day","x"]])"}},
       {},
       "partitions[0]: invalid length 3, expected fewer elements in array"},
  };
  // The document is built first so that a failing case can print the exact text that was read.
  for (const auto& c : cases) {
    std::string text = table_json(c.set, c.drop);
    EXPECT_EQ(outcome(read_table(docs(text))), c.expected) << text;
  }
}

// The first table omits the optional members and shows what stands in for them: no value for the
// counts, an ordinary table as kind, and empty lists and maps. The second sets them, including a
// negative snapshot id, which is accepted.
TEST(TableReader, ReadsEveryFieldAndDefaults) {
  Docs docs;
  auto t = read_table(docs(table_json()));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->name, "orders");
  EXPECT_EQ(t->namespace_, "sales");
  EXPECT_EQ(t->kind, TableKind::Table);
  EXPECT_FALSE(t->records.has_value());
  EXPECT_FALSE(t->size.has_value());
  EXPECT_TRUE(t->partitions.empty());
  EXPECT_TRUE(t->properties.empty());
  // 1700000000123 milliseconds split into 1700000000 seconds and 123 milliseconds, held as
  // 123000000 nanoseconds.
  EXPECT_EQ(t->last_updated_at, (UtcDateTime{1700000000, 123000000}));
  EXPECT_EQ(t->fields, (std::vector<TableField>{{1, "id", true, "long"}}));
  // The first and last bytes fix the order: the text begins with 01 and ends with 5b.
  EXPECT_EQ(t->id.bytes[0], 0x01);
  EXPECT_EQ(t->id.bytes[15], 0x5b);

  auto full = read_table(docs(table_json({{"kind", R"("EXTERNAL_TABLE")"},
                                          {"records", "10"},
                                          {"size", "2048"},
                                          {"snapshots", "3"},
                                          {"partitions", R"([{"name":"day","transform":"day"}])"},
                                          {"current_snapshot_id", "-7"},
                                          {"current_schema_id", "2"},
                                          {"properties", R"({"b":"2","a":"1"})"}})));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->kind, TableKind::ExternalTable);
  EXPECT_EQ(full->records, 10u);
  EXPECT_EQ(full->size, 2048u);
  EXPECT_EQ(full->snapshots, 3u);
  EXPECT_EQ(full->partitions, (std::vector<PartitionField>{{"day", "day"}}));
  EXPECT_EQ(full->current_snapshot_id, -7);
  EXPECT_EQ(full->current_schema_id, 2);
  EXPECT_EQ(full->properties, (PropertyMap{{"a", "1"}, {"b", "2"}}));
}

// The nanosecond part stays non-negative, so times before the epoch round the seconds down. For -1
// that gives second -1 plus 999 milliseconds, and -86400001 becomes -86401 seconds plus 999
// milliseconds; plain division towards zero would give other pairs.
TEST(TableReader, UpdateTimesBeforeAndAfterTheEpoch) {
  Docs docs;
  struct Case {
    std::string millis;
    UtcDateTime expected;
  } cases[] = {
      {"0", {0, 0}},
      {"-1", {-1, 999000000}},
      {"1500", {1, 500000000}},
      {"-86400001", {-86401, 999000000}},
  };
  for (const auto& c : cases) {
    auto t = read_table(docs(table_json({{"last_updated_at", c.millis}})));
    ASSERT_TRUE(t.ok()) << c.millis;
    EXPECT_EQ(t->last_updated_at, c.expected) << c.millis;
  }
  // The last representable day (year 262142) reads, the next one does not.
  EXPECT_EQ(outcome(read_table(docs(table_json({{"last_updated_at", "8210266876799999"}})))), "ok");
  // 8210266876800000 is an exact multiple of 86400000, the milliseconds in a day, so it is the
  // midnight right after the last accepted day.
  EXPECT_EQ(outcome(read_table(docs(table_json({{"last_updated_at", "8210266876800000"}})))),
            "last_updated_at: invalid timestamp");
  // The lower limit is itself a midnight and still reads; one millisecond earlier does not.
  EXPECT_EQ(outcome(read_table(docs(table_json({{"last_updated_at", "-8334601228800000"}})))), "ok");
  EXPECT_EQ(outcome(read_table(docs(table_json({{"last_updated_at", "-8334601228800001"}})))),
            "last_updated_at: invalid timestamp");
}

// Hyphenated, upper-case, braced, URN and bare hex spellings must yield the same id. The prefix
// urn:uuid: is matched in lower case only, so with URN: the text is read as plain digits and fails
// at its first letter. Character positions in the messages count from 1, the g being the 36th of
// 36, while groups count from 0.
TEST(TableReader, UuidLayouts) {
  Docs docs;
  const std::string same[] = {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                              "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                              "67e5504410b1426f9247bb680e5fe0c8"};
  // Holds the id from the first spelling, against which the later ones are compared; this proves
  // that they agree, not which bytes they hold.
  std::optional<Uuid> first;
  for (const auto& s : same) {
    auto t = read_table(docs(table_json({{"id", '"' + s + '"'}})));
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(t.ok()) << s << ": " << t.error().text();
    if (!first) first = t->id;
    EXPECT_EQ(t->id, *first) << s;
  }
  struct Case {
    std::string text, expected;
  } bad[] = {
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", "id: UUID parsing failed: invalid character: found `g` at 36"},
      {"67e5504410b1426f9247bb680e5fe0c",
       "id: UUID parsing failed: invalid length: expected length 32 for simple format, found 31"},
      {"67e55044-10b1-426f-9247", "id: UUID parsing failed: invalid group count: expected 5, found 4"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8",
       "id: UUID parsing failed: invalid group length in group 0: expected 8, found 7"},
      {"URN:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "id: UUID parsing failed: invalid character: found `U` at 1"},
      {"", "id: UUID parsing failed: invalid length: expected length 32 for simple format, found 0"},
  };
  for (const auto& c : bad)
    EXPECT_EQ(outcome(read_table(docs(table_json({{"id", '"' + c.text + '"'}})))), c.expected) << c.text;
}

// The array form has 14 slots, and head fills 13 of them. The last slot may be left out, which is
// why head alone reads as "ok", but an array of 12 is refused even though the slot it lacks could
// have been null. A wrong type is reported as soon as its slot is reached, so the three-element
// array fails on [2] and not on its length.
TEST(TableReader, ArrayFormAndPages) {
  Docs docs;
  const std::string head =
      R"("67e55044-10b1-426f-9247-bb680e5fe0c8","t","ns","TABLE",null,null,5,[],null,[],"loc",null,null)";
  struct Case {
    std::string input, expected;
  } cases[] = {
      {"[" + head + ",{}]", "ok"},
      {"[" + head + "]", "ok"},
      {R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","t","ns","TABLE",null,null,5,[],null,[],"loc",null])",
       "invalid length 12, expected struct Table with 14 elements"},
      {"[" + head + ",{},1]", "invalid length 15, expected fewer elements in array"},
      {R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","t",3])", "[2]: invalid type: integer `3`, expected a string"},
      {R"("t")", "invalid type: string \"t\", expected struct Table"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_table(docs(c.input))), c.expected) << c.input;

  EXPECT_EQ(outcome(read_table_list(docs("[]"))), "ok");
  EXPECT_EQ(outcome(read_table_list(docs("{}"))), "invalid type: map, expected a sequence");
  // Two good tables come before the bad one, so the path must name index 2.
  std::string page = "[" + table_json() + "," + table_json() + "," + table_json({{"kind", "1"}}) + "]";
  EXPECT_EQ(outcome(read_table_list(docs(page))), "[2].kind: invalid type: integer `1`, expected string or map");
  // The faulty type sits in the second column of the second table, so the path has to carry both
  // indices: [1].fields[1].type.
  std::string column =
      "[" + table_json() + "," +
      table_json(
          {{"fields",
            R"([{"id":1,"name":"a","required":true,"type":"x"},{"id":2,"name":"b","required":true,"type":7}])"}}) +
      "]";
  EXPECT_EQ(outcome(read_table_list(docs(column))), "[1].fields[1].type: invalid type: integer `7`, expected a string");
}

}  // namespace
}  // namespace korvane::api
