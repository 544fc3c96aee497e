/*
 * Runs the whole job flows against an in-process gRPC server: submit a request, then follow the
 * job's log stream to its end. The server is scripted with one submission answer and a list of
 * runner events, and it records the methods called. Each test checks what the flow returned and,
 * in most cases, which calls it made and in what order. That second check shows that a refused job
 * sends nothing, and that a detached import stops after its submission. The run tests also need a
 * project directory, which a temporary tree provides.
 */
#include "jobs/run_job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "grpc/test_server.h"
#include "krvn_proto/helmsward/service/v2/helmsward.pb.h"
#include "project/temp_tree.h"
#include "vantrel/lib.h"

namespace korvane::jobs {
namespace {

using namespace std::chrono_literals;
namespace pb = ::krvn_proto::helmsward::service::v2;
using korvane::testing::client_for;
using korvane::testing::Recorded;
using korvane::testing::Reply;
using korvane::testing::TestServer;

constexpr std::string_view kService = "/krvn_proto.helmsward.service.v2.V2HelmswardService/";

// These bytes answer the other submission methods as well, which works because the job id sits in
// the same place in each response. An empty job_id stands for an answer without one.
std::string submitted(std::string job_id) {
  // Every submission answer starts with its JobResponseCommon as field 1.
  pb::TableDataImportResponse r;
  r.mutable_job_response_common()->set_job_id(std::move(job_id));
  r.set_table_name("t");
  return r.SerializeAsString();
}

std::string event(const pb::RunnerEvent& e) {
  pb::SubscribeLogsResponse r;
  *r.mutable_runner_event() = e;
  return r.SerializeAsString();
}

pb::RunnerEvent success() {
  pb::RunnerEvent e;
  e.mutable_job_completion()->mutable_success();
  return e;
}

pb::RunnerEvent failure(std::string text) {
  pb::RunnerEvent e;
  e.mutable_job_completion()->mutable_failure()->set_error_message(std::move(text));
  return e;
}

// With can_auto_apply false and no error text, the plan counts as having conflicts.
pb::RunnerEvent plan_done(std::string yaml, bool can_auto_apply, std::string error = {}) {
  pb::RunnerEvent e;
  auto* done = e.mutable_table_create_plan_done_event();
  done->set_plan_as_yaml(std::move(yaml));
  done->set_can_auto_apply(can_auto_apply);
  done->set_error_message(std::move(error));
  return e;
}

// Answers every submission with `answer` (a status when absent) and
// SubscribeLogs with `events`.
void script(TestServer& server, std::optional<std::string> answer, std::vector<pb::RunnerEvent> events) {
  // The answer and the events are moved into the handler, so they live as long as it does and are
  // replayed in full for each new subscription. Any method other than SubscribeLogs is treated as
  // a submission.
  server.handle([answer = std::move(answer), events = std::move(events)](const Recorded& rec) {
    if (rec.method == std::string(kService) + "SubscribeLogs") {
      Reply r;
      for (const auto& e : events) r.stream.push_back(event(e));
      return r;
    }
    if (!answer) return Reply{std::nullopt, {::grpc::StatusCode::UNAVAILABLE, "down"}};
    return Reply{*answer};
  });
}

JobCall call_to(TestServer& server, bool detach = false, std::optional<std::int64_t> priority = std::nullopt) {
  // JobCall is filled by position, with priority ahead of detach, the reverse of this function's
  // parameters.
  return JobCall{client_for(server.http()), vantrel::EndpointSlot::create(), {}, {}, priority, 60, detach};
}

std::vector<std::string> methods(TestServer& server) {
  std::vector<std::string> out;
  // Cuts off the service prefix, so a table can list bare method names. A recorded method shorter
  // than the prefix would make substr throw.
  for (const auto& c : server.calls()) out.push_back(c.method.substr(kService.size()));
  return out;
}

// What a flow ended with, as one line.
template <class Response>
std::string summary(const Result<Followed<Response>, JobFlowError>& r) {
  // An error starts with its kind, "value: " or "job: ". A result without an end is a job that was
  // submitted but not followed, so it reads as "j1 detached"; a finished one reads as "j1
  // SUCCESS", with the message added if there is one.
  if (!r.ok()) return std::string(r.error().kind == JobFlowError::Kind::Value ? "value: " : "job: ") + r.error().text;
  if (!r->end) return r->job_id + " detached";
  return r->job_id + " " + r->end->status + (r->end->message ? " " + *r->end->message : "");
}

TEST(Flows, ImportSubmitsThenFollowsUnlessDetached) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;
    std::vector<pb::RunnerEvent> events;
    bool detach;
    std::optional<std::int64_t> priority;
    std::string expected;
    std::vector<std::string> methods;
  };
  // The list of methods shows how far each flow got. A priority out of range is refused before the
  // submission, so that list is empty; an answer without a job id stops the flow before it
  // subscribes. The value 1 << 40 has only zeros in its low 32 bits, so narrowing it before the
  // range check would turn it into 0.
  const Case cases[] = {
      {"success", submitted("j1"), {success()}, false, 3, "j1 SUCCESS", {"TableDataImport", "SubscribeLogs"}},
      {"failure",
       submitted("j1"),
       {failure("boom")},
       false,
       std::nullopt,
       "j1 FAILED job failed: boom (Unspecified)",
       {"TableDataImport", "SubscribeLogs"}},
      {"the stream ends first",
       submitted("j1"),
       {},
       false,
       std::nullopt,
       "j1 FAILED job failed: stream ended without completion (Unspecified)",
       {"TableDataImport", "SubscribeLogs"}},
      {"detached", submitted("j1"), {success()}, true, std::nullopt, "j1 detached", {"TableDataImport"}},
      {"no job id", submitted(""), {}, false, std::nullopt, "job: response missing job ID", {"TableDataImport"}},
      {"submission refused",
       std::nullopt,
       {},
       false,
       std::nullopt,
       "job: code: 'The service is currently unavailable', message: \"down\"",
       {"TableDataImport"}},
      {"priority out of range", submitted("j1"), {}, false, 11, "value: priority must be between 1 and 10", {}},
      {"priority far out of range",
       submitted("j1"),
       {},
       false,
       std::int64_t{1} << 40,
       "value: priority must be between 1 and 10",
       {}},
  };
  for (const auto& c : cases) {
    // A new server for each case, so the recorded calls belong to that case alone.
    TestServer server;
    script(server, c.answer, c.events);
    auto r = runtime::run_blocking(import_data(call_to(server, c.detach, c.priority), ImportOptions{"t", "s3://b/k"}));
    EXPECT_EQ(summary(r), c.expected) << c.name;
    EXPECT_EQ(methods(server), c.methods) << c.name;
    // The submission's own response is kept in the result, for a detached job as well.
    if (r.ok()) EXPECT_EQ(r->response.table_name, "t") << c.name;
  }
}

TEST(Flows, TheTableFlowsSubmitTheirOwnMethod) {
  TestServer server;
  // One server serves both flows, so its call list ends up holding the two submissions, each
  // followed by its subscription.
  script(server, submitted("j2"), {success()});
  auto external = runtime::run_blocking(create_external_table(call_to(server), ExternalTableOptions{"t", {"s3://x"}}));
  EXPECT_EQ(summary(external), "j2 SUCCESS");
  // The apply is followed even when the call asks to detach: its end is its answer.
  auto applied = runtime::run_blocking(apply_table_creation_plan(call_to(server, true), "plan: 1"));
  EXPECT_EQ(summary(applied), "j2 SUCCESS");
  EXPECT_EQ(methods(server), (std::vector<std::string>{"ExternalTableCreate", "SubscribeLogs", "TableCreatePlanApply",
                                                       "SubscribeLogs"}));
}

TEST(Flows, APlanKeepsWhatItsDoneEventSaid) {
  struct Case {
    const char* name;
    std::vector<pb::RunnerEvent> events;
    std::optional<std::string> plan;
    std::optional<std::string> error;
    std::string status;
  };
  // An error text can stand beside a SUCCESS status: the job that made the plan succeeded, but the
  // plan cannot be applied as it is. The event's own error goes before the outcome's message, so
  // "bad source" is kept and "job failed: boom" is not. The plan text is kept even when there is
  // an error.
  const Case cases[] = {
      {"applicable", {plan_done("p", true), success()}, "p", std::nullopt, "SUCCESS"},
      {"conflicts", {plan_done("p", false), success()}, "p", std::string(kPlanConflicts), "SUCCESS"},
      {"the event's error wins",
       {plan_done("p", true, "bad source"), failure("boom")},
       "p",
       std::string("bad source"),
       "FAILED"},
      {"the outcome's message without an event error",
       {failure("boom")},
       std::nullopt,
       std::string("job failed: boom (Unspecified)"),
       "FAILED"},
  };
  for (const auto& c : cases) {
    TestServer server;
    script(server, submitted("j3"), c.events);
    // Detach is set here too, yet the plan flow follows the job to its end, so the end can be read
    // below.
    auto r = runtime::run_blocking(plan_table_creation(call_to(server, true), TableCreationOptions{"t", "s3://x"}));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
    EXPECT_EQ(r->job.job_id, "j3") << c.name;
    EXPECT_EQ(r->job.end->status, c.status) << c.name;
    EXPECT_EQ(r->progress.plan, c.plan) << c.name;
    EXPECT_EQ(r->progress.error, c.error) << c.name;
  }
}

class RunFlow : public korvane::testing::TempTreeTest {};

TEST_F(RunFlow, RefusalsComeBeforeTheProjectAndTheSubmission) {
  const std::string project = "project:\n  id: 0b9c5f1e-3a4d-4e2f-9a8b-7c6d5e4f3a2b\n";
  write("p/korvane_project.yaml", project);
  mkdir("q");
  const std::string dir = (root_ / "p").string();
  struct Case {
    const char* name;
    std::string dir;
    RunOptions options;
    RawParameters parameters;
    std::string expected;
  };
  // The rows follow the order of the checks: options first, then the project file, then the
  // parameters. The directory /nowhere has no project, so getting the option's message proves that
  // the option was checked before the directory. An empty strict is a given value, not an absent
  // one, and is refused.
  const Case cases[] = {
      {"cache", "/nowhere", RunOptions{.cache = "maybe"}, {}, "value: cache must be 'on' or 'off'"},
      {"transaction", "/nowhere", RunOptions{.transaction = "ON"}, {}, "value: transaction must be 'on' or 'off'"},
      {"strict", "/nowhere", RunOptions{.strict = ""}, {}, "value: strict must be 'on' or 'off'"},
      {"no project", (root_ / "q").string(), {}, {}, "job: no korvane_project.yaml found in " + (root_ / "q").string()},
      {"unknown parameter", dir, {}, {{"nope", RawParameterValue{true}}}, "value: unknown parameter: nope"},
  };
  for (const auto& c : cases) {
    TestServer server;
    // A job that would succeed is scripted on purpose: if a flow went on to submit, the result
    // would be ok and the calls would not be empty.
    script(server, submitted("j4"), {success()});
    auto r = runtime::run_blocking(run_code_snapshot(call_to(server), c.dir, c.options, c.parameters));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(std::string(r.error().kind == JobFlowError::Kind::Value ? "value: " : "job: ") + r.error().text,
              c.expected)
        << c.name;
    EXPECT_TRUE(server.calls().empty()) << c.name;
  }
}

TEST_F(RunFlow, ARunKeepsItsUserLinesAndTaskTimes) {
  write("p/korvane_project.yaml", "project:\n  id: 0b9c5f1e-3a4d-4e2f-9a8b-7c6d5e4f3a2b\n");
  pb::RunnerEvent start;
  start.mutable_task_start()->set_task_id("t1");
  start.mutable_task_start()->mutable_timestamp()->set_seconds(100);
  pb::RunnerEvent line;
  line.mutable_runtime_user_log()->set_msg("hello");
  // Both the user type and a real output stream are needed for the line to be kept; on_run_event
  // drops log events that lack either.
  line.mutable_runtime_user_log()->set_type(pb::LOG_TYPE_USER);
  line.mutable_runtime_user_log()->set_level(pb::LOG_LEVEL_INFO);
  line.mutable_runtime_user_log()->set_output_stream(pb::OUTPUT_STREAM_STDOUT);
  TestServer server;
  script(server, submitted("j5"), {start, line, success()});
  auto r = runtime::run_blocking(run_code_snapshot(call_to(server), (root_ / "p").string(), {}, {}));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->job.end->status, "SUCCESS");
  // The end time is optional, so its presence is asserted before it is read. The comparison allows
  // equal times, since this job can end within one clock tick.
  ASSERT_TRUE(r->job.ended_at.has_value());
  EXPECT_LE(r->job.submitted_at, *r->job.ended_at);
  ASSERT_EQ(r->progress.user_logs.size(), 1u);
  EXPECT_EQ(r->progress.user_logs[0].message, "hello");
  EXPECT_EQ(r->progress.tasks_started.at("t1").unix_seconds, 100);
  EXPECT_EQ(methods(server), (std::vector<std::string>{"CodeSnapshotRun", "SubscribeLogs"}));
}

}  // namespace
}  // namespace korvane::jobs
