/*
 * Turns a JobCall and its options into an outcome or a JobFlowError, as coroutines. A flow builds
 * the common request first, then its own request around it, and hands that to submit_and_follow,
 * which submits, waits on the job's events and stamps the times. Flows that keep something of the
 * events pass a handler that folds them into a progress object in their own frame. A job that ran
 * and failed is still an ok result, with its status in `end`; JobFlowError is for calls that could
 * not be carried through.
 */
#include "jobs/run_job.h"

#include <utility>

#include "grpc/service_calls.h"
#include "grpc/job_request.h"
#include "jobs/wait.h"
#include "project/archive.h"

namespace korvane::jobs {
namespace {

namespace hw = grpc::helmsward;

JobFlowError value_error(std::string text) { return {JobFlowError::Kind::Value, std::move(text)}; }
JobFlowError job_error(std::string text) { return {JobFlowError::Kind::Job, std::move(text)}; }

// The priority is range-checked at 64 bits before it is narrowed: 4294967301 cast straight to 32
// bits would arrive as 5 and pass for valid, while here it becomes 0. An absent priority stays
// absent rather than turning into 0.
Result<hw::JobRequestCommon, JobFlowError> request_common(const JobCall& call) {
  std::optional<std::uint32_t> priority;
  // Anything outside 1 to 10 gets the same refusal, however far outside.
  if (call.priority)
    priority = (*call.priority >= 1 && *call.priority <= 10) ? static_cast<std::uint32_t>(*call.priority) : 0;
  auto common = grpc::build_job_request_common(call.default_args, priority, call.args);
  if (!common.ok()) return err(value_error(std::move(common).error()));
  return std::move(common).value();
}

// The one road of every flow: submit, then follow the job unless the call
// detached (or the flow cannot do without its end), handing each event but
// the completion to `handle`.
template <class Response, class Request>
asio::awaitable<Result<Followed<Response>, JobFlowError>> submit_and_follow(
    const JobCall& call, const char* method, Request request, bool detach,
    EventHandler handle = [](hw::RunnerEvent&&) {}) {
  // The job's deadline bounds its submission as well as the wait for its end.
  const auto deadline = wait_timeout(call.client_timeout);
  // `deadline` is a length of time, not a point in time, so the wait below is given the full span
  // again: with 1800 seconds, a submission that took 20 still leaves 1800 for following.
  auto submitted =
      co_await submit<Response>(grpc::clone_job_service_client(call.client), method, std::move(request), deadline);
  if (!submitted.ok()) co_return err(job_error(std::move(submitted).error().text));
  Followed<Response> followed{std::move(submitted->job_id), std::move(submitted->response),
                              std::chrono::system_clock::now(), std::nullopt, std::nullopt};
  // `ended_at` and `end` stay empty here, which is what marks a detached job in the result.
  if (detach) co_return followed;
  auto outcome = co_await wait_for_job(grpc::clone_job_service_client(call.client), call.vantrel, followed.job_id,
                                       deadline, std::move(handle));
  // An error here means that the wait itself broke down, by timeout or a failed stream. A job that
  // ended badly passes this test and has its error recorded in `followed.end`.
  if (!outcome.ok()) co_return err(job_error(std::move(outcome).error().text));
  followed.ended_at = std::chrono::system_clock::now();
  followed.end = job_outcome_status(*outcome);
  co_return followed;
}

// The project file and its archive.
struct Snapshot {
  project::ProjectFile project;
  std::string archive;
};

Result<Snapshot, JobFlowError> read_snapshot(const std::string& project_dir) {
  auto file = project::find_project_file(project_dir);
  if (!file.ok()) return err(job_error(file.error().display()));
  auto bytes = project::build_archive(*file);
  if (!bytes.ok()) return err(job_error(bytes.error().display()));
  return Snapshot{std::move(file).value(), std::string(bytes->begin(), bytes->end())};
}

asio::awaitable<Result<std::vector<hw::Parameter>, JobFlowError>> resolve(const JobCall& call,
                                                                          const project::ProjectFile& file,
                                                                          RawParameters parameters) {
  FetchInfo fetch = [service = grpc::clone_job_service_client(call.client)] {
    return grpc::get_korvane_info(service, std::nullopt);
  };
  auto resolved = co_await resolve_parameters(std::move(fetch), file, std::move(parameters));
  if (resolved.ok()) co_return std::move(resolved).value();
  auto error = std::move(resolved).error();
  // Only a Value error keeps its kind; whatever else the resolution reports becomes a Job error.
  if (error.kind == ParameterError::Kind::Value) co_return err(value_error(std::move(error.text)));
  co_return err(job_error(std::move(error.text)));
}

}  // namespace

// The common request and the options are checked before the disk is read, and the parameters are
// resolved before the submission, so a refusal in these steps leaves no job behind. `call` is
// taken by value because the coroutines awaited below hold references to it while suspended, so
// this frame has to own it.
asio::awaitable<Result<RunOutcome, JobFlowError>> run_code_snapshot(JobCall call, std::string project_dir,
                                                                    RunOptions options, RawParameters parameters) {
  auto common = request_common(call);
  if (!common.ok()) co_return err(std::move(common).error());
  for (const auto& [name, value] :
       {std::pair{"cache", &options.cache}, {"transaction", &options.transaction}, {"strict", &options.strict}}) {
    if (auto refusal = parse_on_off_option(name, *value)) co_return err(value_error(std::move(*refusal)));
  }
  auto snapshot = read_snapshot(project_dir);
  if (!snapshot.ok()) co_return err(std::move(snapshot).error());
  auto resolved = co_await resolve(call, snapshot->project, std::move(parameters));
  if (!resolved.ok()) co_return err(std::move(resolved).error());
  auto request = code_snapshot_run_request(std::move(common).value(), std::move(snapshot->archive), snapshot->project,
                                           std::move(options), std::move(resolved).value());
  RunProgress progress;
  // The handler writes to `progress` by reference, which holds because this frame stays suspended
  // until the flow has finished. For a detached call no event is read and `progress` stays as
  // constructed.
  auto followed = co_await submit_and_follow<hw::CodeSnapshotRunResponse>(
      call, "CodeSnapshotRun", std::move(request), call.detach,
      [&progress](hw::RunnerEvent&& event) { on_run_event(progress, std::move(event)); });
  if (!followed.ok()) co_return err(std::move(followed).error());
  co_return RunOutcome{std::move(followed).value(), std::move(progress)};
}

asio::awaitable<Result<PlanOutcome, JobFlowError>> plan_table_creation(JobCall call, TableCreationOptions options) {
  auto common = request_common(call);
  if (!common.ok()) co_return err(std::move(common).error());
  PlanProgress progress;
  auto followed = co_await submit_and_follow<hw::TableCreatePlanResponse>(
      call, "TableCreatePlan", table_create_plan_request(std::move(common).value(), std::move(options)), false,
      [&progress](hw::RunnerEvent&& event) { on_plan_event(progress, std::move(event)); });
  if (!followed.ok()) co_return err(std::move(followed).error());
  // `end` can be dereferenced because `detach` is passed as false above: a followed flow that
  // returns ok has set it. With call.detach in its place, a detached call would arrive here with
  // an empty `end`.
  finish_plan(progress, *followed->end);
  co_return PlanOutcome{std::move(followed).value(), std::move(progress)};
}

asio::awaitable<Result<Followed<hw::TableCreatePlanApplyResponse>, JobFlowError>> apply_table_creation_plan(
    JobCall call, std::string plan) {
  auto common = request_common(call);
  if (!common.ok()) co_return err(std::move(common).error());
  // The literal false overrides `call.detach`. No handler is given, so the default one drops the
  // events and only the completion shapes the result.
  co_return co_await submit_and_follow<hw::TableCreatePlanApplyResponse>(
      call, "TableCreatePlanApply", table_create_plan_apply_request(std::move(common).value(), std::move(plan)), false);
}

asio::awaitable<Result<Followed<hw::TableDataImportResponse>, JobFlowError>> import_data(JobCall call,
                                                                                         ImportOptions options) {
  auto common = request_common(call);
  if (!common.ok()) co_return err(std::move(common).error());
  // With `detach` set this returns once the submission is answered, so a result without `end` says
  // that the import was submitted, not that it loaded the data.
  co_return co_await submit_and_follow<hw::TableDataImportResponse>(
      call, "TableDataImport", table_data_import_request(std::move(common).value(), std::move(options)), call.detach);
}

asio::awaitable<Result<Followed<hw::ExternalTableCreateResponse>, JobFlowError>> create_external_table(
    JobCall call, ExternalTableOptions options) {
  auto common = request_common(call);
  if (!common.ok()) co_return err(std::move(common).error());
  co_return co_await submit_and_follow<hw::ExternalTableCreateResponse>(
      call, "ExternalTableCreate", external_table_create_request(std::move(common).value(), std::move(options)),
      call.detach);
}

}  // namespace korvane::jobs
