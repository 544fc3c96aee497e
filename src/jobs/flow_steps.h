// What the job flows share beyond the wait: the submission with its job id,
// and the folding of the events a flow keeps into its progress.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/result.h"
#include "grpc/unary.h"
#include "jobs/job.h"
#include "jobs/wait.h"

namespace korvane::jobs {

template <class Response>
struct Submitted {
  Response response;
  std::string job_id;
};

// Sends the request as the unary call `method`; `deadline`, the job's own,
// travels as its "grpc-timeout".
template <class Response, class Request>
asio::awaitable<Result<Submitted<Response>, WaitError>> submit(grpc::JobServiceClient client, std::string method,
                                                               Request request, std::chrono::seconds deadline) {
  auto response = co_await grpc::unary<Response>(std::move(client), std::move(method), std::move(request), deadline);
  if (!response.ok()) co_return err(WaitError{grpc::status_text(response.error())});
  auto job_id = submitted_job_id(response->job_response_common);
  if (!job_id.ok()) co_return err(std::move(job_id).error());
  co_return Submitted<Response>{std::move(response).value(), std::move(job_id).value()};
}

// The user log lines and task times a pipeline run collects.
struct RunProgress {
  std::vector<JobLogEvent> user_logs;
  std::unordered_map<std::string, DateTime> tasks_started;
  std::unordered_map<std::string, DateTime> tasks_stopped;
};

void on_run_event(RunProgress& progress, hw::RunnerEvent&& event);

// What the plan events of a table-creation plan leave behind.
struct PlanProgress {
  std::optional<std::string> error;
  std::optional<std::string> plan;
  bool can_auto_apply = false;
  std::vector<std::string> files_to_be_imported;
};

void on_plan_event(PlanProgress& progress, hw::RunnerEvent&& event);

// A plan event's error wins over the outcome's message; a plan that cannot
// be applied as it is, with nothing else wrong, gets the conflict text.
void finish_plan(PlanProgress& progress, const OutcomeStatus& outcome);

inline constexpr std::string_view kPlanConflicts = "table plan created but has conflicts";

}  // namespace korvane::jobs
