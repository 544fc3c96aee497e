/*
 * Pins the Protobuf codec of the job service messages byte by byte, with the wire form written as
 * hex text. The encoding tests fill a message, encode it and compare the bytes. The decoding tests
 * go the other way: malformed input must give an exact error text with the path of enclosing
 * fields, and valid input shows how unknown, repeated and merged fields are treated. The last
 * tests decode events and compare the debug text made from them. Most tests are tables of cases
 * run by one loop, so a new case is usually one more row.
 */
#include "grpc/protobuf.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "grpc/helmsward/messages.h"
#include "grpc/hex.h"

namespace korvane::grpc {
namespace {

namespace pb = helmsward;
using korvane::testing::hex;
using korvane::testing::to_hex;

// The message type is hidden behind the function, which lets one table hold rows for many message
// types.
struct EncodeCase {
  const char* name;
  std::function<std::string()> encoded;
  const char* bytes;
};

// M must be named at the call, since it cannot be deduced from a lambda. The message is built and
// encoded only when the returned function runs, each time from a fresh M.
template <class M>
std::function<std::string()> msg(std::function<void(M&)> fill) {
  return [fill] {
    M m;
    fill(m);
    return encode(m);
  };
}

// A key is the field number times 8 plus the wire type. In "0A 04 0A 02 6A 31", 0A is field 1 with
// a length, 04 covers the nested job, and inside it 0A 02 introduces the two bytes of "j1".
TEST(Encode, WritesTheServiceByteForms) {
  // Several rows are about presence: a field with optional presence is written even at zero or
  // empty (28 00, 12 00, 32 00), while a plain field at its default is left out. The row with -1
  // shows the sign extension of int32 to 64 bits, which takes ten varint bytes.
  const EncodeCase cases[] = {
      {"cancel j1", msg<pb::CancelJobRequest>([](auto& m) { m.job.emplace().job_id = "j1"; }), "0A 04 0A 02 6A 31"},
      {"info request is empty", msg<pb::GetKorvaneInfoRequest>([](auto&) {}), ""},
      {"priority 1 and the version", msg<pb::JobRequestCommon>([](auto& m) {
         m.client_version = "0.2.0-rc.1";
         m.priority = 1;
       }),
       "0A 0A 30 2E 32 2E 30 2D 72 63 2E 31 28 01"},
      {"priority 10", msg<pb::JobRequestCommon>([](auto& m) { m.priority = 10; }), "28 0A"},
      {"priority 0 present is written", msg<pb::JobRequestCommon>([](auto& m) { m.priority = 0; }), "28 00"},
      {"field 4 at zero is never written", msg<pb::JobRequestCommon>([](auto& m) { m.unused_4 = 0; }), ""},
      {"map entry with empty value holds only its key",
       msg<pb::JobRequestCommon>([](auto& m) { m.args.emplace_back("k", ""); }), "1A 03 0A 01 6B"},
      {"map entry with empty key holds only its value",
       msg<pb::JobRequestCommon>([](auto& m) { m.args.emplace_back("", "v"); }), "1A 03 12 01 76"},
      {"packed kinds in list order", msg<pb::GetJobsRequest>([](auto& m) { m.kinds = {7, 1, 7}; }), "42 03 07 01 07"},
      {"repeated ids one key each", msg<pb::GetJobsRequest>([](auto& m) {
         // An empty element still gets its key and a zero length (0A 00); leaving it out would
         // change the number of ids.
         m.job_ids = {"a", ""};
         m.all_users = true;
       }),
       "0A 01 61 0A 00 10 01"},
      {"timestamp present but empty", msg<pb::GetJobsRequest>([](auto& m) { m.created_after.emplace(); }), "32 00"},
      {"timestamp one second", msg<pb::GetJobsRequest>([](auto& m) { m.created_before.emplace().seconds = 1; }),
       "3A 02 08 01"},
      {"negative int32 takes ten bytes", msg<pb::CodeSnapshotRunRequest>([](auto& m) { m.dry_run = -1; }),
       "28 FF FF FF FF FF FF FF FF FF 01"},
      {"dry_run false is 2", msg<pb::CodeSnapshotRunRequest>([](auto& m) { m.dry_run = 2; }), "28 02"},
      {"optional empty text is written", msg<pb::QueryRunRequest>([](auto& m) { m.ref = ""; }), "12 00"},
      {"only continue_on_error", msg<pb::TableDataImportRequest>([](auto& m) { m.continue_on_error = true; }), "40 01"},
      {"empty search patterns still sent",
       msg<pb::ExternalTableCreateRequest>([](auto& m) { m.search_patterns.emplace(); }), "2A 00"},
      {"float parameter", msg<pb::Parameter>([](auto& m) {
         // The double is eight little-endian bytes, so 1.0 ends in F0 3F. With its own key 09 the
         // nested message is nine bytes long, hence 1A 09.
         m.name = "p";
         m.value = pb::FloatParameterValue{1.0};
       }),
       "0A 01 70 1A 09 09 00 00 00 00 00 00 F0 3F"},
      {"value variant without value", msg<pb::Parameter>([](auto& m) { m.value = pb::IntParameterValue{}; }), "12 00"},
      {"secret value without key",
       msg<pb::Parameter>([](auto& m) { m.value = pb::SecretParameterValue{"s", std::nullopt}; }), "32 03 0A 01 73"},
      {"bool parameter false is present", msg<pb::Parameter>([](auto& m) { m.value = pb::BoolParameterValue{false}; }),
       "22 02 08 00"},
      {"fields in ascending number", msg<pb::TaskCompleteEvent>([](auto& m) {
         // Set before the outcome, yet written after it: the outcome is field 1 here (0A 00) and
         // task_id field 8 (42), and the order of assignment has no effect.
         m.task_id = "t";
         m.outcome = pb::TaskSuccess{};
       }),
       "0A 00 42 01 74"},
  };
  // The expected text goes through hex and back so that both sides have the same spacing, and a
  // mismatch is printed as readable hex.
  for (const auto& c : cases) EXPECT_EQ(to_hex(c.encoded()), to_hex(hex(c.bytes))) << c.name;
}

// Seven bits per byte, lowest first, with the top bit set while more follow. 300 has the low bits
// 2C, written AC, and the rest is 2. The largest 64-bit value fills nine bytes with 63 bits and
// leaves one bit for the tenth.
TEST(EncodeVarint, Base128) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "00"}, {127, "7F"}, {128, "80 01"}, {300, "AC 02"}, {~0ull, "FF FF FF FF FF FF FF FF FF 01"}};
  for (const auto& [v, bytes] : cases) {
    // A new string each time, because encode_varint appends to what is there.
    std::string out;
    encode_varint(v, out);
    EXPECT_EQ(to_hex(out), to_hex(hex(bytes))) << v;
  }
}

using Decoding = std::function<Status<DecodeError>(std::string_view)>;

// The text leaves out kPrefix, which the loop adds for every row.
struct DecodeErrorCase {
  const char* name;
  Decoding decode_into;
  std::string bytes;
  std::string text;
};

// Keys 0x53 and 0x54 are 10*8+3 and 10*8+4. All the starts come before the first end, so the
// groups lie inside one another: depth 2 gives 53 53 54 54.
std::string groups(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += hex("53");  // start group 10
  for (int i = 0; i < depth; ++i) out += hex("54");  // end group 10
  return out;
}

// Decodes into a new, empty M and keeps only the status, which is all the error cases need.
template <class M>
Decoding empty() {
  return [](std::string_view bytes) {
    M m;
    return decode(bytes, m);
  };
}

constexpr const char* kPrefix = "failed to decode Protobuf message: ";

// The path runs from the innermost field outwards. In "32 03 12 01 FF" field 6 holds three bytes,
// and in them field 2 holds the bad byte FF, so UserInfo.username comes first and
// GetKorvaneInfoResponse.user_info second. An error in the key itself, such as tag 0, has no field
// to name.
TEST(Decode, ErrorsNameEveryEnclosingField) {
  // Some rows sit right at a limit. The key 80 80 80 80 10 is 16 shifted left by 28, or
  // 4294967296, one more than 32 bits hold. Nine varint bytes carry 63 bits, so a tenth byte of 02
  // does not fit. Running out of input is a buffer underflow, but a field that passes the end of
  // its parent while bytes are still there is "delimited length exceeded". 2B opens group 5 and 34
  // closes group 6, so they do not match.
  const DecodeErrorCase cases[] = {
      {"username not UTF-8", empty<pb::GetKorvaneInfoResponse>(), hex("32 03 12 01 FF"),
       "UserInfo.username: GetKorvaneInfoResponse.user_info: invalid string value: data is not UTF-8 encoded"},
      {"string sent as varint", empty<pb::TableCreatePlanResponse>(), hex("10 01"),
       "TableCreatePlanResponse.branch_name: invalid wire type: Varint (expected LengthDelimited)"},
      {"ref is a raw identifier", empty<pb::QueryRunResponse>(), hex("18 01"),
       "QueryRunResponse.r#ref: invalid wire type: Varint (expected LengthDelimited)"},
      {"tag 0", empty<pb::GetJobsResponse>(), hex("00"), "invalid tag value: 0"},
      {"wire type 7", empty<pb::GetJobsResponse>(), hex("0F"), "invalid wire type value: 7"},
      {"truncated key", empty<pb::GetJobsResponse>(), hex("80"), "invalid varint"},
      {"tenth varint byte above 1", empty<pb::CancelJobResponse>(), hex("08 FF FF FF FF FF FF FF FF FF 02"),
       "CancelJobResponse.status: invalid varint"},
      {"key above 32 bits", empty<pb::CancelJobResponse>(), hex("80 80 80 80 10"), "invalid key value: 4294967296"},
      {"nested longer than the rest", empty<pb::GetJobsResponse>(), hex("0A 05 0A 01"),
       "GetJobsResponse.jobs: buffer underflow"},
      {"string longer than the rest", empty<pb::GetJobsResponse>(), hex("12 05 61"),
       "GetJobsResponse.pagination_token: buffer underflow"},
      {"field crosses the nested end", empty<pb::GetJobsResponse>(), hex("0A 02 0A 05 61 62 63 64 65"),
       "GetJobsResponse.jobs: delimited length exceeded"},
      {"double needs eight bytes", empty<pb::Parameter>(), hex("1A 03 09 00 00"),
       "FloatParameterValue.value: Parameter.value: buffer underflow"},
      {"end group with no group", empty<pb::CancelJobResponse>(), hex("9C 06"), "unexpected end group tag"},
      {"end group of another number", empty<pb::CancelJobResponse>(), hex("2B 34"), "unexpected end group tag"},
      {"oneof member of the wrong wire type", empty<pb::TableCreatePlanApplyResponse>(), hex("0A 04 2A 02 20 01"),
       "PlannerLog.context: JobResponseCommon.logs: TableCreatePlanApplyResponse.job_response_common: invalid wire "
       "type: Varint (expected LengthDelimited)"},
      {"task metadata level", empty<pb::SubscribeLogsResponse>(), hex("12 06 0A 04 0A 02 08 80"),
       "TaskMetadata.level: TaskStartEvent.task_metadata: RunnerEvent.event: SubscribeLogsResponse.runner_event: "
       "invalid varint"},
      {"type is a raw identifier", empty<pb::RuntimeLogEvent>(), hex("1A 00"),
       "RuntimeLogEvent.r#type: invalid wire type: LengthDelimited (expected Varint)"},
      {"map entry errors name only the map", empty<pb::JobResponseCommon>(), hex("1A 03 0A 01 FF"),
       "JobResponseCommon.args: invalid string value: data is not UTF-8 encoded"},
      {"map entry of the wrong wire type", empty<pb::JobResponseCommon>(), hex("18 01"),
       "JobResponseCommon.args: invalid wire type: Varint (expected LengthDelimited)"},
      {"groups deeper than the budget", empty<pb::CancelJobResponse>(), groups(101), "recursion limit reached"},
  };
  for (const auto& c : cases) {
    auto r = c.decode_into(c.bytes);
    // An assertion, since error() below is meaningful only for a failed decode.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), kPrefix + c.text) << c.name;
  }
}

TEST(Decode, BudgetCountsEveryNestedMessage) {
  // runner_event, task_start and task_metadata take one level each.
  std::string bytes = hex("12 06 0A 04 0A 02 08 01");
  // Three nested messages need a budget of exactly 3. With 2, the third is refused on entry, so
  // the path ends at task_metadata and does not reach the level field inside it.
  pb::SubscribeLogsResponse ok;
  EXPECT_TRUE(decode(bytes, ok, 3).ok());
  pb::SubscribeLogsResponse too_deep;
  auto r = decode(bytes, too_deep, 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            std::string(kPrefix) +
                "TaskStartEvent.task_metadata: RunnerEvent.event: SubscribeLogsResponse.runner_event: "
                "recursion limit reached");
  // Without a third argument the budget is 100: this depth passes, and 101 fails in the error
  // table above. The status field after the groups must still be read, which shows that decoding
  // goes on at the right byte after skipping them.
  pb::CancelJobResponse groups_at_budget;
  EXPECT_TRUE(decode(groups(100) + hex("08 01"), groups_at_budget).ok());
  EXPECT_EQ(groups_at_budget.status, pb::CancelJobStatus::Cancelled);
}

// The known field after the unknown ones is the real check: if a skip were one byte too long or
// short, runner would not come out as "r".
TEST(Decode, SkipsUnknownFieldsOfEveryWireType) {
  // id, then fields 5 (varint), 6 (bytes), 14 (fixed32), 15 (fixed64) and a
  // group 16 holding a group 17, then runner.
  std::string bytes = hex("0A 01 61 28 96 01 32 02 00 00 75 01 02 03 04 79 01 02 03 04 05 06 07 08") +
                      hex("83 01 8B 01 08 01 8C 01 84 01") + hex("4A 01 72");
  // Keys above 15 take two bytes: 83 01 is 131, or 16*8+3, the start of group 16, and 84 01 is its
  // end. The varint field inside group 17 must be skipped as well, or its bytes would be taken for
  // keys of the outer message.
  pb::JobInfo info;
  ASSERT_TRUE(decode(bytes, info).ok());
  EXPECT_EQ(info.id, "a");
  EXPECT_EQ(info.runner, "r");
}

TEST(Decode, OccurrencesMergeAsTheServiceSendsThem) {
  // Two sql_query occurrences: the second wins.
  pb::QueryRunResponse q;
  ASSERT_TRUE(decode(hex("12 01 61 12 01 62"), q).ok());
  EXPECT_EQ(q.sql_query, "b");
  // A message field that was not on the wire stays empty and is not filled with defaults.
  EXPECT_FALSE(q.job_response_common.has_value());

  // Two jobs in wire order; a message field merges.
  pb::GetJobsResponse jobs;
  ASSERT_TRUE(decode(hex("0A 03 0A 01 61 0A 03 0A 01 62"), jobs).ok());
  ASSERT_EQ(jobs.jobs.size(), 2u);
  EXPECT_EQ(jobs.jobs[1].id, "b");
  pb::JobInfo merged;
  // Field 7 comes twice, first with seconds 5 and then with nanos 7. Replacing the first by the
  // second would leave seconds at 0.
  ASSERT_TRUE(decode(hex("3A 02 08 05 3A 02 10 07"), merged).ok());
  ASSERT_TRUE(merged.created_at.has_value());
  EXPECT_EQ(merged.created_at->seconds, 5);
  EXPECT_EQ(merged.created_at->nanos, 7);

  // Optional text present and empty versus absent.
  pb::TableCreatePlanResponse plan;
  // 42 00 is field 8 with length zero: present and empty, which must not turn into absent.
  ASSERT_TRUE(decode(hex("42 00"), plan).ok());
  EXPECT_EQ(plan.table_partitioned_by, std::optional<std::string>(""));
  pb::TableCreatePlanResponse no_plan;
  ASSERT_TRUE(decode("", no_plan).ok());
  EXPECT_FALSE(no_plan.table_partitioned_by.has_value());

  // Oneof: member 5 then 2 holds the int; member 5 twice merges.
  pb::Parameter p1;
  // Another member of the oneof discards the earlier one, so nothing of "x" is left.
  ASSERT_TRUE(decode(hex("2A 03 0A 01 78 12 02 08 03"), p1).ok());
  ASSERT_TRUE(std::holds_alternative<pb::IntParameterValue>(p1.value));
  EXPECT_EQ(std::get<pb::IntParameterValue>(p1.value).value, 3);
  pb::Parameter p2;
  // The same member again is merged into the one already held. The second occurrence is empty, and
  // so "x" remains.
  ASSERT_TRUE(decode(hex("2A 03 0A 01 78 2A 00"), p2).ok());
  ASSERT_TRUE(std::holds_alternative<pb::StrParameterValue>(p2.value));
  EXPECT_EQ(std::get<pb::StrParameterValue>(p2.value).value, std::optional<std::string>("x"));

  // A map key that comes again replaces its value.
  pb::JobResponseCommon common;
  // Entries arrive as a=1, b=2, a=3. The third overwrites the value in the first entry and appends
  // nothing, so there are two pairs at the end.
  ASSERT_TRUE(decode(hex("1A 06 0A 01 61 12 01 31 1A 06 0A 01 62 12 01 32 1A 06 0A 01 61 12 01 33"), common).ok());
  // The entry keeps the place where its key first came.
  const std::vector<std::pair<std::string, std::string>> args = {{"a", "3"}, {"b", "2"}};
  EXPECT_EQ(common.args, args);

  // Enumerations keep numbers they do not list; int32 keeps the low 32 bits.
  pb::RuntimeLogEvent log;
  // Field 2 carries -2 in its ten-byte form, FE followed by FF bytes and 01; its low 32 bits are
  // -2 again.
  ASSERT_TRUE(decode(hex("08 09 10 FE FF FF FF FF FF FF FF FF 01"), log).ok());
  EXPECT_EQ(static_cast<int>(log.level), 9);
  EXPECT_EQ(static_cast<int>(log.output_stream), -2);

  // Packed and unpacked repeated numbers.
  pb::GetJobsRequest req;
  // 42 02 07 01 is field 8 packed with two values, and 40 03 is the same field as a single varint.
  // Both forms add to one list, in wire order.
  ASSERT_TRUE(decode(hex("42 02 07 01 40 03"), req).ok());
  EXPECT_EQ(req.kinds, (std::vector<std::int32_t>{7, 1, 3}));

  // A member with no fields skips whatever it carries.
  pb::PlannerLog planner;
  // Field 3 picks the member that has no fields. Its two content bytes are skipped, and the member
  // counts as chosen all the same.
  ASSERT_TRUE(decode(hex("1A 02 08 01"), planner).ok());
  EXPECT_TRUE(std::holds_alternative<pb::PlannerLogEmptyContext>(planner.context));
}

// The bytes are those of a RunnerEvent; expected is the text of the member it holds, without the
// RunnerEvent around it.
struct DebugCase {
  const char* name;
  std::string bytes;
  std::string expected;
};

TEST(DebugText, ShowsTheEventsAsTheLogsDo) {
  // Fields that were not on the wire are shown too, with their defaults. A present zero differs
  // from an absent value: 28 00 gives line_number: Some(0) next to function_name: None. An
  // enumeration number without a name is printed as the number (level: 9), bytes as a list of
  // decimals ([1, 255]), and quotes and line breaks in text are escaped. The outcome comes last in
  // the text although its field number, 5, is below the 8 of task_id.
  const DebugCase cases[] = {
      {"job completion", hex("1A 09 2A 01 6A 0A 04 0A 02 6F 6B"),
       "JobCompletion(JobCompleteEvent { job_id: \"j\", outcome: Some(Success(JobSuccess { msg: \"ok\" })) })"},
      {"heartbeat", hex("52 00"), "GlobalLivelinessHeartbeat(GlobalLivelinessHeartbeat)"},
      {"user log", hex("22 0E 08 04 10 02 18 02 20 05 2A 04 61 22 0A 62"),
       "RuntimeUserLog(RuntimeLogEvent { level: Info, output_stream: Stderr, r#type: User, emit_timestamp_ns: 5, "
       "msg: \"a\\\"\\nb\", task_metadata: None, job_id: \"\" })"},
      {"unknown level and Debug", hex("22 04 08 09 10 01"),
       "RuntimeUserLog(RuntimeLogEvent { level: 9, output_stream: Stdout, r#type: Unspecified, emit_timestamp_ns: 0, "
       "msg: \"\", task_metadata: None, job_id: \"\" })"},
      {"task start", hex("0A 10 0A 04 08 01 28 00 12 04 08 01 10 02 2A 02 01 FF"),
       "TaskStart(TaskStartEvent { task_metadata: Some(TaskMetadata { level: Dag, human_readable_task_type: \"\", "
       "task_type: \"\", function_name: None, line_number: Some(0), file_name: None, model_name: None }), timestamp: "
       "Some(Timestamp { seconds: 1, nanos: 2 }), task_id: \"\", task_name: \"\", vantrel_public_key: [1, 255] })"},
      {"task completion puts the outcome last", hex("12 05 42 01 74 2A 00"),
       "TaskCompletion(TaskCompleteEvent { task_metadata: None, timestamp: None, task_id: \"t\", task_name: \"\", "
       "outcome: Some(Skipped(TaskSkipped)) })"},
      {"job failure", hex("1A 09 12 07 08 02 12 01 78 28 01"),
       "JobCompletion(JobCompleteEvent { job_id: \"\", outcome: Some(Failure(JobFailure { component: Runtime, "
       "error_message: \"x\", stack_trace: None, error_code: RuntimeTaskUserError })) })"},
      {"plan done", hex("42 08 42 01 61 42 01 62 48 01"),
       "TableCreatePlanDoneEvent(TableCreatePlanDoneEvent { task_metadata: None, timestamp: None, task_id: \"\", "
       "task_name: \"\", plan_as_yaml: \"\", success: false, error_message: \"\", files_to_be_imported: [\"a\", "
       "\"b\"], can_auto_apply: true })"},
      {"flight start", hex("2A 04 30 01 28 01"),
       "FlightServerStart(FlightServerStartEvent { endpoint: \"\", job_id: \"\", task_id: \"\", num_rows: 0, "
       "use_tls: true, connection_method: PrivateLink, magic_token: \"\" })"},
  };
  for (const auto& c : cases) {
    pb::RunnerEvent event;
    auto decoded = decode(c.bytes, event);
    // A decoding failure stops here with its own text, so that it is not mistaken for a wrong
    // debug text.
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error().text();
    // The fallback turns a missing member into a plain mismatch instead of reading an empty
    // optional.
    EXPECT_EQ(oneof_debug_text(event, "event").value_or("<none>"), c.expected) << c.name;
  }
  // With no member set there is no event text at all, while the text of the whole message still
  // shows the field as None.
  pb::RunnerEvent none;
  EXPECT_FALSE(oneof_debug_text(none, "event").has_value());
  EXPECT_EQ(debug_text(none), "RunnerEvent { event: None }");
}

TEST(DebugText, MapsAndListsShowTheirValuesInWireOrder) {
  // "b" first, then "a", then "b" again with a new value.
  pb::JobResponseCommon common;
  // The pairs are b=1, a=2, b=3. The text gives b first with the value 3: the map is neither
  // sorted by key nor moved by the later entry.
  ASSERT_TRUE(decode(hex("1A 06 0A 01 62 12 01 31 1A 06 0A 01 61 12 01 32 1A 06 0A 01 62 12 01 33"), common).ok());
  EXPECT_EQ(debug_text(common),
            "JobResponseCommon { job_id: \"\", debug: false, args: {\"b\": \"3\", \"a\": \"2\"}, username: \"\", "
            "logs: [] }");
  pb::GetJobsRequest request;
  request.kinds = {2, -1};
  // Set but left at zero, so it prints as Some(...) with both zeros, in contrast to
  // created_before, which was not set and prints None.
  request.created_after = pb::Timestamp{};
  EXPECT_EQ(debug_text(request),
            "GetJobsRequest { job_ids: [], all_users: false, users: [], unused_4: 0, unused_5: 0, created_after: "
            "Some(Timestamp { seconds: 0, nanos: 0 }), created_before: None, kinds: [2, -1], statuses: [], "
            "max_records: 0, pagination_token: \"\" }");
}

}  // namespace
}  // namespace korvane::grpc
