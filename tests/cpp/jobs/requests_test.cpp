/*
 * Pins the exact protobuf bytes of the job requests and the texts that refuse a bad on/off option.
 * Each wire test puts a request around the same small common part, encodes it and compares it with
 * literal hex, so a changed field number, order or omission rule shows up. The expected strings in
 * the tables begin after the common part, which is put in front at the comparison. A tag byte is
 * the field number times 8 plus the wire type, so 1A is field 3 holding a length-delimited value.
 */
#include "jobs/requests.h"

#include <gtest/gtest.h>

#include "grpc/hex.h"
#include "grpc/protobuf.h"

namespace korvane::jobs {
namespace {

using korvane::testing::hex;
using korvane::testing::to_hex;

// A JobRequestCommon of two bytes on the wire: field 5 (priority) = 3.
hw::JobRequestCommon common() {
  hw::JobRequestCommon c;
  c.priority = 3;
  return c;
}
// 0A 02 opens field 1 as a message of two bytes. The trailing space keeps the next byte apart when
// strings are joined.
constexpr const char* kCommon = "0A 02 28 03 ";

project::ProjectFile project_named(std::optional<std::string> name) {
  project::ProjectFile file;
  // Upper case without hyphens here, lower case with hyphens in kProjectId: the request carries
  // the canonical form, not the text that was parsed.
  file.project.id = *project::Uuid::parse("0B5F7CBD8C494B36A0F03E6B1D3C5A11");
  file.project.name = std::move(name);
  return file;
}
// Field 10: the 36-character lower-case UUID.
constexpr const char* kProjectId =
    "52 24 30 62 35 66 37 63 62 64 2D 38 63 34 39 2D 34 62 33 36 2D 61 30 66 30 2D 33 65 36 62 31 64 33 63 35 61 31 31";

TEST(CodeSnapshotRunRequest, FieldsOnTheWire) {
  struct Case {
    const char* what;
    RunOptions options;
    std::string archive;
    std::optional<std::string> name;
    std::string expected;  // after the common part
  };
  // Present and empty differ: an empty ref gives 1A 00, an absent one gives no bytes. The boolean
  // has three states on the wire: 28 01 for true, 28 02 for false and nothing when unset.
  const Case cases[] = {
      {"nothing optional", {}, "", std::nullopt, kProjectId},
      {"empty ref and namespace are sent, dry_run false is 2",
       {std::string(), std::string(), false, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       "",
       std::nullopt,
       std::string("1A 00 22 00 28 02 ") + kProjectId},
      {"every option, archive and name",
       {std::string("main"), std::string("ns"), true, std::string("on"), std::string("off"), std::string("on"),
        std::string("head")},
       "PK",
       std::string("p"),
       std::string("12 02 50 4B 1A 04 6D 61 69 6E 22 02 6E 73 28 01 32 02 6F 6E 3A 03 6F 66 66 42 02 6F 6E "
                   "4A 04 68 65 61 64 ") +
           kProjectId + " 6A 01 70"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto request = code_snapshot_run_request(common(), c.archive, project_named(c.name), c.options, {});
    EXPECT_EQ(to_hex(grpc::encode(request)), to_hex(hex(kCommon + c.expected)));
  }
}

TEST(CodeSnapshotRunRequest, ParametersFollowInOrder) {
  // Listed as b before a to show that the vector's order is kept, not sorted. The second entry has
  // 0B = 11 bytes: 3 for the name, 2 for the tag and length of field 6, and 6 for the secret's two
  // strings.
  std::vector<hw::Parameter> parameters = {{"b", hw::IntParameterValue{7}}, {"a", hw::SecretParameterValue{"c", "k"}}};
  auto request = code_snapshot_run_request(common(), "", project_named(std::nullopt), {}, parameters);
  EXPECT_EQ(to_hex(grpc::encode(request)), to_hex(hex(std::string(kCommon) + kProjectId +
                                                      " 5A 07 0A 01 62 12 02 08 07"
                                                      " 5A 0B 0A 01 61 32 06 0A 01 63 12 01 6B")));
}

TEST(OnOffOptions, OnlyOnOffOrNothing) {
  // The result is the error text, so nullopt means accepted. An absent option passes, an empty one
  // does not, and case matters.
  EXPECT_EQ(parse_on_off_option("cache", std::nullopt), std::nullopt);
  EXPECT_EQ(parse_on_off_option("cache", "on"), std::nullopt);
  EXPECT_EQ(parse_on_off_option("strict", "off"), std::nullopt);
  EXPECT_EQ(parse_on_off_option("cache", "yes"), "cache must be 'on' or 'off'");
  EXPECT_EQ(parse_on_off_option("transaction", "ON"), "transaction must be 'on' or 'off'");
  EXPECT_EQ(parse_on_off_option("strict", ""), "strict must be 'on' or 'off'");
}

TEST(TableJobRequests, FieldsOnTheWire) {
  struct Case {
    const char* what;
    std::string encoded;
    std::string expected;  // after the common part
  };
  // Whether an empty text is sent depends on the field: an empty table name is dropped, while an
  // empty optional goes out with length zero, as in 22 00. The import preview is the exception, an
  // optional that is dropped when empty.
  const Case cases[] = {
      {"plan: empty texts and None are left out", grpc::encode(table_create_plan_request(common(), {})), ""},
      {"plan: empty optionals are sent, replace true",
       grpc::encode(table_create_plan_request(common(), {"t", "s3://b/*.parquet", "", "", "", true})),
       "12 00 1A 01 74 22 00 2A 10 73 33 3A 2F 2F 62 2F 2A 2E 70 61 72 71 75 65 74 30 01 3A 00"},
      {"apply: an empty plan is left out", grpc::encode(table_create_plan_apply_request(common(), "")), ""},
      {"apply: the plan as given", grpc::encode(table_create_plan_apply_request(common(), "a: 1\n")),
       "12 05 61 3A 20 31 0A"},
      {"import: defaults", grpc::encode(table_data_import_request(common(), {})), ""},
      {"import: flags, branch and preview",
       grpc::encode(table_data_import_request(
           common(), {"t", "u", std::string("b"), std::nullopt, true, true, true, std::string("tail")})),
       "12 01 62 1A 01 74 2A 01 75 30 01 38 01 40 01 52 04 74 61 69 6C"},
      {"import: an empty preview is left out",
       grpc::encode(table_data_import_request(
           common(), {"", "", std::nullopt, std::string(""), false, false, false, std::string("")})),
       "22 00"},
      {"external: no patterns is an empty message", grpc::encode(external_table_create_request(common(), {})), "2A 00"},
      {"external: patterns in order, an empty one kept, overwrite",
       grpc::encode(external_table_create_request(common(), {"t", {"b", ""}, std::nullopt, std::string("n"), true})),
       "1A 01 74 22 01 6E 2A 05 0A 01 62 0A 00 30 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(to_hex(c.encoded), to_hex(hex(kCommon + c.expected)));
  }
}

}  // namespace
}  // namespace korvane::jobs
