#include "python/jobs/flows.h"

#include <chrono>
#include <utility>

#include "grpc/client.h"
#include "grpc/job_request.h"
#include "jobs/flows.h"
#include "jobs/wait.h"
#include "project/archive.h"
#include "python/capi/block_on.h"
#include "python/capi/gil.h"
#include "python/classes/records.h"
#include "python/classes/result_objects.h"
#include "python/exceptions/convert.h"

namespace korvane::python {

// The layer below, under a name that python::jobs (the inspection methods) leaves free.
namespace flow = ::korvane::jobs;

namespace {

namespace hw = grpc::helmsward;

template <class T>
PyResult<T> or_job_error(Result<T, flow::WaitError> result) {
  if (!result.ok()) return err(job_error_from_string(std::move(result).error().text));
  return std::move(result).value();
}

PyResult<hw::JobRequestCommon> request_common(const ClientRecord& client, const JobCall& job) {
  std::optional<std::uint32_t> priority;
  // Anything outside 1 to 10 gets the same refusal, however far outside.
  if (job.priority)
    priority = (*job.priority >= 1 && *job.priority <= 10) ? static_cast<std::uint32_t>(*job.priority) : 0;
  auto common = grpc::build_job_request_common(client.config.args, priority, job.args);
  if (!common.ok()) return value_error(std::move(common).error());
  return std::move(common).value();
}

template <class Response, class Request>
PyResult<flow::Submitted<Response>> submit(const ClientRecord& client, const char* method, Request request) {
  return or_job_error(
      block_on(flow::submit<Response>(grpc::clone_job_service_client(client.job_service), method, std::move(request))));
}

// Builds the request on the call's JobRequestCommon, then submits it.
template <class Response, class Build>
PyResult<flow::Submitted<Response>> submit_built(const ClientRecord& client, const JobCall& job, const char* method,
                                                 Build build) {
  KORVANE_TRY(hw::JobRequestCommon common, request_common(client, job));
  return submit<Response>(client, method, build(std::move(common)));
}

// Runs on the runtime with the lock released: `handle` touches only C++ records.
PyResult<flow::OutcomeStatus> wait(
    const ClientRecord& client, const std::string& job_id, const JobCall& job,
    flow::EventHandler handle = [](hw::RunnerEvent&&) {}) {
  auto timeout = flow::wait_timeout(job.client_timeout);
  KORVANE_TRY(flow::JobOutcome outcome,
              or_job_error(block_on(flow::wait_for_job(grpc::clone_job_service_client(client.job_service),
                                                       client.vantrel, job_id, timeout, std::move(handle)))));
  return flow::job_outcome_status(outcome);
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The project file and its archive, read with the lock released.
struct Snapshot {
  project::ProjectFile project;
  std::string archive;
};

PyResult<Snapshot> read_snapshot(const std::string& project_dir) {
  Result<Snapshot, project::ProjectError> snapshot = [&]() -> Result<Snapshot, project::ProjectError> {
    ReleasedScope released;
    KORVANE_TRY(project::ProjectFile file, project::find_project_file(project_dir));
    KORVANE_TRY(std::vector<unsigned char> bytes, project::build_archive(file));
    return Snapshot{std::move(file), std::string(bytes.begin(), bytes.end())};
  }();
  if (!snapshot.ok()) return err(job_error_from_project_error(std::move(snapshot).error()));
  return std::move(snapshot).value();
}

PyResult<std::vector<hw::Parameter>> resolve(const ClientRecord& client, const project::ProjectFile& file,
                                             flow::RawParameters parameters) {
  flow::FetchInfo fetch = [service = grpc::clone_job_service_client(client.job_service)] {
    return grpc::get_korvane_info(service, std::nullopt);
  };
  auto resolved = block_on(flow::resolve_parameters(std::move(fetch), file, std::move(parameters)));
  if (resolved.ok()) return std::move(resolved).value();
  auto error = std::move(resolved).error();
  if (error.kind == flow::ParameterError::Kind::Value) return value_error(std::move(error.text));
  return err(job_error_from_string(std::move(error.text)));
}

}  // namespace

namespace run {

PyResult<PyObj> run_project(const ClientRecord& client, RunCall call) {
  KORVANE_TRY(hw::JobRequestCommon common, request_common(client, call.job));
  const auto& options = call.options;
  for (const auto& [name, value] :
       {std::pair{"cache", &options.cache}, {"transaction", &options.transaction}, {"strict", &options.strict}}) {
    if (auto refusal = flow::check_on_off(name, *value)) return value_error(std::move(*refusal));
  }
  KORVANE_TRY(Snapshot snapshot, read_snapshot(call.project_dir));
  KORVANE_TRY(auto parameters, resolve(client, snapshot.project, std::move(call.parameters)));
  auto request = flow::code_snapshot_run_request(std::move(common), std::move(snapshot.archive), snapshot.project,
                                                 std::move(call.options), std::move(parameters));
  KORVANE_TRY(auto submitted, (submit<hw::CodeSnapshotRunResponse>(client, "CodeSnapshotRun", std::move(request))));

  auto& response = submitted.response;
  RunState state;
  state.job_id = submitted.job_id;
  state.ctx = RunExecutionContext{std::move(response.snapshot_id),
                                  std::move(response.snapshot_uri),
                                  std::move(call.project_dir),
                                  std::move(response.ref),
                                  std::move(response.namespace_),
                                  response.dry_run,
                                  std::move(response.transaction),
                                  std::move(response.strict),
                                  std::move(response.cache),
                                  std::move(response.preview),
                                  false,
                                  call.job.detach};
  state.started_at_ns = now_ns();
  if (call.job.detach) return create_object_of_run_state(std::move(state));

  flow::RunProgress progress;
  KORVANE_TRY(auto outcome, wait(client, submitted.job_id, call.job, [&progress](hw::RunnerEvent&& event) {
                flow::on_run_event(progress, std::move(event));
              }));
  state.ended_at_ns = now_ns();
  state.job_status = std::move(outcome.status);
  state.error = std::move(outcome.message);
  state.user_logs = std::move(progress.user_logs);
  state.tasks_started = std::move(progress.tasks_started);
  state.tasks_stopped = std::move(progress.tasks_stopped);
  return create_object_of_run_state(std::move(state));
}

}  // namespace run

namespace table {
namespace {

PyResult<TableCreatePlanState> plan_state(const ClientRecord& client, flow::TableCreationOptions options,
                                          const JobCall& job) {
  KORVANE_TRY(auto submitted, submit_built<hw::TableCreatePlanResponse>(
                                  client, job, "TableCreatePlan", [&](hw::JobRequestCommon common) {
                                    return flow::table_create_plan_request(std::move(common), std::move(options));
                                  }));
  auto& response = submitted.response;
  TableCreatePlanState state;
  state.job_id = submitted.job_id;
  state.ctx = TableCreatePlanContext{std::move(response.branch_name), std::move(response.table_name),
                                     response.table_replace,          std::move(response.table_partitioned_by),
                                     std::move(response.namespace_),  std::move(response.search_string)};
  flow::PlanProgress progress;
  KORVANE_TRY(auto outcome, wait(client, submitted.job_id, job, [&progress](hw::RunnerEvent&& event) {
                flow::on_plan_event(progress, std::move(event));
              }));
  flow::finish_plan(progress, outcome);
  state.job_status = std::move(outcome.status);
  state.error = std::move(progress.error);
  state.plan = std::move(progress.plan);
  state.can_auto_apply = progress.can_auto_apply;
  state.files_to_be_imported = std::move(progress.files_to_be_imported);
  return state;
}

// The state of a finished apply job, or its status error when it did not succeed.
PyResult<TableCreatePlanApplyState> apply_plan(const ClientRecord& client, std::string plan, const JobCall& job) {
  KORVANE_TRY(auto submitted, submit_built<hw::TableCreatePlanApplyResponse>(
                                  client, job, "TableCreatePlanApply", [&](hw::JobRequestCommon common) {
                                    return flow::table_create_plan_apply_request(std::move(common), std::move(plan));
                                  }));
  KORVANE_TRY(auto outcome, wait(client, submitted.job_id, job));
  TableCreatePlanApplyState state{submitted.job_id, std::move(outcome.status), outcome.message};
  if (outcome.message) {
    return err(table_create_plan_apply_status_error_from_state(std::move(*outcome.message), std::move(state)));
  }
  return state;
}

// Detached jobs come back as submitted; the others with how they ended.
template <class State>
PyResult<State> finish_job(const ClientRecord& client, State state, const JobCall& job) {
  if (job.detach) return state;
  KORVANE_TRY(auto outcome, wait(client, *state.job_id, job));
  state.job_status = std::move(outcome.status);
  state.error = std::move(outcome.message);
  return state;
}

}  // namespace

PyResult<PyObj> plan_table_creation(const ClientRecord& client, flow::TableCreationOptions options, JobCall job) {
  KORVANE_TRY(auto state, plan_state(client, std::move(options), job));
  return create_object_of_table_create_plan_state(std::move(state));
}

PyResult<TableCreatePlanContext> create_table(const ClientRecord& client, flow::TableCreationOptions options,
                                              JobCall job) {
  KORVANE_TRY(auto state, plan_state(client, std::move(options), job));
  if (state.error) {
    std::string message = *state.error;
    return err(table_create_plan_status_error_from_state(std::move(message), std::move(state)));
  }
  if (!state.plan) {
    return err(table_create_plan_status_error_from_state("plan completed without producing a plan", std::move(state)));
  }
  auto applied = apply_plan(client, *state.plan, job);
  if (!applied.ok()) return err(std::move(applied).error());
  return std::move(state.ctx);
}

PyResult<PyObj> apply_table_creation_plan(const ClientRecord& client,
                                          std::variant<TableCreatePlanState, std::string> plan, JobCall job) {
  std::string text;
  if (auto* state = std::get_if<TableCreatePlanState>(&plan)) {
    if (!state->plan) return err(job_error_from_str("plan state has no plan YAML"));
    text = std::move(*state->plan);
  } else {
    text = std::move(std::get<std::string>(plan));
  }
  KORVANE_TRY(auto state, apply_plan(client, std::move(text), job));
  return create_object_of_table_create_plan_apply_state(std::move(state));
}

PyResult<PyObj> import_data(const ClientRecord& client, flow::ImportOptions options, JobCall job) {
  KORVANE_TRY(auto submitted, submit_built<hw::TableDataImportResponse>(
                                  client, job, "TableDataImport", [&](hw::JobRequestCommon common) {
                                    return flow::table_data_import_request(std::move(common), std::move(options));
                                  }));
  auto& r = submitted.response;
  TableDataImportState state;
  state.job_id = submitted.job_id;
  state.ctx =
      TableDataImportContext{std::move(r.branch_name),   std::move(r.table_name),           std::move(r.namespace_),
                             std::move(r.search_string), r.import_duplicate_files,          r.best_effort,
                             r.continue_on_error,        std::move(r.transformation_query), std::move(r.preview)};
  KORVANE_TRY(state, finish_job(client, std::move(state), job));
  return create_object_of_table_data_import_state(std::move(state));
}

PyResult<PyObj> create_external_table(const ClientRecord& client, flow::ExternalTableOptions options, JobCall job) {
  KORVANE_TRY(auto submitted, submit_built<hw::ExternalTableCreateResponse>(
                                  client, job, "ExternalTableCreate", [&](hw::JobRequestCommon common) {
                                    return flow::external_table_create_request(std::move(common), std::move(options));
                                  }));
  auto& r = submitted.response;
  ExternalTableCreateState state;
  state.job_id = submitted.job_id;
  state.ctx = ExternalTableCreateContext{std::move(r.branch_name), std::move(r.table_name), std::move(r.namespace_)};
  KORVANE_TRY(state, finish_job(client, std::move(state), job));
  return create_object_of_external_table_create_state(std::move(state));
}

}  // namespace table

}  // namespace korvane::python
