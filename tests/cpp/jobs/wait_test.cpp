/*
 * Checks the part of a job flow that waits: reading events until the job's completion, turning the
 * outcome into a status, and collecting progress for plans and runs. No network is involved. A
 * Script plays both the event stream and the cancel call for follow_job, and counts how often each
 * is used. The counts matter as much as the result: reading must stop at the completion, and a job
 * is cancelled only when the client's deadline has passed. The later tests call the progress
 * functions directly, with events first and the outcome last.
 */
#include "jobs/wait.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/runtime.h"
#include "jobs/flow_steps.h"

namespace korvane::jobs {
namespace {

using grpc::Code;
using grpc::GrpcStatus;

// The parameter takes its type from the outcome field itself, so any alternative of that variant
// can be passed, including std::monostate for a completion without an outcome.
hw::RunnerEvent completion(std::string job_id, decltype(hw::JobCompleteEvent{}.outcome) outcome) {
  hw::JobCompleteEvent event;
  event.job_id = std::move(job_id);
  event.outcome = std::move(outcome);
  return hw::RunnerEvent{std::move(event)};
}

hw::JobFailure failure_with(std::string message, int code) {
  hw::JobFailure failure;
  failure.error_message = std::move(message);
  // The cast lets a test set a number that the field's type may have no name for, such as 7, which
  // has to be reported as Unspecified.
  failure.error_code = static_cast<decltype(failure.error_code)>(code);
  return failure;
}

hw::RunnerEvent task_start(std::string task_id, std::int64_t seconds) {
  hw::TaskStartEvent start;
  start.task_id = std::move(task_id);
  start.timestamp = hw::Timestamp{seconds, 0};
  return hw::RunnerEvent{std::move(start)};
}

// A scripted stream and a cancellation that records its call.
struct Script {
  std::deque<EventItem> items;
  std::optional<grpc::CancelJobError> cancel_failure;
  int cancels = 0;
  int read = 0;

  // The lambdas refer to this Script, which is sound because run_blocking returns only after
  // follow_job has finished. Without a list in handled, the events are dropped.
  Result<JobOutcome, WaitError> follow(std::vector<hw::RunnerEvent>* handled = nullptr) {
    NextEvent next = [this]() -> asio::awaitable<EventItem> {
      // Counted before the queue is looked at, so the read that finds the end of the stream counts
      // too: one scripted event and no completion make 2 reads.
      ++read;
      // An ok result holding an empty optional is the end of the stream, as distinct from an error
      // item.
      if (items.empty()) co_return std::optional<hw::RunnerEvent>{};
      EventItem item = std::move(items.front());
      items.pop_front();
      co_return item;
    };
    CancelJob cancel = [this]() -> asio::awaitable<Status<grpc::CancelJobError>> {
      ++cancels;
      if (cancel_failure) co_return err(*cancel_failure);
      co_return Status<grpc::CancelJobError>{};
    };
    EventHandler handle = [handled](hw::RunnerEvent&& event) {
      if (handled) handled->push_back(std::move(event));
    };
    return runtime::run_blocking(follow_job("job-1", next, cancel, handle));
  }
};

EventItem event(hw::RunnerEvent e) { return std::optional<hw::RunnerEvent>(std::move(e)); }
EventItem failure(Code code, std::string message) { return err(GrpcStatus{code, std::move(message), {}, {}}); }

TEST(FollowJob, OutcomesAndTheirStatusTexts) {
  struct Case {
    const char* what;
    std::vector<EventItem> items;
    std::string status;
    std::optional<std::string> message;
    int read;
  };
  std::vector<Case> cases;
  cases.push_back({"success first", {}, "SUCCESS", std::nullopt, 1});
  cases.back().items.push_back(event(completion("job-1", hw::JobSuccess{"done"})));
  cases.push_back({"no outcome", {}, "UNKNOWN", "empty outcome", 1});
  cases.back().items.push_back(event(completion("job-1", std::monostate{})));
  cases.push_back({"failure code 7 is Unspecified", {}, "FAILED", "job failed: boom (Unspecified)", 1});
  cases.back().items.push_back(event(completion("job-1", failure_with("boom", 7))));
  cases.push_back({"user error", {}, "FAILED", "job failed: bad (RuntimeTaskUserError)", 1});
  // A completion with an empty job id is taken as this job's own. Only a different, non-empty id
  // is skipped, as in the job-2 row below.
  cases.back().items.push_back(event(completion("", failure_with("bad", 1))));
  cases.push_back({"rejected", {}, "REJECTED", "job rejected: quota", 1});
  cases.back().items.push_back(event(completion("job-1", hw::JobRejected{"quota"})));
  cases.push_back({"heartbeat", {}, "HEARTBEAT_FAILURE", "internal server error", 1});
  cases.back().items.push_back(event(completion("job-1", hw::JobHeartbeatFailure{})));
  cases.push_back({"stream ends early", {}, "FAILED", "job failed: stream ended without completion (Unspecified)", 2});
  cases.back().items.push_back(event(task_start("t", 1)));
  cases.push_back({"another job's completion is skipped", {}, "CANCELLED", "job cancelled", 2});
  cases.back().items.push_back(event(completion("job-2", hw::JobSuccess{})));
  cases.back().items.push_back(event(completion("job-1", hw::JobCancellation{})));
  cases.push_back({"nothing after the completion is read", {}, "TIMEOUT", "job hit server timeout", 1});
  cases.back().items.push_back(event(completion("job-1", hw::JobTimeout{})));
  // Had this item been read, the result would be an error instead of TIMEOUT, and the read count
  // would be 2.
  cases.back().items.push_back(failure(Code::Unavailable, "never read"));

  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script script;
    for (auto& item : c.items) script.items.push_back(std::move(item));
    auto got = script.follow();
    ASSERT_TRUE(got.ok()) << got.error().text;
    auto status = job_outcome_status(*got);
    EXPECT_EQ(status.status, c.status);
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(script.read, c.read);
    // A job that ended, or whose stream ended without an error, must not be cancelled.
    EXPECT_EQ(script.cancels, 0);
  }
}

TEST(FollowJob, StreamErrorsAndTheDeadline) {
  using K = grpc::CancelJobError::Kind;
  struct Case {
    const char* what;
    Code code;
    std::optional<grpc::CancelJobError> cancel_failure;
    std::string text;
    int cancels;
  };
  // Both DeadlineExceeded and Cancelled count as the client's deadline and lead to one cancel
  // call. If that call fails, its error replaces "client timed out". Any other code, here
  // Unavailable, is passed on as it is and the job is left running, since a lost connection says
  // nothing about the job.
  const Case cases[] = {
      {"deadline, cancelled", Code::DeadlineExceeded, std::nullopt, "client timed out", 1},
      {"CANCELLED for any reason is the deadline", Code::Cancelled, std::nullopt, "client timed out", 1},
      {"deadline, cancel refused", Code::DeadlineExceeded, grpc::CancelJobError{K::Failed, {}, "no such job"},
       "failed to cancel job: failed to cancel job: no such job", 1},
      {"unavailable is not cancelled", Code::Unavailable, std::nullopt,
       "code: 'The service is currently unavailable', message: \"gone\"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script script;
    script.items.push_back(event(task_start("t", 1)));
    script.items.push_back(failure(c.code, "gone"));
    script.cancel_failure = c.cancel_failure;
    auto got = script.follow();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text, c.text);
    EXPECT_EQ(script.cancels, c.cancels);
  }
}

// A stream that carries nothing but other jobs' completions never ends the
// wait by itself: the deadline does, and the job is cancelled.
TEST(FollowJob, OtherJobsCompletionsWithoutEndMeetTheDeadline) {
  Script script;
  // The ids run from job-2 to job-1001, so none of them is the awaited job-1. With the final error
  // that makes 1001 reads.
  for (int i = 0; i < 1000; ++i)
    script.items.push_back(event(completion("job-" + std::to_string(i + 2), hw::JobSuccess{})));
  script.items.push_back(failure(Code::DeadlineExceeded, "late"));
  std::vector<hw::RunnerEvent> handled;
  auto got = script.follow(&handled);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text, "client timed out");
  EXPECT_EQ(script.read, 1001);
  EXPECT_EQ(script.cancels, 1);
  EXPECT_TRUE(handled.empty());  // a completion is never handed on as an event
}

TEST(SubmittedJobId, EmptyOrAbsentIsRefused) {
  // An absent common part and one with an empty id give the same error, so callers need not tell
  // them apart.
  EXPECT_EQ(submitted_job_id(std::nullopt).error().text, "response missing job ID");
  EXPECT_EQ(submitted_job_id(hw::JobResponseCommon{}).error().text, "response missing job ID");
  hw::JobResponseCommon common;
  common.job_id = "j";
  EXPECT_EQ(*submitted_job_id(common), "j");
}

TEST(WaitTimeout, ZeroAndNoneMeanHalfAnHour) {
  EXPECT_EQ(wait_timeout(std::nullopt), std::chrono::seconds(1800));
  // Zero does not mean an immediate timeout or an endless wait; it selects the default, just as an
  // absent value does.
  EXPECT_EQ(wait_timeout(0), std::chrono::seconds(1800));
  EXPECT_EQ(wait_timeout(5), std::chrono::seconds(5));
}

hw::RunnerEvent plan_done(std::string yaml, std::string error, bool auto_apply, std::vector<std::string> files) {
  hw::TableCreatePlanDoneEvent done;
  done.plan_as_yaml = std::move(yaml);
  done.error_message = std::move(error);
  done.can_auto_apply = auto_apply;
  done.files_to_be_imported = std::move(files);
  return hw::RunnerEvent{std::move(done)};
}

TEST(PlanProgress, EventsThenOutcome) {
  const OutcomeStatus success{"SUCCESS", std::nullopt};
  const OutcomeStatus failed{"FAILED", "job failed: x (Unspecified)"};
  struct Case {
    const char* what;
    std::vector<hw::RunnerEvent> events;
    OutcomeStatus outcome;
    std::optional<std::string> error;
    std::optional<std::string> plan;
    bool can_auto_apply;
    std::vector<std::string> files;
  };
  // The conflict text needs three things: a plan that arrived, can_auto_apply false and no earlier
  // error. An empty plan text still counts as a plan, whereas no plan event at all leaves the
  // error unset after a success. In the last row the second event replaces the plan, the flag and
  // the files, so {"a", "b"} becomes {"c"} and is not extended; its empty error text does not
  // clear "e1".
  const Case cases[] = {
      {"applicable plan", {plan_done("p", "", true, {"f"})}, success, std::nullopt, "p", true, {"f"}},
      {"conflicts",
       {plan_done("p", "", false, {"f"})},
       success,
       "table plan created but has conflicts",
       "p",
       false,
       {"f"}},
      {"an empty plan is a plan",
       {plan_done("", "", false, {})},
       success,
       "table plan created but has conflicts",
       "",
       false,
       {}},
      {"no plan event", {}, success, std::nullopt, std::nullopt, false, {}},
      {"plan error wins over the outcome",
       {plan_done("p", "bad schema", false, {})},
       failed,
       "bad schema",
       "p",
       false,
       {}},
      {"failure without plan", {}, failed, "job failed: x (Unspecified)", std::nullopt, false, {}},
      {"the second event overwrites, the last error stays",
       {plan_done("p1", "e1", false, {"a", "b"}), plan_done("p2", "", true, {"c"}), task_start("t", 1)},
       success,
       "e1",
       "p2",
       true,
       {"c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlanProgress progress;
    // Each event is copied, because the table is const and on_plan_event takes its event as an
    // rvalue.
    for (auto e : c.events) on_plan_event(progress, std::move(e));
    // Must come after the events: it fills the error from the outcome only if no event has set
    // one.
    finish_plan(progress, c.outcome);
    EXPECT_EQ(progress.error, c.error);
    EXPECT_EQ(progress.plan, c.plan);
    EXPECT_EQ(progress.can_auto_apply, c.can_auto_apply);
    EXPECT_EQ(progress.files_to_be_imported, c.files);
  }
}

hw::RunnerEvent user_log(std::int32_t type, std::int32_t stream, std::string message) {
  hw::RuntimeLogEvent log;
  // The casts allow plain numbers in the tables. In the test below, type 2 with stream 1 is kept,
  // while type 1 or stream 0 is dropped.
  log.level = static_cast<decltype(log.level)>(3);
  log.output_stream = static_cast<decltype(log.output_stream)>(stream);
  log.type = static_cast<decltype(log.type)>(type);
  log.msg = std::move(message);
  return hw::RunnerEvent{std::move(log)};
}

TEST(RunProgress, TaskTimesAndUserLogs) {
  RunProgress progress;
  hw::TaskCompleteEvent stop;
  stop.task_id = "t1";
  stop.timestamp = hw::Timestamp{20, 0};
  hw::TaskStartEvent untimed;
  untimed.task_id = "t2";
  // Of the four starts only t1 is recorded: t2 has no timestamp, and the one called "bad" gets an
  // impossible one below. For t1 the start at 10 replaces the one at 5.
  hw::RunnerEvent events[] = {
      task_start("t1", 5),
      task_start("t1", 10),
      hw::RunnerEvent{untimed},
      hw::RunnerEvent{stop},
      task_start("bad", 0),
      user_log(2, 0, "dropped: no stream"),
      user_log(1, 1, "dropped: not a user log"),
      user_log(2, 1, "kept"),
  };
  // Index 4 is the "bad" start, so this line depends on the order of the array. The value is one
  // and a half seconds' worth of nanoseconds, more than the field may hold beside whole seconds,
  // and the start is left out instead of being carried over into the next second.
  std::get<hw::TaskStartEvent>(events[4].event).timestamp->nanos = 1'500'000'000;  // not a leap second
  for (auto& e : events) on_run_event(progress, std::move(e));
  ASSERT_EQ(progress.tasks_started.size(), 1u);
  EXPECT_EQ(progress.tasks_started.at("t1").unix_seconds, 10);  // the later start wins
  EXPECT_EQ(progress.tasks_stopped.at("t1").unix_seconds, 20);
  ASSERT_EQ(progress.user_logs.size(), 1u);
  EXPECT_EQ(progress.user_logs[0].message, "kept");
}

}  // namespace
}  // namespace korvane::jobs
