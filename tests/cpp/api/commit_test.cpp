/*
 * Reads commit pages and RFC 3339 texts and compares the results with exact values or exact
 * failure texts. The commit tests start from one valid object, replace, add or drop members, wrap
 * it as a one-element array and hand it to read_commit_list. The date tests call parse_rfc3339
 * directly, which returns nullptr on success and a message on failure; the same kind of message
 * comes back behind a member path when a commit holds the bad date. The number 1714558830 recurs
 * because it is 2024-05-01T10:20:30Z in Unix seconds.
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

// A valid commit object.
const testing::Members kCommit = {
    {"ref", R"({"type":"BRANCH","name":"main","hash":"c2"})"},
    {"message", R"("subject\n\nbody")"},
    {"authors", R"([{"name":"Ann","email":"ann@example.com"}])"},
    {"authored_date", R"("2024-05-01T10:20:30.123456789Z")"},
    {"committer", R"({"name":"Bob"})"},
    {"committed_date", R"("2024-05-01T12:20:30+02:00")"},
    {"parent_ref", R"({"type":"DETACHED","hash":"c1"})"},
    {"parent_hashes", R"(["c1"])"},
};

// `set` replaces a member of kCommit or adds one it lacks, such as `properties`; `drop` leaves
// members out. With neither, the object is valid.
std::string commit_json(const testing::Members& set = {}, const std::vector<std::string>& drop = {}) {
  return testing::object_json(kCommit, set, drop);
}

// read_commit_list takes a sequence, so a lone commit sits at index 0 and its failures start with
// `[0]`.
std::string page_of(const std::string& commit) { return "[" + commit + "]"; }

TEST(CommitReader, FieldsDefaultsAndFailures) {
  Docs docs;
  // The rows also fix which failure wins. A bad value is reported before an absent member:
  // `authored_date` 5 wins although `ref` and `committer` are dropped. Of two absent members,
  // `ref` is named before `authors`, and `authors` before `committer`. Absent and null differ:
  // `signed_off_by` may be left out but not be null, while `message` may be either. An actor may
  // also be an array, which then needs both elements, hence `["Bob",null]` reads and `["Bob"]`
  // does not.
  const testing::ObjectCase cases[] = {
      {{}, {}, "ok"},
      {{}, {"message"}, "ok"},
      {{{"message", "null"}}, {}, "ok"},
      {{{"message", "5"}}, {}, "[0].message: invalid type: integer `5`, expected a string"},
      {{{"signed_off_by", "null"}}, {}, "[0].signed_off_by: invalid type: null, expected a sequence"},
      {{{"properties", "null"}}, {}, "[0].properties: invalid type: null, expected a map"},
      {{}, {"parent_hashes"}, "[0]: missing field `parent_hashes`"},
      {{{"parent_hashes", "[]"}}, {}, "ok"},
      {{{"parent_hashes", R"(["a",1])"}}, {}, "[0].parent_hashes[1]: invalid type: integer `1`, expected a string"},
      {{}, {"authors", "committer"}, "[0]: missing field `authors`"},
      {{}, {"ref", "authors"}, "[0]: missing field `ref`"},
      {{{"authored_date", "5"}},
       {"ref", "committer"},
       "[0].authored_date: invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {{{"authored_date", R"("2024-05-01T10:20:30")"}}, {}, "[0].authored_date: premature end of input"},
      {{{"authored_date", R"("2024-05-01T10:20:30Zabc")"}}, {}, "[0].authored_date: trailing input"},
      {{{"authored_date", R"("2024-13-01T10:20:30Z")"}}, {}, "[0].authored_date: input is out of range"},
      {{{"authored_date", R"("2024-02-30T10:20:30Z")"}}, {}, "[0].authored_date: input is out of range"},
      {{{"authored_date", R"("2024/05/01T10:20:30Z")"}}, {}, "[0].authored_date: input contains invalid characters"},
      {{{"committed_date", R"("2024-05-01T10:20:30+24:00")"}}, {}, "[0].committed_date: input is out of range"},
      {{{"ref", R"("main")"}},
       {},
       "[0].ref: invalid type: string \"main\", expected internally tagged enum CatalogRef"},
      {{{"ref", R"({"type":"BOGUS","name":"a","hash":"b"})"}},
       {},
       "[0].ref.type: unknown variant `BOGUS`, expected one of `BRANCH`, `TAG`, `DETACHED`"},
      {{{"parent_ref", R"({"type":"BRANCH","name":5,"hash":"abc"})"}},
       {},
       "[0].parent_ref: invalid type: integer `5`, expected a string"},
      {{{"ref", R"({"type":1,"name":"stable","hash":"abc"})"}},
       {},
       "[0].ref.type: invalid type: integer `1`, expected variant identifier"},
      {{{"committer", R"({"email":"x"})"}}, {}, "[0].committer: missing field `name`"},
      {{{"committer", R"(["Bob",null])"}}, {}, "ok"},
      {{{"committer", R"(["Bob"])"}}, {}, "[0].committer: invalid length 1, expected struct Actor with 2 elements"},
      {{{"authors", R"([{"name":"a"},{"email":null}])"}}, {}, "[0].authors[1]: missing field `name`"},
      {{{"authors", R"([{"name":"a","nick":[1]}])"}}, {}, "ok"},
      {{{"authors", "null"}}, {}, "[0].authors: invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    std::string text = page_of(commit_json(c.set, c.drop));
    EXPECT_EQ(outcome(read_commit_list(docs(text))), c.expected) << text;
  }
  // Three valid commits come first, so the failure has to carry the real position: commit 3,
  // author 1.
  std::string four = "[" + commit_json() + "," + commit_json() + "," + commit_json() + "," +
                     commit_json({{"authors", R"([{"name":"a"},{"email":"e"}])"}}) + "]";
  EXPECT_EQ(outcome(read_commit_list(docs(four))), "[3].authors[1]: missing field `name`");
  // A failure of the outermost value has no path in front of it.
  EXPECT_EQ(outcome(read_commit_list(docs("{}"))), "invalid type: map, expected a sequence");
  EXPECT_EQ(outcome(read_commit_list(docs("[5]"))), "[0]: invalid type: integer `5`, expected struct Commit");
}

TEST(CommitReader, ReadsEveryField) {
  Docs docs;
  // kCommit has neither `properties` nor `signed_off_by`; they are added here so that their
  // contents can be compared too.
  auto page = read_commit_list(docs(
      page_of(commit_json({{"properties", R"({"k":"v"})"}, {"signed_off_by", R"([{"name":"Cy","email":null}])"}}))));
  ASSERT_TRUE(page.ok()) << page.error().text();
  const Commit& c = page->at(0);
  EXPECT_EQ(c.ref, (CatalogRef{RefType::Branch, "main", "c2"}));
  EXPECT_EQ(c.message, "subject\n\nbody");
  EXPECT_EQ(c.authors, (std::vector<Actor>{{"Ann", "ann@example.com"}}));
  EXPECT_EQ(c.committer, (Actor{"Bob", std::nullopt}));
  EXPECT_EQ(c.authored_date.nanos, 123456789u);
  // 12:20:30 at +02:00 is stored as 10:20:30 UTC.
  EXPECT_EQ(c.committed_date, (UtcDateTime{1714558830, 0}));
  // A detached reference has no `name` in the JSON and reads with an empty one.
  EXPECT_EQ(c.parent_ref, (CatalogRef{RefType::Detached, "", "c1"}));
  EXPECT_EQ(c.parent_hashes, (std::vector<std::string>{"c1"}));
  EXPECT_EQ(c.properties, (PropertyMap{{"k", "v"}}));
  // A null `email` gives nullopt, just as the missing one of the committer does.
  EXPECT_EQ(c.signed_off_by, (std::vector<Actor>{{"Cy", std::nullopt}}));

  // Left out, the two optional members read as empty containers, where a null would be a failure.
  auto bare = read_commit_list(docs(page_of(commit_json())));
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->at(0).properties.empty());
  EXPECT_TRUE(bare->at(0).signed_off_by.empty());
}

// The zone is required: without it the text counts as ended too early. Offsets are subtracted, so
// 08:50:30-01:30 becomes 10:20:30 UTC.
TEST(DateTimeText, LenientRfc3339) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: reads as 2024-05-01T10:20:30Z
  } cases[] = {
      {"2024-05-01T10:20:30Z", nullptr},
      {"2024-05-01t10:20:30z", nullptr},
      {"2024-05-01 10:20:30Z", nullptr},
      {"2024-05-01T12:20:30+02:00", nullptr},
      {"2024-05-01T12:20:30+0200", nullptr},
      {"2024-05-01T08:50:30-01:30", nullptr},
      {"2024-05-01T10:20:30 UTC", nullptr},
      {"2024-05-01T10:20:30utc  ", nullptr},
      {"2024-05-01T10:20:30 Z ", nullptr},
      {"2024-05-01T10:20:30", "premature end of input"},
      {"2024-05-01T10:20", "premature end of input"},
      {"", "premature end of input"},
      {"2024-05-01T10:20:30Z x", "trailing input"},
      {"2024-05-01X10:20:30Z", "input contains invalid characters"},
      {"2024-05-01T25:20:30Z", "input is out of range"},
      {"2024-05-01T10:20:30+23:60", "input is out of range"},
  };
  for (const auto& c : cases) {
    UtcDateTime t{};
    const char* why = parse_rfc3339(c.text, t);
    if (c.error) {
      EXPECT_STREQ(why, c.error) << c.text;
    } else {
      // The message is built only when the check fails, and then `why` is not null and can be
      // streamed.
      EXPECT_EQ(why, nullptr) << c.text << ": " << why;
      EXPECT_EQ(t, (UtcDateTime{1714558830, 0})) << c.text;
    }
  }
  UtcDateTime t{};
  ASSERT_EQ(parse_rfc3339("1969-12-31T23:59:59.5Z", t), nullptr);
  // Seconds round down and the fraction counts forward from there: half a second before the epoch
  // is -1 s plus 500000000 ns.
  EXPECT_EQ(t, (UtcDateTime{-1, 500000000}));
  ASSERT_EQ(parse_rfc3339("2024-02-29T00:00:00.1234567891Z", t), nullptr);
  // The tenth fraction digit is below a nanosecond and is dropped.
  EXPECT_EQ(t.nanos, 123456789u);
}

// A leap second has no Unix second of its own, so it shares the number of second 59 and pushes the
// nanoseconds past 1e9: 23:59:60.5 is 1483228799 with 1'500'000'000. The offset rows show that
// second 60 is accepted by the text's own clock, here 00:59 and 18:29, and not just at 23:59.
TEST(DateTimeText, SecondSixtyIsALeapSecond) {
  struct Case {
    std::string text;
    UtcDateTime expected;  // second 59 of the minute, nanoseconds from 1e9 on
  } cases[] = {
      {"2016-12-31T23:59:60Z", {1483228799, 1'000'000'000}},
      {"2016-12-31T23:59:60.5Z", {1483228799, 1'500'000'000}},
      {"2016-12-31T23:59:60.999999999Z", {1483228799, 1'999'999'999}},
      {"2017-01-01T00:59:60.5+01:00", {1483228799, 1'500'000'000}},
      {"2016-12-31T18:29:60-05:30", {1483228799, 1'000'000'000}},
  };
  for (const auto& c : cases) {
    UtcDateTime t{};
    EXPECT_EQ(parse_rfc3339(c.text, t), nullptr) << c.text;
    EXPECT_EQ(t, c.expected) << c.text;
  }
  UtcDateTime t{};
  EXPECT_STREQ(parse_rfc3339("2016-12-31T23:59:61Z", t), "input is out of range");
  EXPECT_STREQ(parse_rfc3339("2016-12-31T23:60:00Z", t), "input is out of range");
}

}  // namespace
}  // namespace korvane::api
