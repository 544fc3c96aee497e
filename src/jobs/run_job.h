// The job flows from their options to their outcomes, each one awaitable:
// the submission on the call's common request, the wait on the job's events
// (unless told to detach), and what the flow keeps of those events. The
// caller turns an outcome into its state object.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "grpc/channel.h"
#include "grpc/helmsward/messages.h"
#include "jobs/flow_steps.h"
#include "jobs/resolve_parameters.h"
#include "jobs/requests.h"

namespace korvane::vantrel {
class EndpointSlot;
}

namespace korvane::jobs {

// What every job call takes besides its own options.
struct JobCall {
  grpc::JobServiceClient client;
  std::shared_ptr<vantrel::EndpointSlot> vantrel;   // the Client's endpoint slot
  std::map<std::string, std::string> default_args;  // the profile's
  std::map<std::string, std::string> args;          // win over the defaults
  std::optional<std::int64_t> priority;
  std::optional<std::uint64_t> client_timeout;  // seconds; absent or 0: 1800
  bool detach = false;
};

// A mistake in the call's values (raised as ValueError), or the job's own
// failure (KorvaneJobError), with its text.
struct JobFlowError {
  enum class Kind : std::uint8_t { Value, Job };
  Kind kind;
  std::string text;
};

// A submitted job, followed to its end unless the call detached.
template <class Response>
struct Followed {
  std::string job_id;
  Response response;
  std::chrono::system_clock::time_point submitted_at;
  std::optional<std::chrono::system_clock::time_point> ended_at;
  std::optional<OutcomeStatus> end;  // absent when detached
};

struct RunOutcome {
  Followed<grpc::helmsward::CodeSnapshotRunResponse> job;
  RunProgress progress;
};

// Refuses a cache, transaction or strict option that is not "on" or "off",
// then reads the project directory and its archive, resolves the run
// parameters, submits the run and follows it.
asio::awaitable<Result<RunOutcome, JobFlowError>> run_code_snapshot(JobCall call, std::string project_dir,
                                                                    RunOptions options, RawParameters parameters);

struct PlanOutcome {
  Followed<grpc::helmsward::TableCreatePlanResponse> job;
  PlanProgress progress;  // its error settled by finish_plan
};

// Always followed: the plan is what the job ends with.
asio::awaitable<Result<PlanOutcome, JobFlowError>> plan_table_creation(JobCall call, TableCreationOptions options);

// Always followed; `end.message` is set when the apply did not succeed.
asio::awaitable<Result<Followed<grpc::helmsward::TableCreatePlanApplyResponse>, JobFlowError>>
apply_table_creation_plan(JobCall call, std::string plan);

asio::awaitable<Result<Followed<grpc::helmsward::TableDataImportResponse>, JobFlowError>> import_data(
    JobCall call, ImportOptions options);

asio::awaitable<Result<Followed<grpc::helmsward::ExternalTableCreateResponse>, JobFlowError>> create_external_table(
    JobCall call, ExternalTableOptions options);

}  // namespace korvane::jobs
